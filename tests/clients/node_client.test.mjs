// Node.js client test: the `ws` package talks to the real server, and every
// byte the server sends is also captured from the socket and parsed as
// RFC 6455 frames, so the wire form of the replies is checked as well.

import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import net from 'node:net';
import WebSocket from 'ws';
import { startServer, uuidV4 } from './server.mjs';

const stepTimeoutMs = 5_000;

// Parses the server-to-client frames that follow the handshake head.
function parseServerFrames(raw) {
  const headEnd = raw.indexOf('\r\n\r\n');
  assert.ok(headEnd >= 0, 'no end of the handshake response in the captured bytes');
  const head = raw.subarray(0, headEnd).toString('latin1');
  const frames = [];
  let at = headEnd + 4;
  while (at < raw.length) {
    assert.ok(raw.length - at >= 2, 'truncated frame header');
    const b0 = raw[at];
    const b1 = raw[at + 1];
    let length = b1 & 0x7f;
    let headerSize = 2;
    if (length === 126) {
      length = raw.readUInt16BE(at + 2);
      headerSize = 4;
    } else if (length === 127) {
      length = Number(raw.readBigUInt64BE(at + 2));
      headerSize = 10;
    }
    const masked = (b1 & 0x80) !== 0;
    const start = at + headerSize + (masked ? 4 : 0);
    assert.ok(start + length <= raw.length, 'truncated frame payload');
    frames.push({
      fin: (b0 & 0x80) !== 0,
      rsv: b0 & 0x70,
      opcode: b0 & 0x0f,
      masked,
      lengthField: b1 & 0x7f,
      payload: raw.subarray(start, start + length),
    });
    at = start + length;
  }
  return { head, frames };
}

// Opens a `ws` client whose socket also records everything it receives.
function openClient(url) {
  const received = [];
  const ws = new WebSocket(url, {
    perMessageDeflate: false,
    createConnection: (options) => {
      const socket = net.connect(options);
      socket.on('data', (chunk) => received.push(chunk));
      return socket;
    },
  });
  const messages = [];
  const waiters = [];
  ws.on('message', (data, isBinary) => {
    const message = { text: data.toString('utf8'), isBinary };
    const waiter = waiters.shift();
    if (waiter) waiter(message); else messages.push(message);
  });
  const closed = new Promise((resolve) => {
    ws.on('close', (code, reason) => resolve({ code, reason: reason.toString('utf8') }));
  });
  const opened = new Promise((resolve, reject) => {
    ws.once('open', resolve);
    ws.once('error', reject);
  });
  const nextMessage = () => withTimeout(
    messages.length ? Promise.resolve(messages.shift()) : new Promise((resolve) => waiters.push(resolve)),
    'a reply');
  return { ws, opened, closed, nextMessage, raw: () => Buffer.concat(received) };
}

function withTimeout(promise, what) {
  let timer;
  const timeout = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`no ${what} within ${stepTimeoutMs} ms`)), stepTimeoutMs);
  });
  return Promise.race([promise, timeout]).finally(() => clearTimeout(timer));
}

const expectedReply = (gameId) => `{"type":"game.init.result","data":{"gameID":"${gameId}"}}\n`;

// Every request that must be answered with a fresh game; the first two are
// the plain request a browser client sends.
const gameInitRequests = [
  { name: 'text game.init', payload: '{"type":"game.init"}', binary: false },
  { name: 'the same text game.init again', payload: '{"type":"game.init"}', binary: false },
  { name: 'binary game.init with data', payload: '{"type":"game.init","data":{"seats":4}}', binary: true },
];

let server;
before(async () => { server = await startServer(); });
after(async () => { if (server) process.stderr.write(`server log:\n${await server.stop()}`); });

test('game.init replies carry fresh v4 game IDs, exact bytes, one text frame each; 1001 is echoed', { timeout: 30_000 }, async () => {
  const client = openClient(server.url);
  await withTimeout(client.opened, 'open');

  const gameIds = [];
  for (const request of gameInitRequests) {
    client.ws.send(Buffer.from(request.payload), { binary: request.binary });
    const reply = await client.nextMessage();
    assert.equal(reply.isBinary, false, `${request.name}: reply must be a text message`);
    const gameId = JSON.parse(reply.text)?.data?.gameID;
    assert.match(String(gameId), uuidV4, `${request.name}: game ID ${gameId}`);
    assert.equal(reply.text, expectedReply(gameId), `${request.name}: reply bytes`);
    assert.equal(Buffer.byteLength(reply.text), 85, `${request.name}: payload length`);
    gameIds.push(gameId);
  }
  assert.equal(new Set(gameIds).size, gameIds.length, `game IDs must differ: ${gameIds.join(' ')}`);

  // An unknown type is not answered: the next thing on the wire is the close echo.
  client.ws.send('{"type":"game.unknown"}');
  client.ws.close(1001);
  const closed = await withTimeout(client.closed, 'close echo');
  assert.equal(closed.code, 1001);
  assert.equal(closed.reason, '');

  const { head, frames } = parseServerFrames(client.raw());
  assert.ok(head.startsWith('HTTP/1.1 101 Switching Protocols\r\n'), `handshake head: ${head}`);
  assert.equal(frames.length, gameInitRequests.length + 1, 'one frame per reply, then the close frame');
  frames.slice(0, gameInitRequests.length).forEach((frame, i) => {
    const label = gameInitRequests[i].name;
    assert.deepEqual(
      { fin: frame.fin, rsv: frame.rsv, opcode: frame.opcode, masked: frame.masked, lengthField: frame.lengthField },
      { fin: true, rsv: 0, opcode: 1, masked: false, lengthField: 85 },
      `${label}: reply frame header`);
    assert.equal(frame.payload.toString('utf8'), expectedReply(gameIds[i]), `${label}: reply frame payload`);
  });
  const closeFrame = frames.at(-1);
  assert.deepEqual(
    { fin: closeFrame.fin, opcode: closeFrame.opcode, masked: closeFrame.masked, payload: [...closeFrame.payload] },
    { fin: true, opcode: 8, masked: false, payload: [0x03, 0xe9] },
    'close echo: code 1001, no reason');
});
