// The operator panel in a real browser under the PLC's life: a random life beside a console,
// and the red strip that names a loss or a program that does not fit.
//
//   node --test tests/panel/browser-life.test.mjs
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
      const watching = setInterval(async () => {
        const state = await text(page, '#link-state').catch(() => null);
        if (state && badges.at(-1)?.state !== state) badges.push({ at: Date.now() - started, state });
      }, 100);
      // The first Open may run into the life's first faults and be recovered from like any loss:
      // open within the life and the recovery's bound after it.
      await page.waitForFunction(() => document.getElementById('link-state').textContent === 'open',
        { timeout: (lifeEnds + 25) * 1000 });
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
