// The operator panel in a real browser, and the `tarsen panel` process around it: headless
// Chromium drives `tarsen panel --sim`; plain sockets play slow clients and a stalled PLC.
// The PLC's life as a page sees it is in browser-life.test.mjs and browser-recovery.test.mjs.
//
//   node --test tests/panel/browser.test.mjs
// Settings: see pages.mjs.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { once } from 'node:events';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import {
  OPEN_TEXTS, attribute, logTexts, openSocket, root, screenshot, setTarget,
  startForeignSite, startPanel, startSim, stopPanel, tarsen, text, waitAtRest, waitForState,
  waitLive, waitOpen, withPageOnSim, wsFrame,
} from './pages.mjs';
import { launchChromium } from './chromium.mjs';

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

test('at phone size the latest error and the teach buttons are in sight', { timeout: 60000 },
  async () => {
    const panel = await startPanel();
    const { browser, close } = await launchChromium({
      viewport: { width: 390, height: 844, isMobile: true } });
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
