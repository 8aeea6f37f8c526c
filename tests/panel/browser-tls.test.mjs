// The operator panel over HTTPS in a real browser: headless Chromium, which trusts the panel's
// self-signed certificate by its public key's fingerprint only (as a tablet told once to trust
// it), opens the page, jogs and teaches; a restart keeps the certificate; a browser not told to
// trust it gets no page.
//
//   node --test tests/panel/browser-tls.test.mjs
// Settings (environment): TARSEN_BINARY, the tarsen command (default build/dev/app/tarsen);
// CHROMIUM, the browser (default: chromium on the PATH).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import crypto from 'node:crypto';
import { once } from 'node:events';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';
import { launchChromium } from './chromium.mjs';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const tarsen = process.env.TARSEN_BINARY ?? path.join(root, 'build/dev/app/tarsen');

// Starts `tarsen panel ARGS` and resolves with its address lines (the operator's, the viewers')
// and its certificate line.
async function startPanel(args) {
  const child = spawn(tarsen, ['panel', ...args], { stdio: ['ignore', 'pipe', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (d) => { stderr += d; });
  const lines = readline.createInterface({ input: child.stdout });
  const got = [];
  let timer;
  await Promise.race([
    new Promise((resolve) => lines.on('line', (line) => { if (got.push(line) === 3) resolve(); })),
    once(child, 'exit').then(([code]) => { throw new Error(`tarsen panel exited with ${code}: ${stderr}`); }),
    new Promise((_, reject) => { timer = setTimeout(() => reject(new Error('no address lines')), 15000); }),
  ]).finally(() => clearTimeout(timer));
  const match = /^panel at (https:\/\/127\.0\.0\.1:(\d+)\/\?token=[0-9a-f]{32})$/.exec(got[0]);
  assert.ok(match, `first line: ${got[0]}`);
  assert.match(got[1], /^viewer at https:\/\/127\.0\.0\.1:\d+\/\?token=[0-9a-f]{32}$/);
  const certificate = /^certificate SHA-256 ((?:[0-9A-F]{2}:){31}[0-9A-F]{2}) \((.*)\)$/.exec(got[2]);
  assert.ok(certificate, `third line: ${got[2]}`);
  return { child, url: match[1], port: Number(match[2]), fingerprint: certificate[1], note: certificate[2] };
}

async function stopPanel(panel) {
  const exited = once(panel.child, 'exit');
  panel.child.kill('SIGTERM');
  const [code] = await exited;
  return code;
}

// The base64 SHA-256 of a certificate's public key, as Chromium's SPKI list takes it.
function spkiOf(certificate) {
  const der = certificate.publicKey.export({ type: 'spki', format: 'der' });
  return crypto.createHash('sha256').update(der).digest('base64');
}

async function waitAtRest(page, axis, value) {
  await page.waitForFunction(
    (a, v) => document.getElementById(`${a}-readout`).textContent === v &&
              document.getElementById('motion').textContent === 'at rest',
    { timeout: 10000 }, axis, value);
}

test('over HTTPS the page opens, jogs and teaches, trusted by its fingerprint', { timeout: 120000 },
  async () => {
    const state = fs.mkdtempSync(path.join(os.tmpdir(), 'tarsen-panel-state-'));
    const args = ['--sim', '--tls-self-signed', '--state-dir', state];
    let panel = await startPanel(args);
    let browsers = [];
    try {
      const file = path.join(state, 'tls-certificate.pem');
      assert.ok(panel.note.includes(file), panel.note);
      assert.equal(fs.statSync(state).mode & 0o777, 0o700);
      assert.equal(fs.statSync(file).mode & 0o777, 0o600);
      const certificate = new crypto.X509Certificate(fs.readFileSync(file));
      assert.equal(panel.fingerprint, certificate.fingerprint256, 'the fingerprint printed is the file\'s');

      // A browser told nothing of the certificate gets no page.
      const untrusting = await launchChromium();
      browsers.push(untrusting);
      const refused = await untrusting.browser.newPage();
      await assert.rejects(refused.goto(panel.url), /ERR_CERT/);
      await untrusting.close();
      browsers = [];

      const trusting = await launchChromium({ trustSpki: spkiOf(certificate) });
      browsers.push(trusting);
      const page = await trusting.browser.newPage();
      const failures = [];
      page.on('pageerror', (err) => failures.push(err.message));
      page.on('console', (msg) => { if (msg.type() === 'error') failures.push(msg.text()); });
      const answer = await page.goto(panel.url);
      assert.equal(answer.status(), 200);
      assert.equal(answer.securityDetails()?.protocol(), 'TLS 1.3');
      await page.waitForFunction(() => document.getElementById('connection').textContent === 'live',
        { timeout: 10000 });

      await page.click('#open');
      await page.waitForFunction(() => document.getElementById('link-state').textContent === 'open',
        { timeout: 10000 });
      await page.waitForSelector('#right:not([disabled])', { timeout: 10000 });
      await page.click('#target', { clickCount: 3 });
      await page.keyboard.type('12.5');
      await page.click('#right');
      await waitAtRest(page, 'x', '12.5');
      await page.waitForSelector('#pin1:not([disabled])', { timeout: 10000 });
      await page.click('#pin1');
      await page.waitForFunction(
        () => document.getElementById('pin1-marker').getAttribute('data-x') === '12.5',
        { timeout: 10000 });
      assert.deepEqual(failures, [], 'no script error on the page, no resource missing');

      // A restart keeps the certificate: the browser, told once, trusts the new panel's page (at
      // its new address: the token is new at each start).
      assert.equal(await stopPanel(panel), 0);
      panel = await startPanel([...args, '--listen', `127.0.0.1:${panel.port}`]);
      assert.equal(panel.fingerprint, certificate.fingerprint256, 'the same certificate');
      assert.ok(!panel.note.includes('new'), panel.note);
      await page.goto(panel.url);
      await page.waitForFunction(() => document.getElementById('connection').textContent === 'live',
        { timeout: 10000 });
      await page.waitForFunction(() => document.getElementById('link-state').textContent === 'closed',
        { timeout: 10000 });  // the new panel's link

      // A tab without the token is told of the address the panel printed, https:// as served.
      const bare = await trusting.browser.newPage();
      await bare.goto(`${new URL(panel.url).origin}/`);
      await bare.waitForSelector('#no-token:not([hidden])', { timeout: 10000 });
      assert.ok((await bare.$eval('#no-token', (e) => e.textContent)).includes('panel at https://…'));
      await bare.close();
    } finally {
      for (const b of browsers) await b.close();
      if (panel.child.exitCode === null) await stopPanel(panel);
      fs.rmSync(state, { recursive: true, force: true });
    }
  });
