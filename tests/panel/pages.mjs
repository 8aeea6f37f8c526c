// What the browser tests of the operator panel share: the `tarsen panel` and `tarsen sim`
// processes, a browser, a page's waits, and a plain WebSocket client.
// Settings (environment): TARSEN_BINARY, the tarsen command (default build/dev/app/tarsen);
// CHROMIUM, the browser (default: chromium on the PATH); PANEL_SCREENSHOT, where the screenshot
// goes (default build/dev/panel.png).
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import crypto from 'node:crypto';
import { once } from 'node:events';
import http from 'node:http';
import net from 'node:net';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';
import { launchChromium } from './chromium.mjs';

export const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
export const tarsen = process.env.TARSEN_BINARY ?? path.join(root, 'build/dev/app/tarsen');
export const screenshot = process.env.PANEL_SCREENSHOT ?? path.join(root, 'build/dev/panel.png');

export const OPEN_TEXTS = [
  'Open the communication port for the SPS (Runtime system 1).',
  'Create handles to PLC variables.',
  ...['gbMoveY_BW', 'gbMoveX_BW', 'gbMoveX_FW', 'gbSavePosAsPin1', 'gbSavePosAsOpposite',
      'grPosPin1X', 'grPosPin1Y', 'grPosOpoPin1X', 'grPosOpoPin1Y', 'grTargetPosition']
    .map((name) => `Create handles to PLC variables: \nGVL_VISU.${name}`),
];

// Starts `tarsen panel ARGS` and resolves with the address of its first line.
export async function startPanel(args = ['--sim']) {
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
export async function startSim(args) {
  const child = spawn(tarsen, ['sim', '--listen', '127.0.0.1:0', ...args],
    { stdio: ['ignore', 'pipe', 'inherit'] });
  const [first] = await once(readline.createInterface({ input: child.stdout }), 'line');
  const match = /^listening on (127\.0\.0\.1:\d+)$/.exec(first);
  assert.ok(match, `first line: ${first}`);
  return { child, router: match[1] };
}

// A page of a panel that drives `tarsen sim` with `simArgs` through its router, live, for
// `body`; everything is ended after it, however it ends.
export async function withPageOnSim(simArgs, body) {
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
export async function stopPanel(panel, signal = 'SIGTERM') {
  const start = Date.now();
  const exited = once(panel.child, 'exit');
  panel.child.kill(signal);
  const [code] = await exited;
  return { code, ms: Date.now() - start };
}

// A minimal WebSocket client on a plain socket: enough to hand the panel a token and commands.
export function wsFrame(text) {
  const payload = Buffer.from(text);
  const mask = crypto.randomBytes(4);
  const head = payload.length < 126
    ? Buffer.from([0x81, 0x80 | payload.length])
    : Buffer.from([0x81, 0x80 | 126, payload.length >> 8, payload.length & 0xff]);
  const masked = Buffer.from(payload.map((b, i) => b ^ mask[i % 4]));
  return Buffer.concat([head, mask, masked]);
}

export async function openSocket(port, token) {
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
export async function startForeignSite(panelOrigin) {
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

export const text = (page, selector) => page.$eval(selector, (e) => e.textContent);
export const attribute = (page, selector, name) =>
  page.$eval(selector, (e, n) => e.getAttribute(n), name);
export const logTexts = (page, kind) =>
  page.$$eval(`#log .entry[data-kind="${kind}"]`, (entries) => entries.map((e) => e.textContent));

export async function setTarget(page, value) {
  await page.click('#target', { clickCount: 3 });
  await page.keyboard.type(value);
}

// An Open takes about 2 s of pauses, and may wait for room in the link's connection budget
// (4 connections in any 5 s) on a busy machine: 20 s.
export async function waitForState(page, state) {
  await page.waitForFunction(
    (s) => document.getElementById('link-state').textContent === s, { timeout: 20000 }, state);
}

// Open, and a live reading of the position (a jog needs one): the jog buttons are enabled.
export async function waitOpen(page) {
  await waitForState(page, 'open');
  await page.waitForSelector('#right:not([disabled])', { timeout: 10000 });
}

export async function waitLive(page) {
  await page.waitForFunction(() => document.getElementById('connection').textContent === 'live',
    { timeout: 10000 });
}

export async function waitAtRest(page, axis, value) {
  await page.waitForFunction(
    (a, v) => document.getElementById(`${a}-readout`).textContent === v &&
              document.getElementById('motion').textContent === 'at rest',
    { timeout: 10000 }, axis, value);
}
