// The operator panel's page: follows the server's events and posts the operator's commands.
// Every text from the server is put on the page with textContent, never as markup.
'use strict';

const SVG = 'http://www.w3.org/2000/svg';
const $ = (id) => document.getElementById(id);

const view = {
  travel: { min: 0, max: 100 },
  link: 'closed',
  running: null,
  moving: false,
  positionKnown: false,
};

// ---- the drawing --------------------------------------------------------------------------

// Stage coordinates in the SVG: x as it is, y upward (Up moves +Y).
const svgX = (x) => x;
const svgY = (y) => view.travel.min + view.travel.max - y;

function drawArea() {
  const { min, max } = view.travel;
  const span = max - min;
  const stage = $('stage');
  stage.setAttribute('viewBox', `${min} ${min} ${span} ${span}`);
  const grid = $('grid');
  grid.replaceChildren();
  const step = niceStep(span / 10);
  for (let v = Math.ceil(min / step) * step; v <= max + 1e-9; v += step) {
    grid.append(gridLine(v, min, v, max), gridLine(min, v, max, v));
  }
  for (const [x1, y1, x2, y2] of [[min, min, max, min], [max, min, max, max],
                                  [max, max, min, max], [min, max, min, min]]) {
    grid.append(gridLine(x1, y1, x2, y2, 'edge'));
  }
  $('stage-position').setAttribute('r', String(span / 60));
  placeTarget();
}

function niceStep(raw) {
  const power = 10 ** Math.floor(Math.log10(raw));
  for (const m of [1, 2, 5, 10]) if (m * power >= raw) return m * power;
  return 10 * power;
}

function gridLine(x1, y1, x2, y2, cls) {
  const line = document.createElementNS(SVG, 'line');
  line.setAttribute('x1', String(x1));
  line.setAttribute('y1', String(y1));
  line.setAttribute('x2', String(x2));
  line.setAttribute('y2', String(y2));
  if (cls) line.setAttribute('class', cls);
  return line;
}

function placeTarget() {
  const { min, max } = view.travel;
  const value = parseTarget();
  for (const id of ['target-x', 'target-y']) {
    $(id).setAttribute('visibility', value === null ? 'hidden' : 'visible');
  }
  if (value === null) return;
  const tx = $('target-x');
  tx.setAttribute('x1', String(svgX(value)));
  tx.setAttribute('x2', String(svgX(value)));
  tx.setAttribute('y1', String(min));
  tx.setAttribute('y2', String(max));
  const ty = $('target-y');
  ty.setAttribute('y1', String(svgY(value)));
  ty.setAttribute('y2', String(svgY(value)));
  ty.setAttribute('x1', String(min));
  ty.setAttribute('x2', String(max));
}

function placeTaught(name, point) {
  const marker = $(`${name}-marker`);
  const text = $(`${name}-text`);
  if (!point) {
    marker.setAttribute('visibility', 'hidden');
    marker.removeAttribute('data-x');
    marker.removeAttribute('data-y');
    text.textContent = 'not taught';
    return;
  }
  const size = (view.travel.max - view.travel.min) / 25;
  marker.setAttribute('x', String(svgX(point.x) - size / 2));
  marker.setAttribute('y', String(svgY(point.y) - size / 2));
  marker.setAttribute('width', String(size));
  marker.setAttribute('height', String(size));
  marker.setAttribute('data-x', String(point.x));
  marker.setAttribute('data-y', String(point.y));
  marker.setAttribute('visibility', 'visible');
  text.textContent = `X: ${formatNumber(point.x)}  Y: ${formatNumber(point.y)}`;
}

// As the link's texts print a REAL: at most 7 significant digits, no trailing zeros.
function formatNumber(value) {
  return String(Number(Math.fround(value).toPrecision(7)));
}

// ---- the events ---------------------------------------------------------------------------

function onHello(data) {
  view.travel = data.travel;
  $('log').replaceChildren();  // the history follows
  drawArea();
}

function onState(data) {
  view.link = data.link;
  view.running = data.running;
  const badge = $('link-state');
  badge.textContent = data.link;
  badge.dataset.state = data.link;
  $('running').textContent = data.running ? `running: ${data.running}` : '';
  updateButtons();
}

function onText(data) {
  const log = $('log');
  const atBottom = log.scrollHeight - log.scrollTop - log.clientHeight < 40;
  const entry = document.createElement('div');
  entry.className = `entry ${data.kind}`;
  entry.dataset.kind = data.kind;
  entry.textContent = data.text;  // as it stands, line feeds kept by the style
  log.append(entry);
  if (atBottom) log.scrollTop = log.scrollHeight;
}

function onPosition(data) {
  const marker = $('stage-position');
  view.positionKnown = data.ok;
  view.moving = data.ok && data.moving;
  if (data.ok) {
    $('x-readout').textContent = data.xText;
    $('y-readout').textContent = data.yText;
    marker.setAttribute('cx', String(svgX(data.x)));
    marker.setAttribute('cy', String(svgY(data.y)));
    marker.setAttribute('data-x', data.xText);
    marker.setAttribute('data-y', data.yText);
    marker.setAttribute('visibility', 'visible');
    $('motion').textContent = data.moving ? 'moving' : 'at rest';
  } else {
    $('x-readout').textContent = '–';
    $('y-readout').textContent = '–';
    marker.setAttribute('visibility', 'hidden');
    $('motion').textContent = `position ${data.error}`;
  }
  placeTaught('pin1', data.pin1);
  placeTaught('opposite', data.opposite);
  updateButtons();
}

function follow() {
  const events = new EventSource('/events');
  events.addEventListener('open', () => { $('connection').textContent = 'live'; });
  events.addEventListener('error', () => { $('connection').textContent = 'reconnecting…'; });
  const on = (name, handler) => events.addEventListener(name, (e) => handler(JSON.parse(e.data)));
  on('hello', onHello);
  on('state', onState);
  on('text', onText);
  on('position', onPosition);
}

// ---- the commands -------------------------------------------------------------------------

function parseTarget() {
  const text = $('target').value.trim().replace(',', '.');
  if (!/^[-+]?(\d+\.?\d*|\.\d+)([eE][-+]?\d+)?$/.test(text)) return null;
  const value = Number(text);
  return Number.isFinite(value) ? value : null;
}

async function send(command) {
  const body = { command };
  if (['up', 'down', 'left', 'right'].includes(command)) {
    const target = parseTarget();
    if (target === null) {
      onText({ kind: 'refused', text: 'The target needs a number.' });
      return;
    }
    body.target = target;
  }
  try {
    // The reply's reason reaches every page as a text event; nothing more to show here.
    await fetch('/api/command', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(body),
    });
  } catch (err) {
    onText({ kind: 'error', text: `The panel did not answer: ${err.message}` });
  }
}

function updateButtons() {
  const idle = !view.running;
  const open = view.link === 'open';
  $('open').disabled = !(idle && view.link === 'closed');
  $('close').disabled = !(idle && open);
  for (const id of ['up', 'down', 'left', 'right']) $(id).disabled = !(idle && open);
  // A moving stage saves another position than the one shown: teach at rest only.
  const canTeach = idle && open && view.positionKnown && !view.moving;
  for (const id of ['pin1', 'opposite']) $(id).disabled = !canTeach;
  $('hint').textContent = open && view.moving ? 'Teaching waits until the stage is at rest.' : '';
}

const KEYS = { ArrowUp: 'up', ArrowDown: 'down', ArrowLeft: 'left', ArrowRight: 'right' };

function onKey(event) {
  const command = KEYS[event.key];
  if (!command || event.repeat || event.altKey || event.ctrlKey || event.metaKey) return;
  if (event.target instanceof HTMLInputElement) return;  // arrows edit the target there
  event.preventDefault();
  const button = $(command);
  if (button.disabled) return;
  button.classList.add('pressed');
  setTimeout(() => button.classList.remove('pressed'), 150);
  send(command);
}

function start() {
  // The token now lives in the panel's cookie; keep it out of the address bar and history.
  if (location.search) history.replaceState(null, '', '/');
  for (const id of ['open', 'close', 'up', 'down', 'left', 'right', 'pin1', 'opposite']) {
    $(id).addEventListener('click', () => send(id));
  }
  $('target').addEventListener('input', placeTarget);
  document.addEventListener('keydown', onKey);
  drawArea();
  updateButtons();
  follow();
}

start();
