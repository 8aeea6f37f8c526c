// The figures of docs/panel.md: `tarsen panel --sim` under one attack at a time, with its memory
// (VmRSS) before and after and the time an operator's command takes to be answered meanwhile.
// Not a test (it takes a minute and its figures depend on the machine); run it by hand:
//   node tests/panel/attack-figures.mjs            (Linux: it reads /proc/PID/status)
// TARSEN_BINARY sets the tarsen command (default build/dev/app/tarsen).
import { spawn } from 'node:child_process';
import crypto from 'node:crypto';
import { once } from 'node:events';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const tarsen = process.env.TARSEN_BINARY ?? path.join(root, 'build/dev/app/tarsen');
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function startPanel() {
  const child = spawn(tarsen, ['panel', '--sim'], { stdio: ['ignore', 'pipe', 'inherit'] });
  const [first] = await once(readline.createInterface({ input: child.stdout }), 'line');
  const [, port, token] = /:(\d+)\/\?token=([0-9a-f]+)$/.exec(first);
  return { child, port: Number(port), token };
}

const rssMiB = (pid) => {
  const line = fs.readFileSync(`/proc/${pid}/status`, 'utf8').split('\n')
    .find((l) => l.startsWith('VmRSS:'));
  return Number(line.split(/\s+/)[1]) / 1024;
};

function wsFrame(text) {
  const payload = Buffer.from(text);
  const mask = crypto.randomBytes(4);
  const masked = Buffer.from(payload.map((b, i) => b ^ mask[i % 4]));
  return Buffer.concat([Buffer.from([0x81, 0x80 | payload.length]), mask, masked]);
}

// The operator: a WebSocket with the token that sends one command and waits for its reply.
async function commandTime(panel) {
  const start = Date.now();
  const socket = net.connect(panel.port, '127.0.0.1');
  socket.on('error', () => {});
  await once(socket, 'connect');
  socket.write(`GET /ws HTTP/1.1\r\nHost: 127.0.0.1:${panel.port}\r\nUpgrade: websocket\r\n` +
    'Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n' +
    'Sec-WebSocket-Version: 13\r\n\r\n');
  let seen = '';
  const upgraded = await Promise.race([once(socket, 'data').then(() => true, () => false),
    sleep(20000).then(() => false)]);
  if (!upgraded) { socket.destroy(); return 'refused'; }
  socket.write(wsFrame(JSON.stringify({ token: panel.token })));
  socket.write(wsFrame(JSON.stringify({ command: 'close', id: 1 })));
  const answered = await new Promise((resolve) => {
    const timer = setTimeout(() => resolve(false), 20000);
    socket.on('data', (d) => {
      seen += d.toString('latin1');
      if (seen.includes('"event":"reply"')) { clearTimeout(timer); resolve(true); }
    });
  });
  socket.destroy();
  return answered ? `${Date.now() - start} ms` : 'no answer in 20 s';
}

function connectMany(port, count) {
  const sockets = [];
  for (let i = 0; i < count; ++i) {
    const s = net.connect(port, '127.0.0.1');
    s.on('error', () => {});
    sockets.push(s);
  }
  return sockets;
}

// Writes `chunk` as fast as the panel takes it until it closes or `ms` pass; the bytes it took.
async function flood(port, head, chunk, ms) {
  const socket = net.connect(port, '127.0.0.1');
  let written = 0;
  let closed = false;
  socket.on('error', () => { closed = true; });
  socket.on('close', () => { closed = true; });
  await once(socket, 'connect');
  socket.write(head);
  const end = Date.now() + ms;
  while (!closed && Date.now() < end) {
    if (!socket.write(chunk)) await Promise.race([once(socket, 'drain'), sleep(100)]).catch(() => {});
    written += chunk.length;
  }
  socket.destroy();
  return { written, closed };
}

const attacks = [
  ['one connection sending header lines without end', async (panel) => {
    const r = await flood(panel.port, 'GET / HTTP/1.1\r\n', Buffer.from('X-A: b\r\n'.repeat(512)), 10000);
    return `cut off after ${(r.written / 1024).toFixed(0)} KiB written (${r.closed ? 'closed' : 'open'})`;
  }],
  ['a chunked body without end', async (panel) => {
    const chunk = Buffer.from(`1000\r\n${'x'.repeat(4096)}\r\n`);
    const r = await flood(panel.port, `POST / HTTP/1.1\r\nHost: 127.0.0.1:${panel.port}\r\n` +
      'Transfer-Encoding: chunked\r\n\r\n', chunk, 10000);
    return `cut off after ${(r.written / 1024).toFixed(0)} KiB written (${r.closed ? 'closed' : 'open'})`;
  }],
  ['24 connections sending one header byte every 4 s', async (panel) => {
    const sockets = connectMany(panel.port, 24);
    const timer = setInterval(() => sockets.forEach((s) => s.write('X')), 4000);
    await sleep(1000);
    const time = await commandTime(panel);
    await sleep(7000);
    clearInterval(timer);
    const open = sockets.filter((s) => !s.destroyed && s.readyState === 'open').length;
    sockets.forEach((s) => s.destroy());
    return `command answered in ${time}; ${open} of 24 still open after 8 s`;
  }],
  ['1000 silent connections', async (panel) => {
    const sockets = connectMany(panel.port, 1000);
    await sleep(1000);
    const time = await commandTime(panel);
    sockets.forEach((s) => s.destroy());
    return `command answered in ${time}`;
  }],
  ['2000 WebSockets without the token', async (panel) => {
    const sockets = connectMany(panel.port, 2000);
    sockets.forEach((s) => s.on('connect', () => s.write(
      `GET /ws HTTP/1.1\r\nHost: 127.0.0.1:${panel.port}\r\nUpgrade: websocket\r\n` +
      'Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n' +
      'Sec-WebSocket-Version: 13\r\n\r\n')));
    await sleep(1500);
    const time = await commandTime(panel);
    sockets.forEach((s) => s.destroy());
    return `command answered in ${time}`;
  }],
  ['300 pages with the token that never read', async (panel) => {
    const sockets = connectMany(panel.port, 300);
    sockets.forEach((s) => s.on('connect', () => {
      s.write(`GET /ws HTTP/1.1\r\nHost: 127.0.0.1:${panel.port}\r\nUpgrade: websocket\r\n` +
        'Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n' +
        'Sec-WebSocket-Version: 13\r\n\r\n');
      s.once('data', () => {
        s.write(wsFrame(JSON.stringify({ token: panel.token })));
        s.pause();
      });
    }));
    await sleep(3000);
    const early = await commandTime(panel);
    await sleep(30000);
    const late = await commandTime(panel);
    sockets.forEach((s) => s.destroy());
    return `a command after 3 s: ${early}; after 33 s: ${late}`;
  }],
];

for (const [name, attack] of attacks) {
  const panel = await startPanel();
  await sleep(500);
  const before = rssMiB(panel.child.pid);
  const result = await attack(panel);
  const peak = rssMiB(panel.child.pid);
  await sleep(1000);
  const after = rssMiB(panel.child.pid);
  console.log(`${name}: ${result}; RSS ${before.toFixed(1)} MiB before, ` +
    `${peak.toFixed(1)} at the end of it, ${after.toFixed(1)} a second later`);
  panel.child.kill('SIGTERM');
  await once(panel.child, 'exit');
}
