// The figures of docs/panel-figures.md, which this script writes (and nothing else does):
// `tarsen panel --sim` under one attack at a time while the
// operator, in headless Chromium, opens the page, clicks Open, sets a target, jogs, and waits
// for the readout to reach it. Beside how long that took: the panel's memory (VmRSS) before and
// at its peak, and for the floods how much the panel took before it cut the connection off.
// Every attack runs against the panel over plain HTTP, then over HTTPS (its self-signed
// certificate, which the operator's Chromium trusts by its key's fingerprint and the attackers do
// not check), with two attacks of TLS's own beside them: handshakes that never end, and garbage
// in place of a ClientHello.
// Not a test (it takes a few minutes and its figures depend on the machine); run it by hand:
//   node tests/panel/attack-figures.mjs            (Linux: it reads /proc/PID/status)
// TARSEN_BINARY sets the tarsen command (default build/dev/app/tarsen); CHROMIUM the browser
// (default: chromium on the PATH); PANEL_FIGURES the page it writes (default
// docs/panel-figures.md).
import { execFileSync, spawn } from 'node:child_process';
import crypto from 'node:crypto';
import { once } from 'node:events';
import fs from 'node:fs';
import net from 'node:net';
import tls from 'node:tls';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';
import { launchChromium } from './chromium.mjs';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const tarsen = process.env.TARSEN_BINARY ?? path.join(root, 'build/dev/app/tarsen');
const figures = process.env.PANEL_FIGURES ?? path.join(root, 'docs/panel-figures.md');
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const OPERATOR_LIMIT_MS = 60000;

// How the attackers reach the panel: plain TCP, or TLS without checking the certificate.
const PLAIN = {
  name: 'HTTP', args: [], event: 'connect',
  connect: (port) => net.connect(port, '127.0.0.1'),
};
const stateDir = fs.mkdtempSync(path.join(os.tmpdir(), 'tarsen-attack-state-'));
const TLS = {
  name: 'HTTPS', args: ['--tls-self-signed', '--state-dir', stateDir], event: 'secureConnect',
  connect: (port) => tls.connect({ port, host: '127.0.0.1', rejectUnauthorized: false }),
};

async function startPanel(transport) {
  const child = spawn(tarsen, ['panel', '--sim', ...transport.args],
    { stdio: ['ignore', 'pipe', 'inherit'] });
  const [first] = await once(readline.createInterface({ input: child.stdout }), 'line');
  const [url, port] = /(https?:\/\/127\.0\.0\.1:(\d+)\/\?token=[0-9a-f]+)$/.exec(first).slice(1);
  return { child, url, port: Number(port), token: new URL(url).searchParams.get('token'), transport };
}

// The base64 SHA-256 of the public key of the panel's self-signed certificate.
function spkiOfPanel() {
  const certificate = new crypto.X509Certificate(
    fs.readFileSync(path.join(stateDir, 'tls-certificate.pem')));
  const der = certificate.publicKey.export({ type: 'spki', format: 'der' });
  return crypto.createHash('sha256').update(der).digest('base64');
}

const rssMiB = (pid) => {
  const line = fs.readFileSync(`/proc/${pid}/status`, 'utf8').split('\n')
    .find((l) => l.startsWith('VmRSS:'));
  return Number(line.split(/\s+/)[1]) / 1024;
};

// Samples the panel's RSS every 50 ms until stopped; the highest value seen.
function watchPeak(pid) {
  let peak = rssMiB(pid);
  const timer = setInterval(() => { try { peak = Math.max(peak, rssMiB(pid)); } catch {} }, 50);
  return () => { clearInterval(timer); return Math.max(peak, rssMiB(pid)); };
}

// The operator: a new tab on the printed address, Open, a target of 12.5, Right, and the
// readout at 12.5 at rest. A page the panel turns away (all places taken) is loaded again from
// the printed address, as a person would. The time from the first load to the readout.
async function operate(browser, panel) {
  const start = Date.now();
  const left = () => Math.max(1, OPERATOR_LIMIT_MS - (Date.now() - start));
  const page = await browser.newPage();
  let step = 'load the page';
  let loads = 0;
  let lastRefusal = '';
  try {
    for (;;) {
      step = 'load the page';
      ++loads;
      const loaded = await page.goto(panel.url, { timeout: left() }).then(() => true, (err) => {
        if (left() <= 1) throw err;
        lastRefusal = err.message.split(/\s+at\s+http/)[0];  // the address holds the token
        return false;
      });
      step = 'reach the panel (live)';
      const outcome = loaded && await page.waitForFunction(() => {
        if (document.getElementById('connection').textContent === 'live') return 'live';
        return document.getElementById('no-token').hidden ? false : 'turned away';
      }, { timeout: left(), polling: 50 }).then((h) => h.jsonValue());
      if (outcome === 'live') break;
      if (outcome) lastRefusal = 'turned away';
      await sleep(1000);
    }
    step = 'see the link closed';
    await page.waitForFunction(
      () => document.getElementById('link-state').textContent === 'closed', { timeout: left() });
    step = 'open the link';
    await page.click('#open');
    await page.waitForFunction(
      () => document.getElementById('link-state').textContent === 'open', { timeout: left() });
    step = 'see a live reading (the jog buttons enabled)';
    await page.waitForSelector('#right:not([disabled])', { timeout: left() });
    step = 'jog Right to 12.5';
    await page.click('#target', { clickCount: 3 });
    await page.keyboard.type('12.5');
    await page.click('#right');
    await page.waitForFunction(() => document.getElementById('x-readout').textContent === '12.5' &&
      document.getElementById('motion').textContent === 'at rest', { timeout: left() });
    const ms = Date.now() - start;
    return { ok: true, text: `done in ${(ms / 1000).toFixed(2)} s` +
      (loads > 1 ? ` (${loads} loads; before: ${lastRefusal})` : '') };
  } catch (err) {
    const seconds = ((Date.now() - start) / 1000).toFixed(1);
    return { ok: false, text: `FAILED at "${step}" after ${seconds} s` +
      ` (${loads} loads; ${lastRefusal || err.message.split(/\s+at\s+http/)[0]})` };
  } finally {
    await page.close().catch(() => {});
  }
}

function wsFrame(text) {
  const payload = Buffer.from(text);
  const mask = crypto.randomBytes(4);
  const masked = Buffer.from(payload.map((b, i) => b ^ mask[i % 4]));
  const head = payload.length < 126
    ? Buffer.from([0x81, 0x80 | payload.length])
    : Buffer.from([0x81, 0x80 | 126, payload.length >> 8, payload.length & 0xff]);
  return Buffer.concat([head, mask, masked]);
}

function connectMany(panel, count, connect = panel.transport.connect) {
  const sockets = [];
  for (let i = 0; i < count; ++i) {
    const s = connect(panel.port);
    s.on('error', () => {});
    sockets.push(s);
  }
  return sockets;
}

// A WebSocket with the token that reads (and drops) all it gets: a page of the panel's own.
async function pageSocket(panel) {
  const socket = panel.transport.connect(panel.port);
  socket.on('error', () => {});
  await once(socket, panel.transport.event);
  socket.write(HANDSHAKE(panel.port));
  await once(socket, 'data');
  socket.write(wsFrame(JSON.stringify({ token: panel.token })));
  return socket;
}

const HANDSHAKE = (port) => `GET /ws HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\n` +
  'Upgrade: websocket\r\n' +
  'Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n' +
  'Sec-WebSocket-Version: 13\r\n\r\n';

// Writes `chunk` as fast as the panel takes it until it closes or `ms` pass; the bytes handed to
// the kernel (not those still queued in this process), so the kernel's buffers of both ends are in.
async function flood(transport, port, head, chunk, ms) {
  const socket = transport.connect(port);
  socket.setMaxListeners(0);  // each wait for a drain below adds its own, for a moment
  let written = 0;
  let closed = false;
  socket.on('error', () => { closed = true; });
  socket.on('close', () => { closed = true; });
  await Promise.race([once(socket, transport.event), once(socket, 'close')]).catch(() => {});
  socket.write(head);
  const end = Date.now() + ms;
  while (!closed && Date.now() < end) {
    const queued = socket.write(chunk, (err) => { if (!err) written += chunk.length; });
    if (!queued) {
      await Promise.race([once(socket, 'drain'), once(socket, 'close'),
        sleep(Math.max(0, end - Date.now()))]).catch(() => {});
    }
  }
  socket.destroy();
  return { written, closed };
}

// Floods one connection after another, each for at most `ms`, until `done` says stop: the median
// and the most one connection got in before the panel closed it, and whether every one was closed.
async function floodUntil(done, transport, port, head, chunk, ms) {
  const taken = [];
  let allClosed = true;
  while (!done() || taken.length === 0) {
    const r = await flood(transport, port, head, chunk, ms);
    taken.push(r.written);
    allClosed &&= r.closed;
  }
  taken.sort((a, b) => a - b);
  const kib = (bytes) => (bytes / 1024).toFixed(0);
  return `${taken.length} connections, ${allClosed ? 'each closed' : 'NOT all closed'}: ` +
    `${kib(taken[taken.length >> 1])} KiB taken in the median, at most ${kib(taken.at(-1))} KiB`;
}

// The operator works while `flood` connections follow one another; the cut-off of each.
async function operateUnderFlood(panel, browser, head, chunk, transport = panel.transport) {
  let finished = false;
  const flooding = floodUntil(() => finished, transport, panel.port, head, chunk, 10000);
  await sleep(200);
  const operator = await operate(browser, panel);
  finished = true;
  return { operator, cut: await flooding };
}

// Each attack runs while the operator works; it resolves with the operator's outcome and, for
// the floods, the cut-off.
const attacks = [
  ['one connection after another sending header lines without end', (panel, browser) =>
    operateUnderFlood(panel, browser, 'GET / HTTP/1.1\r\n', Buffer.from('X-A: b\r\n'.repeat(512)))],
  ['one connection after another sending a chunked body without end', (panel, browser) =>
    operateUnderFlood(panel, browser, `POST / HTTP/1.1\r\nHost: 127.0.0.1:${panel.port}\r\n` +
      'Transfer-Encoding: chunked\r\n\r\n', Buffer.from(`1000\r\n${'x'.repeat(4096)}\r\n`))],
  ['24 connections sending one header byte every 4 s', async (panel, browser) => {
    const sockets = connectMany(panel, 24);
    const timer = setInterval(() => sockets.forEach((s) => s.write('X')), 4000);
    await sleep(1000);
    const operator = await operate(browser, panel);
    await sleep(7000);
    clearInterval(timer);
    const open = sockets.filter((s) => !s.destroyed && s.readyState === 'open').length;
    sockets.forEach((s) => s.destroy());
    return { operator, cut: `${open} of 24 still open after 8 s or more` };
  }],
  ['1000 silent connections', async (panel, browser) => {
    const sockets = connectMany(panel, 1000);
    await sleep(1000);
    const operator = await operate(browser, panel);
    sockets.forEach((s) => s.destroy());
    return { operator };
  }],
  ['2000 WebSocket handshakes without the token', async (panel, browser) => {
    const sockets = connectMany(panel, 2000);
    sockets.forEach((s) => s.on(panel.transport.event, () => s.write(HANDSHAKE(panel.port))));
    await sleep(1500);
    const operator = await operate(browser, panel);
    sockets.forEach((s) => s.destroy());
    return { operator };
  }],
  ['a page with the token sending 1000 unknown commands with 4000-character names first',
    async (panel, browser) => {
      const socket = await pageSocket(panel);
      for (let i = 0; i < 1000; ++i) socket.write(wsFrame(JSON.stringify({ command: 'n'.repeat(4000), id: i })));
      await sleep(1000);
      const operator = await operate(browser, panel);
      socket.destroy();
      return { operator };
    }],
  ['a page with the token sending 500 refused commands a second', async (panel, browser) => {
    const socket = await pageSocket(panel);
    const timer = setInterval(() => {
      for (let i = 0; i < 5; ++i) socket.write(wsFrame(JSON.stringify({ command: 'right' })));
    }, 10);
    await sleep(1000);
    const operator = await operate(browser, panel);
    clearInterval(timer);
    socket.destroy();
    return { operator };
  }],
  ['300 WebSockets with the token that never read', async (panel, browser) => {
    const sockets = connectMany(panel, 300);
    sockets.forEach((s) => s.on(panel.transport.event, () => {
      s.write(HANDSHAKE(panel.port));
      s.once('data', () => {
        s.write(wsFrame(JSON.stringify({ token: panel.token })));
        s.pause();
      });
    }));
    await sleep(3000);
    const operator = await operate(browser, panel);
    sockets.forEach((s) => s.destroy());
    return { operator };
  }],
];

// A ClientHello's record header that promises 512 bytes, and the first bytes of the hello: a
// handshake that never ends.
const HALF_HELLO = Buffer.from([0x16, 0x03, 0x01, 0x02, 0x00, 0x01, 0x00, 0x01, 0xfc, 0x03, 0x03]);
const PLAIN_TCP = { event: 'connect', connect: PLAIN.connect };
const tlsAttacks = [
  ['1000 TLS handshakes that never end', async (panel, browser) => {
    const sockets = connectMany(panel, 1000, PLAIN.connect);
    sockets.forEach((s) => s.on('connect', () => s.write(HALF_HELLO)));
    await sleep(1000);
    const operator = await operate(browser, panel);
    sockets.forEach((s) => s.destroy());
    return { operator };
  }],
  ['one connection after another sending garbage in place of a ClientHello', (panel, browser) =>
    operateUnderFlood(panel, browser, Buffer.alloc(0), crypto.randomBytes(16384), PLAIN_TCP)],
];

const load = os.loadavg().map((l) => l.toFixed(2)).join(' ');
// Each attack against a panel of its own over `transport`; one row each.
async function attackAll(transport, list, browser) {
  const rows = [];
  for (const [name, attack] of list) {
    const panel = await startPanel(transport);
    await sleep(500);
    const before = rssMiB(panel.child.pid);
    const stopWatching = watchPeak(panel.child.pid);
    const { operator, cut = '—' } = await attack(panel, browser);
    const peak = stopWatching();
    rows.push([transport.name, name, operator.text, cut,
      `${before.toFixed(1)} → ${peak.toFixed(1)} MiB (+${(peak - before).toFixed(1)})`]);
    console.error(`${rows.at(-1).join('; ')}`);
    panel.child.kill('SIGTERM');
    await once(panel.child, 'exit');
  }
  return rows;
}

const rows = [];
try {
  const plain = await launchChromium();
  try {
    rows.push(...await attackAll(PLAIN, attacks, plain.browser));
  } finally {
    await plain.close();
  }
  const first = await startPanel(TLS);  // makes the certificate that the browser trusts
  first.child.kill('SIGTERM');
  await once(first.child, 'exit');
  const secure = await launchChromium({ trustSpki: spkiOfPanel() });
  try {
    rows.push(...await attackAll(TLS, [...attacks, ...tlsAttacks], secure.browser));
  } finally {
    await secure.close();
  }
} finally {
  fs.rmSync(stateDir, { recursive: true, force: true });
}

// The commit the figures belong to, and whether the tree had changes beside this page.
function commitOf() {
  const git = (...args) => execFileSync('git', args, { cwd: root, encoding: 'utf8' }).trim();
  try {
    const commit = git('rev-parse', '--short', 'HEAD');
    const changed = git('status', '--porcelain', '--', '.', `:!${path.relative(root, figures)}`);
    return changed ? `${commit} with uncommitted changes` : commit;
  } catch {
    return 'unknown';
  }
}

const table = [
  '| over | attack | operator in Chromium: open, jog to 12.5, readout at 12.5 | flood cut off | RSS before → peak |',
  '|---|---|---|---|---|',
  ...rows.map((row) => `| ${row.join(' | ')} |`),
];
const page = [
  '# Panel figures',
  '',
  'Written by `tests/panel/attack-figures.mjs` and never edited by hand: run',
  '`TARSEN_BINARY=build/demo/app/tarsen node tests/panel/attack-figures.mjs` to write it anew on',
  'your machine. What the rows mean, and the limits behind them, is in [panel.md](panel.md#limits).',
  '',
  `- commit: ${commitOf()}`,
  `- date: ${new Date().toISOString().slice(0, 16)}Z`,
  `- cores: ${os.cpus().length} (${os.cpus()[0]?.model.trim() ?? 'unknown'})`,
  `- binary: \`${path.relative(root, tarsen) || tarsen}\``,
  `- load average at the start (1, 5, 15 min): ${load}`,
  '- run: `tarsen panel --sim` (over HTTPS with `--tls-self-signed`; the attackers over TLS do not',
  '  check the certificate, the operator\'s Chromium trusts it by its key\'s fingerprint),',
  '  one attack at a time, each against a panel of its own; the operator',
  '  is a headless Chromium tab that opens the printed address, clicks Open, waits for the `open`',
  '  badge and a live reading, sets the target to 12.5, clicks Right and waits until the readout',
  '  shows X at 12.5 at rest; RSS "peak" is the highest VmRSS sampled every 50 ms during the attack',
  '',
  ...table,
  '',
];
fs.writeFileSync(figures, page.join('\n'));
console.log(page.join('\n'));
