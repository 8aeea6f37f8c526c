// The operator panel in a real browser after a recovery, and what its page tells as true now:
// no red error from before a recovery, Close during an Open, STOP, a program that does not fit.
//
//   node --test tests/panel/browser-recovery.test.mjs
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
