// Starts the cardtable binary named by CARDTABLE_BIN on a free loopback port
// for the Node.js client tests, waits until it accepts connections, and stops it.

import { spawn } from 'node:child_process';
import net from 'node:net';

const acceptDeadlineMs = 10_000;
const stopDeadlineMs = 5_000;
const startAttempts = 3;

// A version 4 UUID with the RFC 4122 variant, in its lower-case text form.
export const uuidV4 = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;

function freePort() {
  return new Promise((resolve, reject) => {
    const probe = net.createServer();
    probe.on('error', reject);
    probe.listen(0, '127.0.0.1', () => {
      const { port } = probe.address();
      probe.close(() => resolve(port));
    });
  });
}

function tryConnect(port) {
  return new Promise((resolve) => {
    const socket = net.connect({ host: '127.0.0.1', port });
    socket.once('connect', () => { socket.destroy(); resolve(true); });
    socket.once('error', () => { socket.destroy(); resolve(false); });
  });
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

class RunningServer {
  constructor(child, port) {
    this.child = child;
    this.port = port;
    this.url = `ws://127.0.0.1:${port}/`;
    this.log = '';
    this.exited = null;
    child.stderr.setEncoding('utf8');
    child.stderr.on('data', (chunk) => { this.log += chunk; });
    this.exit = new Promise((resolve) => {
      child.once('exit', (code, signal) => { this.exited = { code, signal }; resolve(this.exited); });
    });
    // Never leave the server behind, even when the test process dies early.
    this.killOnExit = () => child.kill('SIGKILL');
    process.once('exit', this.killOnExit);
  }

  // Resolves true once the port accepts, false if the process ended first.
  async waitUntilAccepting() {
    const deadline = Date.now() + acceptDeadlineMs;
    while (Date.now() < deadline) {
      if (this.exited) return false;
      if (await tryConnect(this.port)) return true;
      await sleep(20);
    }
    throw new Error(`server did not accept on port ${this.port} within ${acceptDeadlineMs} ms; log:\n${this.log}`);
  }

  // Ends the server and returns what it logged.
  async stop() {
    process.removeListener('exit', this.killOnExit);
    if (!this.exited) {
      this.child.kill('SIGTERM');
      const timer = setTimeout(() => this.child.kill('SIGKILL'), stopDeadlineMs);
      await this.exit;
      clearTimeout(timer);
    }
    return this.log;
  }
}

// Starts the server; a port taken between probing and binding is retried.
export async function startServer() {
  const bin = process.env.CARDTABLE_BIN;
  if (!bin) throw new Error('CARDTABLE_BIN is not set: it must name the cardtable binary');
  let lastLog = '';
  for (let attempt = 0; attempt < startAttempts; attempt++) {
    const port = await freePort();
    const child = spawn(bin, ['-addr', `127.0.0.1:${port}`], { stdio: ['ignore', 'ignore', 'pipe'] });
    const spawned = await new Promise((resolve) => {
      child.once('spawn', () => resolve(null));
      child.once('error', resolve);
    });
    if (spawned) throw new Error(`cannot start ${bin}: ${spawned.message}`);
    const server = new RunningServer(child, port);
    if (await server.waitUntilAccepting()) return server;
    lastLog = await server.stop();
  }
  throw new Error(`server exited before accepting, ${startAttempts} times; last log:\n${lastLog}`);
}
