// Who may do what on the panel, in a real browser: a viewer's page, tokens that last in a token
// file and are replaced by --new-token, and the record of what was done (--record). Headless
// Chromium drives `tarsen panel --sim`; plain sockets play hand-made pages.
//
//   node --test tests/panel/roles.test.mjs
// Settings (environment): TARSEN_BINARY, the tarsen command (default build/dev/app/tarsen);
// CHROMIUM, the browser (default: chromium on the PATH).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import crypto from 'node:crypto';
import { once } from 'node:events';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';
import { launchChromium } from './chromium.mjs';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const tarsen = process.env.TARSEN_BINARY ?? path.join(root, 'build/dev/app/tarsen');
const VIEWER_REFUSAL = 'this page may only look: it was opened with the viewers\' token';

// Starts `tarsen panel ARGS`; resolves once both address lines came.
async function startPanel(args) {
  const child = spawn(tarsen, ['panel', ...args], { stdio: ['ignore', 'pipe', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (d) => { stderr += d; });
  const lines = [];
  const waiting = [];
  readline.createInterface({ input: child.stdout }).on('line', (line) => {
    lines.push(line);
    for (const wake of waiting.splice(0)) wake();
  });
  const panel = { child, lines, stderr: () => stderr };
  // Resolves with the lines once `count` have come.
  panel.lineCount = (count) => new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`${lines.length} lines: ${stderr}`)), 15000);
    const check = () => {
      if (lines.length >= count) { clearTimeout(timer); resolve(lines); } else waiting.push(check);
    };
    child.once('exit', (code) => { clearTimeout(timer); reject(new Error(`exit ${code}: ${stderr}`)); });
    check();
  });
  const [first, second] = await panel.lineCount(2);
  const operator = /^panel at (http:\/\/127\.0\.0\.1:(\d+)\/\?token=([0-9a-f]{32}))$/.exec(first);
  const viewer = /^viewer at (http:\/\/127\.0\.0\.1:(\d+)\/\?token=([0-9a-f]{32}))$/.exec(second);
  assert.ok(operator, `first line: ${first}`);
  assert.ok(viewer, `second line: ${second}`);
  assert.equal(viewer[2], operator[2], 'one port');
  assert.notEqual(viewer[3], operator[3], 'two tokens');
  return Object.assign(panel, {
    url: operator[1], port: Number(operator[2]), token: operator[3],
    viewerUrl: viewer[1], viewerToken: viewer[3],
  });
}

async function stopPanel(panel, signal = 'SIGTERM') {
  if (panel.child.exitCode !== null || panel.child.signalCode !== null) return;
  const exited = once(panel.child, 'exit');
  panel.child.kill(signal);
  await exited;
}

// A port that was free a moment ago, for a panel that must come back on the same address.
async function freePort() {
  const probe = net.createServer();
  probe.listen(0, '127.0.0.1');
  await once(probe, 'listening');
  const { port } = probe.address();
  await new Promise((resolve) => probe.close(resolve));
  return port;
}

function temporaryFolder() {
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'tarsen-panel-roles-'));
  return { folder, file: (name) => path.join(folder, name),
    remove: () => fs.rmSync(folder, { recursive: true, force: true }) };
}

// A hand-made page on a plain socket: it shows `token`, sends commands and reads the events.
class SocketPage {
  static async open(port, token) {
    const page = new SocketPage();
    page.socket = net.connect(port, '127.0.0.1');
    page.socket.on('error', () => {});
    await once(page.socket, 'connect');
    page.socket.write(`GET /ws HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nUpgrade: websocket\r\n` +
      'Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n' +
      'Sec-WebSocket-Version: 13\r\n\r\n');
    page.buffer = Buffer.alloc(0);
    page.events = [];
    page.waiting = [];
    page.socket.on('data', (d) => page.take(d));
    await page.until(() => page.upgraded);
    page.send({ token });
    return page;
  }
  take(data) {
    this.buffer = Buffer.concat([this.buffer, data]);
    if (!this.upgraded) {
      const end = this.buffer.indexOf('\r\n\r\n');
      if (end < 0) return;
      assert.match(this.buffer.subarray(0, end).toString(), /^HTTP\/1\.1 101/);
      this.buffer = this.buffer.subarray(end + 4);
      this.upgraded = true;
    }
    for (;;) {  // the server's frames are unmasked
      if (this.buffer.length < 2) break;
      let length = this.buffer[1] & 0x7f;
      let at = 2;
      if (length === 126) { if (this.buffer.length < 4) break; length = this.buffer.readUInt16BE(2); at = 4; }
      if (length === 127) { if (this.buffer.length < 10) break; length = Number(this.buffer.readBigUInt64BE(2)); at = 10; }
      if (this.buffer.length < at + length) break;
      if ((this.buffer[0] & 0x0f) === 1) this.events.push(JSON.parse(this.buffer.subarray(at, at + length)));
      this.buffer = this.buffer.subarray(at + length);
    }
    for (const wake of this.waiting.splice(0)) wake();
  }
  until(condition, ms = 10000) {
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error('not within time')), ms);
      const check = () => {
        if (condition()) { clearTimeout(timer); resolve(); } else this.waiting.push(check);
      };
      check();
    });
  }
  send(message) {
    const payload = Buffer.from(JSON.stringify(message));
    const mask = crypto.randomBytes(4);
    const head = payload.length < 126 ? Buffer.from([0x81, 0x80 | payload.length])
      : Buffer.from([0x81, 0x80 | 126, payload.length >> 8, payload.length & 0xff]);
    this.socket.write(Buffer.concat([head, mask, Buffer.from(payload.map((b, i) => b ^ mask[i % 4]))]));
  }
  // Sends a command and resolves with its reply.
  async command(message, id) {
    this.send({ ...message, id });
    let reply;
    await this.until(() => (reply = this.events.find((e) => e.event === 'reply' && e.data.id === id)));
    return reply.data;
  }
  close() { this.socket.destroy(); }
}

const text = (page, selector) => page.$eval(selector, (e) => e.textContent);
const shown = (page, selector) => page.$eval(selector, (e) => e.offsetParent !== null);
const logTexts = (page, kind) =>
  page.$$eval(`#log .entry[data-kind="${kind}"]`, (entries) => entries.map((e) => e.textContent));

async function waitLive(page) {
  await page.waitForFunction(() => document.getElementById('connection').textContent === 'live',
    { timeout: 15000 });
}

// A page in the background gets no frames: one that is clicked or waited on comes to the front.
async function openLink(page) {
  await page.bringToFront();
  await page.waitForSelector('#open:not([disabled])', { timeout: 10000 });
  await page.click('#open');
  await page.waitForSelector('#right:not([disabled])', { timeout: 10000 });
}

async function jog(page, button, target) {
  await page.bringToFront();
  await page.click('#target', { clickCount: 3 });
  await page.keyboard.type(String(target));
  await page.waitForSelector(`#${button}:not([disabled])`, { timeout: 10000 });
  await page.click(`#${button}`);
  await waitAtRest(page, button === 'up' || button === 'down' ? 'y' : 'x', String(target));
}

async function waitAtRest(page, axis, value) {
  await page.waitForFunction(
    (a, v) => document.getElementById(`${a}-readout`).textContent === v &&
              document.getElementById('motion').textContent === 'at rest',
    { timeout: 10000 }, axis, value);
}

async function teach(page, button) {
  await page.bringToFront();
  const before = (await logTexts(page, 'message')).length;
  await page.waitForSelector(`#${button}:not([disabled])`, { timeout: 10000 });
  await page.click(`#${button}`);
  await page.waitForFunction((n) =>
    document.querySelectorAll('#log .entry[data-kind="message"]').length > n, { timeout: 10000 }, before);
}

// The record's lines once it holds `count` of them.
async function recordOf(file, count) {
  const deadline = Date.now() + 10000;
  for (;;) {
    const lines = fs.existsSync(file) ? recordLines(file) : [];
    if (lines.length >= count || Date.now() > deadline) return lines;
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}

function recordLines(file) {
  const text = fs.readFileSync(file, 'utf8');
  assert.ok(text === '' || text.endsWith('\n'), 'the record ends with a whole line');
  return text.split('\n').filter((line) => line !== '').map((line) => JSON.parse(line));
}

test('a viewer page shows the jog, has no controls, and the server refuses its commands',
  { timeout: 90000 }, async () => {
    const panel = await startPanel(['--sim']);
    const { browser, close } = await launchChromium();
    try {
      const operator = await browser.newPage();
      await operator.goto(panel.url);
      await waitLive(operator);
      const viewer = await browser.newPage();
      await viewer.goto(panel.viewerUrl);
      await waitLive(viewer);
      await viewer.waitForSelector('#role:not([hidden])');
      for (const control of ['#open', '#close', '#right', '#up', '#pin1', '#opposite', '#target']) {
        assert.equal(await shown(viewer, control), false, `${control} is not on a viewer's page`);
      }
      assert.equal(await shown(operator, '#right'), true);
      assert.equal(await shown(operator, '#role'), false);

      await openLink(operator);
      await jog(operator, 'right', 12.5);
      await viewer.bringToFront();
      await waitAtRest(viewer, 'x', '12.5');  // the viewer sees the jog
      assert.ok((await logTexts(viewer, 'command')).includes('Right to 12.5'));

      // A command from the viewer's page itself, past its hidden buttons: refused, on that page.
      await viewer.evaluate(() => send('left'));
      await viewer.waitForFunction((reason) => document.getElementById('latest-error').textContent
        .includes(`Left refused: ${reason}`), { timeout: 10000 }, VIEWER_REFUSAL);

      // A hand-made page with the viewers' token: every command refused by the server.
      const handMade = await SocketPage.open(panel.port, panel.viewerToken);
      await handMade.until(() => handMade.events.some((e) => e.event === 'role'));
      assert.equal(handMade.events.find((e) => e.event === 'role').data.role, 'viewer');
      let id = 0;
      for (const message of [{ command: 'right', target: 80 }, { command: 'pin1' },
                             { command: 'close' }, { command: 'open' }]) {
        const reply = await handMade.command(message, ++id);
        assert.equal(reply.accepted, false, JSON.stringify(message));
        assert.equal(reply.reason, VIEWER_REFUSAL);
      }
      handMade.close();
      // A command that was taken is told to every page before its reply: none was.
      assert.deepEqual(await logTexts(operator, 'command'), ['Open', 'Right to 12.5']);
      assert.equal(await text(operator, '#link-state'), 'open');
      assert.equal(await text(operator, '#x-readout'), '12.5');
      assert.deepEqual(await logTexts(operator, 'refused'), [], 'the refusals are the viewer\'s own');
    } finally {
      await close();
      await stopPanel(panel);
    }
  });

test('--token-file: a restart keeps the address; --new-token closes the pages of the old one',
  { timeout: 90000 }, async () => {
    const temp = temporaryFolder();
    const tokenFile = temp.file('tokens');
    const port = await freePort();
    const args = ['--sim', '--listen', `127.0.0.1:${port}`, '--token-file', tokenFile];
    let panel = await startPanel(args);
    const { browser, close } = await launchChromium();
    try {
      assert.equal(fs.statSync(tokenFile).mode & 0o777, 0o600, 'the token file is private');
      const page = await browser.newPage();
      await page.goto(panel.url);
      await waitLive(page);
      const first = { url: panel.url, viewerUrl: panel.viewerUrl };

      await stopPanel(panel);
      panel = await startPanel(args);
      assert.equal(panel.url, first.url, 'the same address after a restart');
      assert.equal(panel.viewerUrl, first.viewerUrl);
      await page.bringToFront();
      await waitLive(page);  // the open page comes back by itself on its token
      const bookmarked = await browser.newPage();
      await bookmarked.goto(first.url);
      await waitLive(bookmarked);
      const viewer = await browser.newPage();
      await viewer.goto(first.viewerUrl);
      await waitLive(viewer);

      // A new operator's token: its pages are closed and told so; the viewer's page stays.
      const renewed = spawnSync(tarsen, ['panel', '--token-file', tokenFile, '--new-token'],
        { encoding: 'utf8' });
      assert.equal(renewed.status, 0, renewed.stderr);
      const match = /\?token=([0-9a-f]{32})/.exec(renewed.stdout);
      assert.ok(match, renewed.stdout);
      const newToken = match[1];
      for (const old of [page, bookmarked]) {
        await old.bringToFront();
        await old.waitForSelector('#no-token:not([hidden])', { timeout: 10000 });
        assert.match(await text(old, '#no-token'), /token of this page was replaced/);
      }
      assert.equal(await text(viewer, '#connection'), 'live');
      const lines = await panel.lineCount(4);  // the panel tells its new address
      assert.equal(lines[2], `panel at http://127.0.0.1:${port}/?token=${newToken}`);
      assert.equal(lines[3], lines[1], 'the viewers\' address is kept');

      const stale = await browser.newPage();
      const refused = await stale.goto(first.url);
      assert.equal(refused.status(), 403, 'the old address is refused');
      const fresh = await browser.newPage();
      await fresh.goto(lines[2].replace('panel at ', ''));
      await waitLive(fresh);
      await openLink(fresh);
      assert.doesNotMatch(panel.stderr(), new RegExp(newToken), 'no token on standard error');
    } finally {
      await close();
      await stopPanel(panel);
      temp.remove();
    }
  });

test('--record: a session of jogs and teaches gives its lines, with what a teach replaced',
  { timeout: 90000 }, async () => {
    const temp = temporaryFolder();
    const record = temp.file('record.jsonl');
    let panel = await startPanel(['--sim', '--record', record]);
    const { browser, close } = await launchChromium();
    try {
      const page = await browser.newPage();
      await page.goto(panel.url);
      await waitLive(page);
      await openLink(page);
      await jog(page, 'right', 12.5);
      await teach(page, 'pin1');
      await jog(page, 'up', 40);
      await teach(page, 'pin1');
      await teach(page, 'opposite');
      await page.waitForFunction(() => document.getElementById('pin1-taught').textContent
        .startsWith('Pin 1 X: 12.5  Y: 40 at '), { timeout: 10000 });
      const pin1At = await page.$eval('#pin1-taught', (e) => e.dataset.at);
      assert.match(pin1At, /^20\d\d-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);
      const pageId = /This page: ([0-9a-f]{8})/.exec(await text(page, '#page-id'))[1];

      let lines = await recordOf(record, 6);  // each written as its command ends
      assert.deepEqual(lines.map((l) => l.command), ['open', 'right', 'pin1', 'up', 'pin1', 'opposite']);
      for (const line of lines) {
        assert.equal(line.page, pageId);
        assert.equal(line.role, 'operator');
        assert.equal(line.accepted, true);
      }
      assert.equal(lines[1].target, 12.5);
      assert.deepEqual(lines[2].taught, { x: 12.5, y: 10 });
      assert.deepEqual(lines[4].taught, { x: 12.5, y: 40 });
      assert.deepEqual(lines[4].replaced, { x: 12.5, y: 10 }, 'read from the PLC just before');
      assert.equal(lines[4].texts[0].text,
        'Current position\n X: 12.5\n Y: 40\n will be saved as Pin1 Position');
      assert.equal(lines[4].time, pin1At);

      // Restarted on its record, the panel shows the last teaches with their time again.
      await stopPanel(panel);
      panel = await startPanel(['--sim', '--record', record]);
      await page.goto(panel.url);
      await waitLive(page);
      await page.waitForFunction((at) => document.getElementById('pin1-taught').dataset.at === at,
        { timeout: 10000 }, pin1At);
      assert.match(await text(page, '#opposite-taught'), /^Opposite X: 12\.5 {2}Y: 40 at /);
      lines = recordLines(record);
      assert.equal(lines.length, 6, 'a restart appends, and only what was done');
    } finally {
      await close();
      await stopPanel(panel);
      temp.remove();
    }
  });

test('--record: kill -9 in the middle of a session leaves a file whose lines all parse',
  { timeout: 60000 }, async () => {
    const temp = temporaryFolder();
    const record = temp.file('record.jsonl');
    const panel = await startPanel(['--sim', '--record', record]);
    try {
      const operator = await SocketPage.open(panel.port, panel.token);
      let id = 0;
      assert.equal((await operator.command({ command: 'open' }, ++id)).accepted, true);
      await operator.until(() => operator.events.some((e) => e.event === 'state' && e.data.link === 'open'));
      // Jogs as fast as the panel takes them, each waiting for its reply, until the kill.
      let killed = false;
      const session = (async () => {
        while (!killed) {
          const target = 10 + (id % 80);
          try { await operator.command({ command: id % 2 ? 'right' : 'left', target }, ++id); }
          catch { break; }
        }
      })();
      assert.ok((await recordOf(record, 30)).length >= 30, 'the session is under way');
      panel.child.kill('SIGKILL');
      killed = true;
      await once(panel.child, 'exit');
      operator.close();
      await session;
      const text = fs.readFileSync(record, 'utf8');
      const lines = text.split('\n');
      assert.equal(lines.pop(), '', 'no line cut short');
      assert.ok(lines.length >= 30, `${lines.length} lines`);
      for (const line of lines) JSON.parse(line);  // each parses
    } finally {
      await stopPanel(panel);
      temp.remove();
    }
  });
