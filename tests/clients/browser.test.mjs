// Browser test: headless Chromium, driven by playwright-core, opens the
// developer console from file://, connects it to the real server, creates
// games through its controls and reads what the page shows.
//
// The browser is the system's own Chromium found on PATH; playwright-core
// never downloads one. If it cannot start, the test fails.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { accessSync, constants, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { chromium } from 'playwright-core';
import { startServer, uuidV4 } from './server.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const consoleUrl = pathToFileURL(path.resolve(here, '../../client/index.html')).href;
const stepTimeoutMs = 10_000;

function findOnPath(name) {
  for (const dir of (process.env.PATH ?? '').split(path.delimiter)) {
    if (!dir) continue;
    const candidate = path.join(dir, name);
    try {
      accessSync(candidate, constants.X_OK);
      return candidate;
    } catch { /* not here */ }
  }
  throw new Error(`${name} not found on PATH (${process.env.PATH}); install Debian's chromium package`);
}

async function launchBrowser(userDataDir) {
  const runningAsRoot = process.getuid?.() === 0;
  const args = [
    '--headless', '--disable-gpu', '--disable-quic', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync',
  ];
  if (runningAsRoot) args.push('--no-sandbox');
  // launchPersistentContext passes the fresh directory as --user-data-dir.
  return chromium.launchPersistentContext(userDataDir, {
    executablePath: findOnPath('chromium'),
    headless: true,
    chromiumSandbox: !runningAsRoot,
    args,
    timeout: 30_000,
  });
}

test('developer console against the real server', { timeout: 90_000 }, async (t) => {
  const server = await startServer();
  const userDataDir = mkdtempSync(path.join(tmpdir(), 'cardtable-chromium-'));
  let context;
  try {
    try {
      context = await launchBrowser(userDataDir);
    } catch (err) {
      throw new Error(`headless Chromium did not start: ${err.message}`);
    }
    const page = context.pages()[0] ?? await context.newPage();
    page.setDefaultTimeout(stepTimeoutMs);
    const pageErrors = [];
    page.on('pageerror', (err) => pageErrors.push(err.message));
    page.on('console', (msg) => { if (msg.type() === 'error') pageErrors.push(msg.text()); });

    const text = (selector) => page.locator(selector).textContent();
    const waitForText = (selector, wanted) => page.waitForFunction(
      ([sel, want]) => document.querySelector(sel)?.textContent === want, [selector, wanted]);
    const waitForGameCount = (count) => waitForText('#game-count', String(count));
    const receivedLines = () => page.locator('#log li.received .body').allTextContents();
    const gameIds = [];

    // The steps build on each other: after the first failure the rest fail at once.
    let failedStep = null;
    const step = (name, body) => t.test(name, async () => {
      assert.equal(failedStep, null, `not tried: the step "${failedStep}" failed`);
      try {
        await body();
      } catch (err) {
        failedStep = name;
        throw err;
      }
    });

    await step('opens from file:// with its defaults', async () => {
      await page.goto(consoleUrl);
      assert.equal(await page.locator('#url').inputValue(), 'ws://localhost:8000/');
      assert.equal(await text('#state'), 'not connected');
      assert.equal(await page.locator('#new-game').isDisabled(), true, 'New game needs a connection');
    });

    await step('Connect opens the connection', async () => {
      await page.getByLabel('Server URL').fill(server.url);
      await page.getByRole('button', { name: 'Connect', exact: true }).click();
      await waitForText('#state', 'open');
      assert.equal(await page.locator('#new-game').isDisabled(), false);
    });

    await step('New game shows a fresh v4 game ID, twice', async () => {
      for (let created = 1; created <= 2; created++) {
        await page.getByRole('button', { name: 'New game', exact: true }).click();
        await waitForGameCount(created);
        const gameId = await text('#last-game-id');
        assert.match(gameId, uuidV4);
        gameIds.push(gameId);
      }
      assert.notEqual(gameIds[0], gameIds[1]);
      assert.deepEqual(await receivedLines(), gameIds.map(
        (id) => `{"type":"game.init.result","data":{"gameID":"${id}"}}⏎  (text, 85 bytes)`));
    });

    await step('the JSON box sends with Ctrl+Enter; invalid JSON is held back', async () => {
      const box = page.getByLabel('Message (JSON)');
      await box.fill('{"type": "game.init", ');
      await box.press('Control+Enter');
      assert.match(await text('#message-error'), /^Not valid JSON/);

      await box.fill('{"type":"game.init","data":{"note":"from the box"}}');
      await box.press('Control+Enter');
      await waitForGameCount(3);
      assert.equal(await text('#message-error'), '');
      const gameId = await text('#last-game-id');
      assert.match(gameId, uuidV4);
      assert.ok(!gameIds.includes(gameId), `game ID ${gameId} was seen before`);
      const sent = await page.locator('#log li.sent .body').allTextContents();
      assert.deepEqual(sent, [
        '{"type":"game.init"}  (text, 20 bytes)',
        '{"type":"game.init"}  (text, 20 bytes)',
        '{"type":"game.init","data":{"note":"from the box"}}  (text, 51 bytes)',
      ]);
    });

    await step('Disconnect shows the echoed close code', async () => {
      await page.getByRole('button', { name: 'Disconnect', exact: true }).click();
      await waitForText('#state', 'closed');
      assert.equal(await text('#close-info'), '1000 (normal closure), no reason');
      assert.equal(await page.locator('#connect').isDisabled(), false);
    });

    if (process.env.CONSOLE_SCREENSHOT) {
      await page.screenshot({ path: process.env.CONSOLE_SCREENSHOT, fullPage: true });
    }
    assert.deepEqual(pageErrors, [], 'errors on the page');
  } finally {
    await context?.close();
    rmSync(userDataDir, { recursive: true, force: true });
    process.stderr.write(`server log:\n${await server.stop()}`);
  }
});
