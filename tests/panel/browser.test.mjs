// The operator panel in a real browser: `tarsen panel --sim` driven through headless Chromium.
//
//   node --test tests/panel/browser.test.mjs
// Settings (environment): TARSEN_BINARY, the tarsen command (default build/dev/app/tarsen);
// CHROMIUM, the browser (default: chromium on the PATH); PANEL_SCREENSHOT, where the screenshot
// goes (default build/dev/panel.png).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';
import puppeteer from 'puppeteer-core';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const tarsen = process.env.TARSEN_BINARY ?? path.join(root, 'build/dev/app/tarsen');
const screenshot = process.env.PANEL_SCREENSHOT ?? path.join(root, 'build/dev/panel.png');

const OPEN_TEXTS = [
  'Open the communication port for the SPS (Runtime system 1).',
  'Create handles to PLC variables.',
  ...['gbMoveY_BW', 'gbMoveX_BW', 'gbMoveX_FW', 'gbSavePosAsPin1', 'gbSavePosAsOpposite',
      'grPosPin1X', 'grPosPin1Y', 'grPosOpoPin1X', 'grPosOpoPin1Y', 'grTargetPosition']
    .map((name) => `Create handles to PLC variables: \nGVL_VISU.${name}`),
];

function findChromium() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  for (const dir of (process.env.PATH ?? '').split(path.delimiter)) {
    for (const name of ['chromium', 'chromium-browser']) {
      const candidate = path.join(dir, name);
      if (fs.existsSync(candidate)) return candidate;
    }
  }
  throw new Error('no chromium on the PATH; install Debian\'s chromium or set CHROMIUM');
}

// Starts `tarsen panel --sim` and resolves with the address of its first line.
async function startPanel() {
  const child = spawn(tarsen, ['panel', '--sim'], { stdio: ['ignore', 'pipe', 'inherit'] });
  child.stdout.on('end', () => child.stdout.destroy());
  const lines = readline.createInterface({ input: child.stdout });
  let timer;
  const [first] = await Promise.race([
    once(lines, 'line'),
    once(child, 'exit').then(([code]) => { throw new Error(`tarsen panel exited with ${code}`); }),
    new Promise((_, reject) => { timer = setTimeout(() => reject(new Error('no address line')), 15000); }),
  ]).finally(() => clearTimeout(timer));
  const match = /^panel at (http:\/\/127\.0\.0\.1:(\d+)\/\?token=([0-9a-f]{32}))$/.exec(first);
  assert.ok(match, `first line: ${first}`);
  lines.close();
  return { child, url: match[1], origin: `http://127.0.0.1:${match[2]}`, token: match[3] };
}

// A page of another origin on this machine, whose script posts a jog to the panel.
async function startForeignSite(panelOrigin) {
  const page = `<!doctype html><title>another site</title><script>
    fetch(${JSON.stringify(`${panelOrigin}/api/command`)}, {
      method: 'POST', mode: 'no-cors', credentials: 'include',
      headers: { 'Content-Type': 'text/plain' },
      body: JSON.stringify({ command: 'right', target: 80 }),
    }).finally(() => { document.title = 'posted'; });
  </script>`;
  const server = http.createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html' });
    res.end(page);
  });
  server.listen(0, '127.0.0.1');
  await once(server, 'listening');
  return { server, url: `http://127.0.0.1:${server.address().port}/` };
}

const text = (page, selector) => page.$eval(selector, (e) => e.textContent);
const attribute = (page, selector, name) =>
  page.$eval(selector, (e, n) => e.getAttribute(n), name);
const logTexts = (page, kind) =>
  page.$$eval(`#log .entry[data-kind="${kind}"]`, (entries) => entries.map((e) => e.textContent));

async function setTarget(page, value) {
  await page.click('#target', { clickCount: 3 });
  await page.keyboard.type(value);
}

async function waitForState(page, state) {
  await page.waitForFunction(
    (s) => document.getElementById('link-state').textContent === s, { timeout: 10000 }, state);
}

test('the panel in a browser: open, jog, teach, keys, and refusals', { timeout: 120000 },
  async () => {
    const panel = await startPanel();
    const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'tarsen-panel-browser-'));
    const args = ['--headless', '--disable-gpu', '--no-first-run', '--disable-background-networking',
                  '--disable-component-update', '--disable-sync', `--user-data-dir=${profile}`];
    if (process.getuid?.() === 0) args.push('--no-sandbox');  // root has no sandbox
    const browser = await puppeteer.launch({
      executablePath: findChromium(), headless: true, args, defaultViewport: { width: 1400, height: 860 },
    });
    const foreign = await startForeignSite(panel.origin);
    try {
      const page = await browser.newPage();
      const failures = [];
      page.on('pageerror', (err) => failures.push(err.message));
      page.on('console', (msg) => { if (msg.type() === 'error') failures.push(msg.text()); });

      await page.goto(panel.url);
      await page.waitForFunction(() => document.getElementById('connection').textContent === 'live');
      assert.equal(new URL(page.url()).search, '', 'the token leaves the address bar');
      await waitForState(page, 'closed');

      // Open: the twelve texts, in order, as they arrive.
      await page.click('#open');
      await page.waitForFunction(
        () => document.querySelectorAll('#log .entry[data-kind="message"]').length >= 12,
        { timeout: 10000 });
      assert.deepEqual(await logTexts(page, 'message'), OPEN_TEXTS);
      await waitForState(page, 'open');

      // 12.5 and Right: the readout and the marker reach 12.5.
      await setTarget(page, '12.5');
      await page.click('#right');
      await page.waitForFunction(
        () => document.getElementById('x-readout').textContent === '12.5' &&
              document.getElementById('motion').textContent === 'at rest', { timeout: 10000 });
      assert.equal(await text(page, '#y-readout'), '10');
      assert.equal(await attribute(page, '#stage-position', 'cx'), '12.5');
      assert.equal(await attribute(page, '#stage-position', 'data-x'), '12.5');

      // Pin 1: the teach text, and the Pin 1 marker at 12.5.
      await page.waitForSelector('#pin1:not([disabled])');
      await page.click('#pin1');
      await page.waitForFunction(
        () => document.getElementById('pin1-marker').getAttribute('data-x') === '12.5',
        { timeout: 10000 });
      assert.ok((await logTexts(page, 'message')).includes(
        'Current position\n X: 12.5\n Y: 10\n will be saved as Pin1 Position'));
      assert.equal(await attribute(page, '#pin1-marker', 'visibility'), 'visible');
      assert.equal(await text(page, '#pin1-text'), 'X: 12.5  Y: 10');

      // An arrow key presses its button: Up moves Y to the target.
      await setTarget(page, '30');
      await page.click('#stage');  // out of the target entry, where arrows edit the text
      await page.keyboard.press('ArrowUp');
      await page.waitForFunction(  // a moving stage cannot be taught
        () => document.getElementById('motion').textContent === 'moving' &&
              document.getElementById('pin1').disabled &&
              document.getElementById('opposite').disabled, { timeout: 10000 });
      await page.waitForFunction(
        () => document.getElementById('y-readout').textContent === '30' &&
              document.getElementById('motion').textContent === 'at rest', { timeout: 10000 });
      assert.equal(await text(page, '#x-readout'), '12.5');
      assert.ok((await logTexts(page, 'command')).includes('Up to 30'));
      fs.mkdirSync(path.dirname(screenshot), { recursive: true });
      await page.screenshot({ path: screenshot });

      // Without the token, or from another origin: 403, and nothing moves.
      const jog = JSON.stringify({ command: 'right', target: 80 });
      const bare = await fetch(`${panel.origin}/api/command`, { method: 'POST', body: jog });
      assert.equal(bare.status, 403);
      const cookie = `tarsen_panel_${new URL(panel.origin).port}=${panel.token}`;
      const fromElsewhere = await fetch(`${panel.origin}/api/command`, {
        method: 'POST', body: jog, headers: { Cookie: cookie, Origin: 'http://127.0.0.1:1' },
      });
      assert.equal(fromElsewhere.status, 403);

      const statuses = [];
      const intruder = await browser.newPage();
      intruder.on('response', (r) => {
        if (r.url().startsWith(panel.origin)) statuses.push(r.status());
      });
      await intruder.goto(foreign.url);
      await intruder.waitForFunction(() => document.title === 'posted', { timeout: 10000 });
      assert.deepEqual(statuses, [403], 'the other origin\'s post is refused');
      await intruder.close();
      await new Promise((resolve) => setTimeout(resolve, 500));
      assert.equal(await text(page, '#x-readout'), '12.5', 'nothing moved');

      assert.deepEqual(failures, [], 'no script error on the page, no resource missing');

      // A text holding markup shows as its characters.
      await page.evaluate(() => fetch('/api/command', {
        method: 'POST', headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ command: '<b>bold</b>' }),
      }));
      await page.waitForFunction(
        () => [...document.querySelectorAll('#log .entry')].some(
          (e) => e.textContent === 'Command "<b>bold</b>" refused: unknown command'),
        { timeout: 10000 });
      assert.equal(await page.$('#log b'), null, 'no element was made of it');

      await page.click('#close');
      await waitForState(page, 'closed');
    } finally {
      await browser.close();
      foreign.server.closeAllConnections();
      foreign.server.close();
      fs.rmSync(profile, { recursive: true, force: true });
      panel.child.kill('SIGTERM');
      const [code] = await once(panel.child, 'exit');
      assert.equal(code, 0, 'SIGTERM ends the panel cleanly');
    }
  });
