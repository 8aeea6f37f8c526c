// The operator panel in a real browser, and the `tarsen panel` process around it: headless
// Chromium drives `tarsen panel --sim`; plain sockets play slow clients and a stalled PLC.
//
//   node --test tests/panel/browser.test.mjs
// Settings (environment): TARSEN_BINARY, the tarsen command (default build/dev/app/tarsen);
// CHROMIUM, the browser (default: chromium on the PATH); PANEL_SCREENSHOT, where the screenshot
// goes (default build/dev/panel.png).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import crypto from 'node:crypto';
import { once } from 'node:events';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';
import { launchChromium } from './chromium.mjs';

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

// Starts `tarsen panel ARGS` and resolves with the address of its first line.
async function startPanel(args = ['--sim']) {
  const child = spawn(tarsen, ['panel', ...args], { stdio: ['ignore', 'pipe', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (d) => { stderr += d; });
  const lines = readline.createInterface({ input: child.stdout });
  const output = [];
  let timer;
  const [first] = await Promise.race([
    once(lines, 'line'),
    once(child, 'exit').then(([code]) => { throw new Error(`tarsen panel exited with ${code}: ${stderr}`); }),
    new Promise((_, reject) => { timer = setTimeout(() => reject(new Error('no address line')), 15000); }),
  ]).finally(() => clearTimeout(timer));
  lines.on('line', (line) => output.push(line));
  const match = /^panel at (http:\/\/127\.0\.0\.1:(\d+)\/\?token=([0-9a-f]{32}))$/.exec(first);
  assert.ok(match, `first line: ${first}`);
  const port = Number(match[2]);
  return {
    child, url: match[1], origin: `http://127.0.0.1${port === 80 ? '' : `:${port}`}`, port,
    token: match[3], stderr: () => stderr, output,
  };
}

// Starts `tarsen sim ARGS` on a free port and resolves with the child and the router's address.
async function startSim(args) {
  const child = spawn(tarsen, ['sim', '--listen', '127.0.0.1:0', ...args],
    { stdio: ['ignore', 'pipe', 'inherit'] });
  const [first] = await once(readline.createInterface({ input: child.stdout }), 'line');
  const match = /^listening on (127\.0\.0\.1:\d+)$/.exec(first);
  assert.ok(match, `first line: ${first}`);
  return { child, router: match[1] };
}

// A page of a panel that drives `tarsen sim` with `simArgs` through its router, live, for
// `body`; everything is ended after it, however it ends.
async function withPageOnSim(simArgs, body) {
  const { browser, close } = await launchChromium();
  const sim = await startSim(simArgs);
  const panel = await startPanel(['--router', sim.router]);
  try {
    const page = await browser.newPage();
    await page.goto(panel.url);
    await waitLive(page);
    await body(page);
  } finally {
    await close();
    await stopPanel(panel);
    sim.child.kill('SIGTERM');
    await once(sim.child, 'exit');
  }
}

// Sends `signal` and resolves with the exit code and the time it took, in ms.
async function stopPanel(panel, signal = 'SIGTERM') {
  const start = Date.now();
  const exited = once(panel.child, 'exit');
  panel.child.kill(signal);
  const [code] = await exited;
  return { code, ms: Date.now() - start };
}

// A minimal WebSocket client on a plain socket: enough to hand the panel a token and commands.
function wsFrame(text) {
  const payload = Buffer.from(text);
  const mask = crypto.randomBytes(4);
  const head = payload.length < 126
    ? Buffer.from([0x81, 0x80 | payload.length])
    : Buffer.from([0x81, 0x80 | 126, payload.length >> 8, payload.length & 0xff]);
  const masked = Buffer.from(payload.map((b, i) => b ^ mask[i % 4]));
  return Buffer.concat([head, mask, masked]);
}

async function openSocket(port, token) {
  const socket = net.connect(port, '127.0.0.1');
  await once(socket, 'connect');
  socket.write(`GET /ws HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nUpgrade: websocket\r\n` +
    'Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n' +
    'Sec-WebSocket-Version: 13\r\n\r\n');
  const [answer] = await once(socket, 'data');
  assert.match(answer.toString(), /^HTTP\/1\.1 101/);
  socket.write(wsFrame(JSON.stringify({ token })));
  return socket;
}

// A web server of another local app, which records every request it gets.
async function startForeignSite(panelOrigin) {
  const seen = [];
  const page = `<!doctype html><title>another site</title><script>
    const ws = new WebSocket(${JSON.stringify(panelOrigin.replace('http', 'ws') + '/ws')});
    ws.onopen = () => ws.send(JSON.stringify({ command: 'right', target: 80 }));
    ws.onclose = () => { document.title = 'tried'; };
  </script>`;
  const server = http.createServer((req, res) => {
    seen.push({ url: req.url, headers: req.headers });
    res.writeHead(200, { 'Content-Type': 'text/html' });
    res.end(page);
  });
  server.listen(0, '127.0.0.1');
  await once(server, 'listening');
  return { server, seen, url: `http://127.0.0.1:${server.address().port}/` };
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

// An Open takes about 2 s of pauses, and may wait for room in the link's connection budget
// (4 connections in any 5 s) on a busy machine: 20 s.
async function waitForState(page, state) {
  await page.waitForFunction(
    (s) => document.getElementById('link-state').textContent === s, { timeout: 20000 }, state);
}

// Open, and a live reading of the position (a jog needs one): the jog buttons are enabled.
async function waitOpen(page) {
  await waitForState(page, 'open');
  await page.waitForSelector('#right:not([disabled])', { timeout: 10000 });
}

async function waitLive(page) {
  await page.waitForFunction(() => document.getElementById('connection').textContent === 'live',
    { timeout: 10000 });
}

async function waitAtRest(page, axis, value) {
  await page.waitForFunction(
    (a, v) => document.getElementById(`${a}-readout`).textContent === v &&
              document.getElementById('motion').textContent === 'at rest',
    { timeout: 10000 }, axis, value);
}

test('the panel in a browser: open, four arrows, teach, reload, 20 pages, no token elsewhere',
  { timeout: 180000 }, async () => {
    const panel = await startPanel();
    const { browser, close } = await launchChromium();
    const foreign = await startForeignSite(panel.origin);
    try {
      const page = await browser.newPage();
      const failures = [];
      page.on('pageerror', (err) => failures.push(err.message));
      page.on('console', (msg) => { if (msg.type() === 'error') failures.push(msg.text()); });

      await page.goto(panel.url);
      await waitLive(page);
      assert.equal(new URL(page.url()).search, '', 'the token leaves the address bar');
      await waitForState(page, 'closed');

      // Open: the twelve texts, in order, as they arrive.
      await page.click('#open');
      await page.waitForFunction(
        () => document.querySelectorAll('#log .entry[data-kind="message"]').length >= 12,
        { timeout: 10000 });
      assert.deepEqual(await logTexts(page, 'message'), OPEN_TEXTS);
      await waitOpen(page);

      // 12.5 and Right: the readout and the marker reach 12.5.
      await setTarget(page, '12.5');
      await page.click('#right');
      await waitAtRest(page, 'x', '12.5');
      assert.equal(await text(page, '#y-readout'), '10');
      assert.equal(await attribute(page, '#stage-position', 'cx'), '12.5');

      // Pin 1: the teach text, and the Pin 1 marker at 12.5.
      await page.waitForSelector('#pin1:not([disabled])');
      await page.click('#pin1');
      await page.waitForFunction(
        () => document.getElementById('pin1-marker').getAttribute('data-x') === '12.5',
        { timeout: 10000 });
      assert.ok((await logTexts(page, 'message')).includes(
        'Current position\n X: 12.5\n Y: 10\n will be saved as Pin1 Position'));
      assert.equal(await text(page, '#pin1-text'), 'X: 12.5  Y: 10');

      // Each arrow key presses its own button; the other axis stays where it is.
      const arrows = [
        { key: 'ArrowUp', target: '30', moves: 'y', stays: ['x', '12.5'], command: 'Up to 30' },
        { key: 'ArrowRight', target: '40', moves: 'x', stays: ['y', '30'], command: 'Right to 40' },
        { key: 'ArrowLeft', target: '20', moves: 'x', stays: ['y', '30'], command: 'Left to 20' },
        { key: 'ArrowDown', target: '15', moves: 'y', stays: ['x', '20'], command: 'Down to 15' },
      ];
      for (const arrow of arrows) {
        await setTarget(page, arrow.target);
        await page.click('#stage');  // out of the target entry, where arrows edit the text
        await page.keyboard.press(arrow.key);
        await waitAtRest(page, arrow.moves, arrow.target);
        assert.equal(await text(page, `#${arrow.stays[0]}-readout`), arrow.stays[1], arrow.key);
        assert.ok((await logTexts(page, 'command')).includes(arrow.command), arrow.key);
      }

      // In the Target box the arrows edit the number, and move nothing.
      await setTarget(page, '15');
      await page.keyboard.press('ArrowUp');
      assert.equal(await page.$eval('#target', (e) => e.value), '16');
      assert.ok((await text(page, '#target-keys')).includes('arrow keys edit the number'));

      // A jog the PLC will not make gets a word first: Left moves X toward a smaller target.
      await setTarget(page, '30');
      await page.click('#left');
      await page.waitForFunction(() => document.getElementById('latest-error').textContent
        .includes('Left moves X toward a smaller target: with X at 20 and the target 30'),
        { timeout: 10000 });
      await setTarget(page, '250');
      assert.ok((await text(page, '#target-note')).includes('a jog stops at its edge'));
      await setTarget(page, '20');
      fs.mkdirSync(path.dirname(screenshot), { recursive: true });
      await page.screenshot({ path: screenshot });

      // A reload keeps the page working, on the token this tab keeps.
      await page.reload();
      await waitLive(page);
      await waitForState(page, 'open');
      assert.equal(await text(page, '#x-readout'), '20');
      await page.waitForFunction(() => document.getElementById('target').value === '30',
        { timeout: 10000 });  // the PLC's target, the last one sent, not the page's 10

      // Twenty pages in one browser: the 20th opens and jogs, and the first shows the jog.
      const pages = [page];
      for (let i = 1; i < 20; ++i) {
        const other = await browser.newPage();
        await other.goto(panel.url);
        await waitLive(other);
        pages.push(other);
      }
      const last = pages[19];
      await waitOpen(last);
      await setTarget(last, '55');
      await last.click('#right');
      await waitAtRest(last, 'x', '55');
      await waitAtRest(page, 'x', '55');
      for (const other of pages.slice(1)) await other.close();

      // A new tab without the address: told where the token comes from.
      const bare = await browser.newPage();
      await bare.goto(`${panel.origin}/`);
      await bare.waitForSelector('#no-token:not([hidden])');
      assert.ok((await text(bare, '#no-token')).includes('printed on its first line'));
      const forbidden = await bare.goto(`${panel.origin}/state`);
      assert.equal(forbidden.status(), 403);
      assert.ok((await bare.content()).includes('Open the address that the panel printed'));
      await bare.close();

      // Another local web server that this browser visits never sees the token, and its page
      // cannot drive the panel.
      const intruder = await browser.newPage();
      await intruder.goto(foreign.url);
      await intruder.waitForFunction(() => document.title === 'tried', { timeout: 10000 });
      await intruder.close();
      assert.ok(foreign.seen.length > 0);
      for (const request of foreign.seen) {
        assert.ok(!JSON.stringify(request).includes(panel.token), 'the token never goes elsewhere');
      }
      await new Promise((resolve) => setTimeout(resolve, 300));
      assert.equal(await text(page, '#x-readout'), '55', 'nothing moved');

      // A text holding markup shows as its characters: here the refusal of the page's own
      // command, which names it.
      await page.evaluate(() => send('<b>bold</b>'));
      await page.waitForFunction(
        () => [...document.querySelectorAll('#log .entry')].some(
          (e) => e.textContent === 'Command "<b>bold</b>" refused: unknown command'),
        { timeout: 10000 });
      assert.equal(await page.$('#log b'), null, 'no element was made of it');
      assert.deepEqual(failures, [], 'no script error on the page, no resource missing');

      // When the panel is gone the readout is marked stale.
      const stopped = await stopPanel(panel);
      assert.equal(stopped.code, 0, 'SIGTERM ends the panel cleanly');
      await page.waitForFunction(() => document.body.classList.contains('stale'),
        { timeout: 10000 });
      assert.ok((await text(page, '#connection')).includes('stale'));
    } finally {
      await close();
      foreign.server.closeAllConnections();
      foreign.server.close();
      if (panel.child.exitCode === null) panel.child.kill('SIGKILL');
    }
  });

// A random life of the PLC, drawn from a seed by the life tests (tests/life) and played by
// `tarsen sim --at`, seen by a page of a panel and by a console with --reconnect, each on a link
// of its own: the page's badge leaves open whenever the console says the link is lost, both are
// open again after the life, and after a jog the page's readout is the console's `where`.
test('under a random life of the PLC the page says what the console says',
  { timeout: 150000 }, async () => {
    const seed = process.env.TARSEN_LIFE_SEED ?? '4';
    const lives = process.env.TARSEN_LIFE_TEST ??
      path.join(root, 'build/dev/tests/life/tarsen_life_router_test');
    const simArgs = execFileSync(lives, ['--seed', seed, '--sim-arguments']).toString()
      .split('\n').filter(Boolean);
    const lifeEnds = simArgs.filter((a) => a !== '--at').map((a) => a.split(':'))
      .reduce((end, [at, , length]) => Math.max(end, Number(at) + Number(length ?? 0)), 0);
    assert.ok(lifeEnds > 5, `a life of some length: ${simArgs.join(' ')}`);

    const { browser, close } = await launchChromium();
    const sim = await startSim(simArgs);
    const started = Date.now();
    const panel = await startPanel(['--router', sim.router]);
    const host = spawn(tarsen, ['console', '--router', sim.router, '--reconnect', '--timeout', '1000'],
      { stdio: ['pipe', 'pipe', 'pipe'] });
    const told = [];  // the console's lines, with their time from the PLC's start
    for (const stream of [host.stdout, host.stderr]) {
      readline.createInterface({ input: stream })
        .on('line', (line) => told.push({ at: Date.now() - started, line }));
    }
    const badges = [];  // the page's badge at each change, with its time
    try {
      const page = await browser.newPage();
      await page.goto(panel.url);
      await waitLive(page);
      await page.click('#open');
      host.stdin.write('open\n');
      await waitForState(page, 'open');
      const watching = setInterval(async () => {
        const state = await text(page, '#link-state').catch(() => null);
        if (state && badges.at(-1)?.state !== state) badges.push({ at: Date.now() - started, state });
      }, 100);
      await new Promise((resolve) => setTimeout(resolve, lifeEnds * 1000 - (Date.now() - started)));
      // Open again within the recovery's bound, on both.
      await page.waitForFunction(
        () => document.getElementById('link-state').textContent === 'open', { timeout: 25000 });
      const back = Date.now() + 25000;
      const lastOf = () => told.filter((t) => /^link (lost|open again)/.test(t.line)).at(-1);
      while (lastOf()?.line.startsWith('link lost') && Date.now() < back) {
        await new Promise((resolve) => setTimeout(resolve, 100));
      }
      clearInterval(watching);
      const losses = told.filter((t) => t.line.startsWith('link lost'));
      assert.ok(losses.length > 0, `the console saw the life: ${told.map((t) => t.line).join('\n')}`);
      assert.ok(!lastOf()?.line.startsWith('link lost'), 'the console is open again');
      // Each loss the console told, the page told too, within a few seconds of it.
      for (const loss of losses) {
        const near = badges.some((b) => b.state !== 'open' && Math.abs(b.at - loss.at) < 5000) ||
          badges.filter((b) => b.at <= loss.at).at(-1)?.state !== 'open';
        assert.ok(near, `at ${loss.at} ms the console said "${loss.line}"; the page: ` +
          JSON.stringify(badges));
      }

      // A jog on the page, then the console's `where`: the same position as the readout.
      await waitOpen(page);
      await setTarget(page, '31');
      await page.click('#right');
      await waitAtRest(page, 'x', '31');
      const y = await text(page, '#y-readout');
      const asked = told.length;
      host.stdin.write('where\n');
      const deadline = Date.now() + 10000;
      let where;
      while (!(where = told.slice(asked).find((t) => t.line.startsWith('position:'))) &&
             Date.now() < deadline) {
        await new Promise((resolve) => setTimeout(resolve, 50));
      }
      assert.equal(where?.line, `position: X 31 Y ${y}`);
    } finally {
      host.stdin.end('quit\n');
      await Promise.race([once(host, 'exit'), new Promise((r) => setTimeout(r, 10000))]);
      host.kill('SIGKILL');
      await close();
      await stopPanel(panel);
      sim.child.kill('SIGTERM');
      await once(sim.child, 'exit');
    }
  });

test('a page that floods refused commands slows no other page; the log stays bounded',
  { timeout: 60000 }, async () => {
    const panel = await startPanel();
    const { browser, close } = await launchChromium();
    // Another page with the token: 500 commands a second that the panel refuses (a jog without
    // a target), reading what comes back.
    const flooder = await openSocket(panel.port, panel.token);
    let replies = 0;
    flooder.on('data', (d) => { replies += d.toString('latin1').split('"event":"reply"').length - 1; });
    flooder.on('error', () => {});
    const flood = setInterval(() => {
      for (let i = 0; i < 5; ++i) flooder.write(wsFrame(JSON.stringify({ command: 'right' })));
    }, 10);
    try {
      await new Promise((resolve) => setTimeout(resolve, 1000));
      const page = await browser.newPage();
      const start = Date.now();
      await page.goto(panel.url);
      await waitLive(page);
      await page.click('#open');
      await waitOpen(page);
      await setTarget(page, '12.5');
      await page.click('#right');
      await waitAtRest(page, 'x', '12.5');
      const ms = Date.now() - start;
      assert.ok(ms < 5000, `the operator opened and jogged in ${ms} ms, under the flood`);
      assert.ok(replies > 0, 'the flood was answered');
      assert.deepEqual(await logTexts(page, 'refused'), [], 'none of its refusals reached this page');

      // However many texts come, the log keeps the newest few hundred.
      await page.evaluate(() => {
        for (let i = 0; i < 2000; ++i) {
          socket.dispatchEvent(new MessageEvent('message', {
            data: JSON.stringify({ event: 'text', data: { kind: 'message', text: `text ${i}` } }),
          }));
        }
      });
      await page.waitForFunction(
        () => document.querySelector('#log .entry:last-child')?.textContent === 'text 1999',
        { timeout: 10000 });
      const entries = await page.$$eval('#log .entry', (all) => all.length);
      assert.ok(entries >= 100 && entries <= 300, `${entries} entries in the log`);
    } finally {
      clearInterval(flood);
      flooder.destroy();
      await close();
      await stopPanel(panel);
    }
  });

test('after a recovery no red error from before it; Close ends an Open of either kind',
  { timeout: 90000 }, async () => {
    // The PLC switches to config mode 8 s after its start, for 3 s: every connection is closed.
    await withPageOnSim(['--at', '8:config:3'], async (page) => {
      await page.click('#open');
      await waitForState(page, 'open');
      const latest = () => page.$eval('#latest-error', (e) => ({
        text: e.textContent, past: e.classList.contains('past'),
        error: e.querySelector('.entry.error') !== null,
      }));

      // The recovery attempts fail while the PLC is in config mode: a red error, and Close is
      // offered while an attempt runs.
      await page.waitForFunction(() => document.getElementById('link-state').textContent ===
        'opening' && !document.getElementById('close').disabled &&
        document.querySelector('#latest-error .entry.error') !== null, { timeout: 20000 });
      assert.equal((await latest()).past, false);
      await page.waitForFunction(
        () => document.getElementById('link-state').textContent === 'open', { timeout: 30000 });
      const after = await latest();
      assert.ok(after.past && after.text.startsWith('Before the recovery: '), after.text);
      // The log takes its texts at the next frame (or within 250 ms): wait for that one.
      await page.waitForSelector('#log .entry.recovered', { timeout: 5000 });
      assert.deepEqual(await logTexts(page, 'recovered'),
        ['The link is open again after the recovery.']);
      await page.reload();  // a page that comes later is told the same
      await waitLive(page);
      await waitForState(page, 'open');
      await page.waitForFunction(() => document.getElementById('latest-error').classList
        .contains('past'), { timeout: 10000 });

      // The operator's own Open, ended by Close while it runs.
      await page.click('#close');
      await waitForState(page, 'closed');
      const opened = (await logTexts(page, 'opened')).length;
      await page.click('#open');
      await waitForState(page, 'opening');
      await page.waitForSelector('#close:not([disabled])', { timeout: 2000 });
      await page.click('#close');
      await waitForState(page, 'closed');
      await new Promise((resolve) => setTimeout(resolve, 3000));  // past an Open's length
      assert.equal(await text(page, '#link-state'), 'closed', 'the link stays closed');
      assert.equal((await logTexts(page, 'opened')).length, opened, 'it was never open');
    });
  });

test('the red strip names the loss and the program that does not fit, not the texts that follow',
  { timeout: 90000 }, async () => {
    // A program without the target's name: every Open fails on it, the recovery tries again.
    const { browser, close } = await launchChromium();
    const sim = await startSim(['--rename', 'GVL_VISU.grTargetPosition=GVL_VISU.grTargetPos']);
    const panel = await startPanel(['--router', sim.router]);
    try {
      const page = await browser.newPage();
      await page.goto(panel.url);
      await waitLive(page);
      await page.click('#open');
      const sentence = 'GVL_VISU.grTargetPosition is not in the PLC program';
      await page.waitForFunction((s) => document.getElementById('running').textContent
        .includes(s), { timeout: 20000 }, sentence);
      // Past the Open's own Error texts, and a recovery's Close and Open when one came within
      // a while: their texts reach the log only.
      await page.waitForFunction(() => document.querySelector('#log .entry.recovery') !== null,
        { timeout: 12000 }).catch(() => {});
      const strip = await text(page, '#latest-error');
      assert.ok(strip.includes(sentence), strip);
      assert.ok(!strip.includes('Not able to'), strip);
      const errors = await logTexts(page, 'error');
      assert.ok(errors.some((t) => t.includes('Not able to create')), errors.join('\n'));
      assert.ok(await page.$eval('#latest-error .entry.error', (e) => e !== null));

      await page.reload();  // a page that comes later shows the same
      await waitLive(page);
      await page.waitForFunction((s) => document.getElementById('latest-error').textContent
        .includes(s), { timeout: 10000 }, sentence);
    } finally {
      await close();
      await stopPanel(panel);
      sim.child.kill('SIGTERM');
      await once(sim.child, 'exit');
    }
  });

test('the page tells what is true now: the program that does not fit, STOP, taught positions',
  { timeout: 90000 }, async () => {
    // The target declared LREAL on the PLC; STOP 8 s after the start for 3 s, a program loaded
    // again at 14 s.
    await withPageOnSim(['--type', 'GVL_VISU.grTargetPosition=LREAL',
                         '--at', '8:stop:3', '--at', '14:download'], async (page) => {
      // The watch, on a port of its own, may find the misfit before the Open does: the line is
      // not held hidden until then (a program that fits shows none: tests/panel).
      await page.click('#open');
      await waitOpen(page);
      await page.waitForFunction(() => document.getElementById('program-list').textContent
        .includes('GVL_VISU.grTargetPosition is LREAL (8 bytes) on the PLC; the stage link needs REAL (4 bytes)'),
        { timeout: 10000 });
      assert.equal(await page.$eval('#program', (e) => e.hidden), false);

      // Teach Pin 1 where the stage stands (the jog's target cannot be written to an LREAL).
      await page.waitForSelector('#pin1:not([disabled])', { timeout: 10000 });
      await page.click('#pin1');
      await page.waitForFunction(() => document.getElementById('pin1-text').textContent ===
        'X: 10  Y: 10', { timeout: 10000 });

      // STOP: the position stands, marked so; no jog from it.
      await page.waitForFunction(() => document.getElementById('motion').textContent
        .startsWith('STOP'), { timeout: 15000 });
      assert.equal(await text(page, '#x-readout'), '10');
      assert.equal(await page.$eval('#right', (e) => e.disabled), true);
      assert.equal(await text(page, '#pin1-text'), 'X: 10  Y: 10', 'STOP keeps the program');
      await waitOpen(page);

      // A program loaded again: what was taught is not known until read back.
      await page.waitForFunction(() => document.getElementById('pin1-text').textContent
        .startsWith('not known since the PLC was restarted'), { timeout: 20000 });
      assert.equal(await attribute(page, '#pin1-marker', 'visibility'), 'hidden');
      await waitOpen(page);
      assert.equal(await text(page, '#pin1-text'),
        'not known since the PLC was restarted or its program loaded', 'not brought back');

      // A jog sent without a live reading is refused on the page, never sent with a direction.
      await page.evaluate(() => { view.positionLive = false; send('right'); });
      await page.waitForFunction(() => document.getElementById('latest-error').textContent
        .includes("Right refused: no live reading of the stage's position yet"), { timeout: 5000 });

      // A stale reading that a page gets on joining was published long before: its age counts
      // from when it was read, on the panel's clock, not from when the page got it.
      const motion = await page.evaluate(() => {
        onClock({ nowMs: 9000000 });
        onPosition({ ok: true, x: 20, y: 10, xText: '20', yText: '10', moving: false,
                     live: false, stale: true, ageMs: 300, readAtMs: 9000000 - 42000,
                     pin1: null, opposite: null });
        return document.getElementById('motion').textContent;
      });
      assert.equal(motion, 'stale: last read 42 s ago, before the link was opened again');
    });
  });

test('at phone size the latest error and the teach buttons are in sight', { timeout: 60000 },
  async () => {
    const panel = await startPanel();
    const { browser, close } =
      await launchChromium({ viewport: { width: 390, height: 844, isMobile: true } });
    try {
      const page = await browser.newPage();
      await page.goto(panel.url);
      await waitLive(page);
      await page.evaluate(() => send('close'));  // the button is disabled; the panel refuses
      await page.waitForFunction(() => document.getElementById('latest-error').textContent
        .includes('Close refused: the link is closed'), { timeout: 10000 });
      const inSight = await page.evaluate(() => ['latest-error', 'pin1', 'opposite'].map((id) => {
        const box = document.getElementById(id).getBoundingClientRect();
        return { id, inSight: box.top >= 0 && box.bottom <= window.innerHeight && box.height > 0 };
      }));
      for (const item of inSight) assert.ok(item.inSight, `${item.id} is in sight without scrolling`);
    } finally {
      await close();
      await stopPanel(panel);
    }
  });

test('SIGTERM ends the panel within 3 s with 64 slow clients connected', { timeout: 30000 },
  async () => {
    const panel = await startPanel();
    const slow = [];
    for (let i = 0; i < 64; ++i) {
      const socket = net.connect(panel.port, '127.0.0.1');
      socket.on('error', () => {});
      socket.write('GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n');  // and never the end of it
      slow.push(socket);
    }
    await new Promise((resolve) => setTimeout(resolve, 300));
    const { code, ms } = await stopPanel(panel);
    for (const socket of slow) socket.destroy();
    assert.equal(code, 0);
    assert.ok(ms < 3000, `ended after ${ms} ms`);
  });

test('against a stalled PLC the panel ends within 15 s, and at once on a second signal',
  { timeout: 60000 }, async () => {
    // A router that takes the connection and never answers.
    const held = [];
    const stalled = net.createServer((socket) => { held.push(socket); socket.on('error', () => {}); });
    stalled.listen(0, '127.0.0.1');
    await once(stalled, 'listening');
    const router = `127.0.0.1:${stalled.address().port}`;
    try {
      for (const second of [false, true]) {
        const panel = await startPanel(['--router', router, '--timeout', '5000']);
        const socket = await openSocket(panel.port, panel.token);
        socket.on('error', () => {});
        socket.write(wsFrame(JSON.stringify({ command: 'open' })));
        await new Promise((resolve) => setTimeout(resolve, 300));
        const start = Date.now();
        const exited = once(panel.child, 'exit');
        panel.child.kill('SIGTERM');
        if (second) {
          await new Promise((resolve) => setTimeout(resolve, 200));
          panel.child.kill('SIGTERM');
        }
        const [code] = await exited;
        const ms = Date.now() - start;
        socket.destroy();
        if (second) {
          assert.ok(ms < 1500, `a second signal ends it at once, not after ${ms} ms`);
          assert.notEqual(code, 0);
        } else {
          assert.ok(ms < 15000, `ended after ${ms} ms`);
          // Either the link's calls ran out of time in the close limit, or the panel left
          // without closing it, and said so.
          if (code !== 0) assert.match(panel.stderr(), /the link did not close within 10 s/);
        }
      }
    } finally {
      for (const socket of held) socket.destroy();
      stalled.close();
    }
  });

test('a second panel on the same address exits 1 and says why', { timeout: 30000 }, async () => {
  const panel = await startPanel();
  try {
    const second = spawn(tarsen, ['panel', '--sim', '--listen', `127.0.0.1:${panel.port}`],
      { stdio: ['ignore', 'pipe', 'pipe'] });
    let stderr = '';
    second.stderr.on('data', (d) => { stderr += d; });
    const [code] = await once(second, 'exit');
    assert.equal(code, 1);
    assert.match(stderr, /cannot listen on 127\.0\.0\.1:\d+: address in use/);
  } finally {
    await stopPanel(panel);
  }
});

// Port 80 needs the right to bind it (CI runs as root); skipped where it is taken or not ours.
async function port80Free() {
  if (process.getuid?.() !== 0) return false;
  const probe = net.createServer();
  return new Promise((resolve) => {
    probe.once('error', () => resolve(false));
    probe.listen(80, '127.0.0.1', () => probe.close(() => resolve(true)));
  });
}

test('on port 80 the page loads and drives the stage', { timeout: 60000 }, async (t) => {
  if (!await port80Free()) {
    t.skip('127.0.0.1:80 is taken or needs root');
    return;
  }
  const panel = await startPanel(['--sim', '--listen', '127.0.0.1:80']);
  const { browser, close } = await launchChromium();
  try {
    const page = await browser.newPage();
    await page.goto(`http://127.0.0.1/?token=${panel.token}`);
    await waitLive(page);
    await page.click('#open');
    await waitOpen(page);
    await setTarget(page, '33');
    await page.click('#right');
    await waitAtRest(page, 'x', '33');
  } finally {
    await close();
    await stopPanel(panel);
  }
});

test('a travel area too small to draw is refused at start with the reason', { timeout: 30000 },
  async () => {
    for (const travel of ['0:1e-15', '1000000:1000001', '0:1e10']) {
      const child = spawn(tarsen, ['panel', '--sim', '--travel', travel],
        { stdio: ['ignore', 'pipe', 'pipe'] });
      let stderr = '';
      child.stderr.on('data', (d) => { stderr += d; });
      const [code] = await once(child, 'exit');
      assert.equal(code, 2, travel);
      assert.match(stderr, /--travel '.*': (the span is too small to draw|a bound lies beyond 1e9)/,
        travel);
    }
  });
