// The operator panel's page: one WebSocket to the panel carries its events here and the
// operator's commands back. Every text from the server is put on the page with textContent,
// never as markup.
'use strict';

const SVG = 'http://www.w3.org/2000/svg';
const $ = (id) => document.getElementById(id);
const TOKEN_KEY = 'tarsen-panel-token';
// At most this many grid lines each way, whatever the travel area.
const MAX_GRID_LINES = 40;
// The log keeps the newest texts only, so that each text costs the same on a page left open for
// days as on a new one.
const MAX_LOG_ENTRIES = 300;

const view = {
  travel: { min: 0, max: 100 },
  travelDrawable: true,
  link: 'closed',
  running: null,
  moving: false,
  positionKnown: false,
  positionLive: false,  // the reading is of the link's current generation, the link open
  staleFrom: null,  // a stale reading: when it was read, on this page's clock
  clockOffset: null,  // this page's clock less the panel's, from the `clock` of the join
  x: null,
  y: null,
  targetEdited: false,  // the operator typed in the Target box since the page loaded
  live: false,
  reasonFollows: false,  // the latest text was an error: a reason that comes next belongs to it
  headline: null,  // the loss's reason or the program's sentence while it holds the strip
  viewer: false,  // opened with the viewers' token: this page only looks
};

// ---- the drawing --------------------------------------------------------------------------

// Stage coordinates in the SVG: x as it is, y upward (Up moves +Y).
const svgX = (x) => x;
const svgY = (y) => view.travel.min + view.travel.max - y;

// A travel area that can be drawn: finite bounds, a span above zero that floating point tells
// apart from its bounds.
function drawable(travel) {
  const { min, max } = travel ?? {};
  if (!Number.isFinite(min) || !Number.isFinite(max) || !(max > min)) return false;
  const span = max - min;
  return span >= 1e-9 * Math.max(1, Math.abs(min), Math.abs(max)) * 1e3;
}

function drawArea() {
  const { min, max } = view.travel;
  const grid = $('grid');
  grid.replaceChildren();
  view.travelDrawable = drawable(view.travel);
  $('travel-note').textContent = view.travelDrawable
    ? '' : `The travel area ${min}…${max} is too small to draw.`;
  if (!view.travelDrawable) return;
  const span = max - min;
  $('stage').setAttribute('viewBox', `${min} ${min} ${span} ${span}`);
  const step = niceStep(span / 10);
  const first = Math.ceil(min / step);
  for (let i = 0; i <= MAX_GRID_LINES; ++i) {
    const v = (first + i) * step;
    if (v > max + step * 1e-6) break;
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
  const shown = value !== null && view.travelDrawable;
  for (const id of ['target-x', 'target-y']) {
    $(id).setAttribute('visibility', shown ? 'visible' : 'hidden');
  }
  updateJogNote();
  if (!shown) return;
  const edge = Math.min(max, Math.max(min, value));
  const tx = $('target-x');
  tx.setAttribute('x1', String(svgX(edge)));
  tx.setAttribute('x2', String(svgX(edge)));
  tx.setAttribute('y1', String(min));
  tx.setAttribute('y2', String(max));
  const ty = $('target-y');
  ty.setAttribute('y1', String(svgY(edge)));
  ty.setAttribute('y2', String(svgY(edge)));
  ty.setAttribute('x1', String(min));
  ty.setAttribute('x2', String(max));
}

function placeTaught(name, point, note) {
  const marker = $(`${name}-marker`);
  const text = $(`${name}-text`);
  if (!point || !view.travelDrawable) {
    marker.setAttribute('visibility', 'hidden');
    marker.removeAttribute('data-x');
    marker.removeAttribute('data-y');
    text.textContent = point ? `X: ${formatNumber(point.x)}  Y: ${formatNumber(point.y)}` : (note ?? 'not taught');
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
  pendingTexts.length = 0;
  $('log').replaceChildren();  // the history follows
  $('latest-error').replaceChildren();
  $('latest-error').classList.remove('past');
  view.headline = null;
  drawArea();
}

// Whose page this is: a viewer's shows no control (the panel refuses its commands all the same).
function onRole(data) {
  view.viewer = data.role === 'viewer';
  document.body.classList.toggle('viewer', view.viewer);
  $('role').hidden = !view.viewer;
  $('page-id').textContent = `This page: ${data.page} (${data.role}), as the panel's record names it.`;
  updateButtons();
}

// The last teach of each kind, with its time, as the panel recorded it.
function onTeaches(data) {
  for (const [name, title] of [['pin1', 'Pin 1'], ['opposite', 'Opposite']]) {
    const teach = data[name];
    const span = $(`${name}-taught`);
    if (!teach) {
      span.textContent = `${title} not taught yet`;
      span.removeAttribute('data-at');
      continue;
    }
    const at = new Date(teach.at);
    const when = Number.isNaN(at.getTime()) ? teach.at : at.toLocaleString();
    span.textContent = `${title} X: ${formatNumber(teach.x)}  Y: ${formatNumber(teach.y)} at ${when}`;
    span.dataset.at = teach.at;
  }
}

function seconds(ms) {
  return `${Math.max(0, Math.round(ms / 100) / 10)} s`;
}

function onState(data) {
  view.link = data.link;
  view.running = data.running;
  const badge = $('link-state');
  badge.textContent = data.link;
  badge.dataset.state = data.link;
  let detail = data.running ? `running: ${data.running}` : '';
  if (data.link === 'lost') {
    detail = data.reason ?? 'the link was lost';
    if (Number.isFinite(data.nextAttemptMs)) {
      detail += ` — attempt ${data.attempt ?? 1} in ${seconds(data.nextAttemptMs)}`;
    }
  }
  $('running').textContent = detail;
  showProgram(data.program ?? []);
  showHeadline(data);
  updateButtons();
}

// While the link is lost (or a recovery attempt runs) or its program does not fit, the strip
// shows why: the loss's reason (sent only then), else the program's first sentence. The Error
// texts of the link's Close and Open meanwhile follow from it and point away from the cause;
// they go to the log only. A refusal of a command is still shown.
function showHeadline(data) {
  const program = data.program ?? [];
  const headline = data.reason ?? (program.length > 0 ? program[0] : null);
  if (headline === view.headline) return;
  view.headline = headline;
  if (headline !== null) showLatestError(headline, 'error');
}

// What the program check found that does not fit, one sentence a variable; nothing when all fit.
function showProgram(sentences) {
  $('program').hidden = sentences.length === 0;
  $('program-list').replaceChildren(...sentences.map((sentence) => {
    const item = document.createElement('li');
    item.textContent = sentence;
    return item;
  }));
}

// Texts wait here for the next frame and are put in the log together: the log's layout is read
// once a frame, not once a text (a page that joins gets hundreds at once).
const pendingTexts = [];
let renderScheduled = false;

// Once the link is open, the latest error shown came before that: it is marked so.
const BEFORE = { opened: 'Before the link was opened', recovered: 'Before the recovery' };

function onText(data) {
  const held = data.kind === 'error' && view.headline !== null;
  if (data.kind === 'lost' && view.headline === null) {
    showLatestError(data.text, 'error');  // a page that joined after the loss: its reason
  } else if (['error', 'refused', 'warning'].includes(data.kind) && !held) {
    showLatestError(data.text, data.kind);
  } else if (data.kind === 'reason' && view.reasonFollows) {
    appendLatestReason(data.text);
  }
  if (data.kind !== 'reason') view.reasonFollows = data.kind === 'error' && !held;
  if (BEFORE[data.kind]) markLatestPast(BEFORE[data.kind]);
  pendingTexts.push(data);
  if (pendingTexts.length > MAX_LOG_ENTRIES) pendingTexts.shift();
  if (renderScheduled) return;
  renderScheduled = true;
  requestAnimationFrame(renderTexts);
  setTimeout(renderTexts, 250);  // a hidden tab gets no frames
}

function renderTexts() {
  if (!renderScheduled) return;
  renderScheduled = false;
  const log = $('log');
  const atBottom = log.scrollHeight - log.scrollTop - log.clientHeight < 40;
  log.append(...pendingTexts.splice(0).map((data) => {
    const entry = document.createElement('div');
    entry.className = `entry ${data.kind}`;
    entry.dataset.kind = data.kind;
    entry.textContent = data.text;  // as it stands, line feeds kept by the style
    return entry;
  }));
  while (log.childElementCount > MAX_LOG_ENTRIES) log.firstElementChild.remove();
  if (atBottom) log.scrollTop = log.scrollHeight;
}

// The answer to this page's own command: a refusal is told to this page only.
function onReply(data) {
  if (data.accepted === false) onText({ kind: 'refused', text: data.text ?? `Refused: ${data.reason}` });
}

// The newest error stays in sight at the top, on a phone too, where the texts are far below.
// The texts of the panel's shutdown (`shutdown`) only go to the log.
function showLatestError(text, kind) {
  const latest = $('latest-error');
  const entry = document.createElement('span');
  entry.className = `entry ${kind}`;
  entry.textContent = text;
  latest.classList.remove('past');
  latest.replaceChildren(entry);
}

function markLatestPast(label) {
  const latest = $('latest-error');
  if (!latest.firstChild || latest.classList.contains('past')) return;
  const before = document.createElement('span');
  before.className = 'before';
  before.textContent = `${label}: `;
  latest.prepend(before);
  latest.classList.add('past');
}

function appendLatestReason(text) {
  const latest = $('latest-error');
  const reason = document.createElement('span');
  reason.className = 'reason';
  reason.textContent = ` (${text})`;
  latest.append(reason);
}

function onPosition(data) {
  const marker = $('stage-position');
  view.positionKnown = data.ok;
  view.moving = data.ok && data.moving !== false;  // a flag not read may be a move
  if (data.ok) {
    view.x = data.x;
    view.y = data.y;
    $('x-readout').textContent = data.xText;
    $('y-readout').textContent = data.yText;
    if (view.travelDrawable) {
      marker.setAttribute('cx', String(svgX(data.x)));
      marker.setAttribute('cy', String(svgY(data.y)));
      marker.setAttribute('visibility', 'visible');
    }
    marker.setAttribute('data-x', data.xText);
    marker.setAttribute('data-y', data.yText);
    showMotion(data);
  } else {
    view.x = null;
    view.y = null;
    $('x-readout').textContent = '–';
    $('y-readout').textContent = '–';
    marker.setAttribute('visibility', 'hidden');
    $('motion').textContent = `position ${data.error}` + (data.reason ? ` (${data.reason})` : '');
  }
  view.positionLive = data.ok && data.live === true && !data.inStop;
  view.staleFrom = data.ok && data.stale ? readAt(data) : null;
  document.querySelector('.readout').classList.toggle('stale-reading', view.staleFrom !== null);
  document.querySelector('.readout').classList.toggle('in-stop', data.ok && data.inStop === true);
  showAge();
  // The PLC's target, until the operator types one of their own.
  if (Number.isFinite(data.target) && !view.targetEdited) {
    const text = data.targetText ?? formatNumber(data.target);
    if ($('target').value !== text) {
      $('target').value = text;
      placeTarget();
    }
  }
  placeTaught('pin1', data.pin1, data.taughtNote);
  placeTaught('opposite', data.opposite, data.taughtNote);
  updateButtons();
  updateJogNote();
}

// When a stale reading was read, on this page's clock: from the panel's clock, since the
// position a page gets on joining may have been published long before; else from its age when
// it was published.
function readAt(data) {
  if (view.clockOffset !== null && Number.isFinite(data.readAtMs)) {
    return view.clockOffset + data.readAtMs;
  }
  return performance.now() - (data.ageMs ?? 0);
}

function onClock(data) {
  view.clockOffset = Number.isFinite(data.nowMs) ? performance.now() - data.nowMs : null;
}

// A reading in STOP is the PLC's, but nothing moves; one of a generation before is no live
// reading, whatever it shows: its age is counted on until a new one comes.
function showMotion(data) {
  if (data.stale) return;  // showAge() tells it
  if (data.inStop) $('motion').textContent = 'STOP: the PLC is in STOP, the stage stands';
  else if (data.moving === true) $('motion').textContent = 'moving';
  else if (data.moving === false) $('motion').textContent = 'at rest';
  else $('motion').textContent = `motion unknown: ${data.flagsError ?? 'the move flags were not read'}`;
}

function showAge() {
  if (view.staleFrom === null) return;
  const age = Math.max(0, Math.round((performance.now() - view.staleFrom) / 1000));
  $('motion').textContent = `stale: last read ${age} s ago, before the link was opened again`;
}

// ---- the connection -----------------------------------------------------------------------

let socket = null;
let nextId = 1;
let retryMs = 500;

function takeToken() {
  const params = new URLSearchParams(location.search);
  const fromAddress = params.get('token');
  if (fromAddress) {
    sessionStorage.setItem(TOKEN_KEY, fromAddress);
    // Out of the address bar and the history; this tab keeps it for a reload.
    history.replaceState(null, '', '/');
  }
  return sessionStorage.getItem(TOKEN_KEY);
}

function setConnection(text, live) {
  view.live = live;
  $('connection').textContent = text;
  document.body.classList.toggle('stale', !live);
  updateButtons();
}

function showNoToken(text) {
  // The address the panel printed has the scheme that this page came over.
  $('no-token-scheme').textContent = location.protocol === 'https:' ? 'https' : 'http';
  $('no-token').hidden = false;
  $('no-token-text').textContent = text;
  setConnection('no token', false);
}

function connect(token) {
  const scheme = location.protocol === 'https:' ? 'wss:' : 'ws:';
  const ws = new WebSocket(`${scheme}//${location.host}/ws`);
  socket = ws;
  let refused = false;
  ws.addEventListener('open', () => ws.send(JSON.stringify({ token })));
  ws.addEventListener('message', (e) => {
    let message;
    try { message = JSON.parse(e.data); } catch { return; }
    const { event, data } = message;
    if (event === 'hello') { retryMs = 500; setConnection('live', true); onHello(data); }
    else if (event === 'clock') onClock(data);
    else if (event === 'state') onState(data);
    else if (event === 'text') onText(data);
    else if (event === 'position') onPosition(data);
    else if (event === 'reply') onReply(data);
    else if (event === 'role') onRole(data);
    else if (event === 'teaches') onTeaches(data);
    else if (event === 'refused') {
      refused = true;
      sessionStorage.removeItem(TOKEN_KEY);
      showNoToken(data.reason);
    }
  });
  ws.addEventListener('close', () => {
    if (socket !== ws) return;
    socket = null;
    if (refused) return;
    // The readout is what the panel last said: marked stale until it speaks again.
    setConnection('panel not reachable: the readout is stale; trying again…', false);
    setTimeout(() => connect(token), retryMs);
    retryMs = Math.min(retryMs * 2, 5000);
  });
}

// ---- the commands -------------------------------------------------------------------------

function parseTarget() {
  const text = $('target').value.trim().replace(',', '.');
  if (!/^[-+]?(\d+\.?\d*|\.\d+)([eE][-+]?\d+)?$/.test(text)) return null;
  const value = Number(text);
  return Number.isFinite(value) ? value : null;
}

const JOGS = {
  up: { axis: 'Y', toward: 'larger', name: 'Up' },
  down: { axis: 'Y', toward: 'smaller', name: 'Down' },
  left: { axis: 'X', toward: 'smaller', name: 'Left' },
  right: { axis: 'X', toward: 'larger', name: 'Right' },
};

// What the PLC will make of a jog toward `target`: nothing when the target lies behind the axis,
// and a stop at the edge of the travel area for a target beyond it. Empty when it goes as asked.
function jogWord(command, target) {
  const jog = JOGS[command];
  const at = jog.axis === 'X' ? view.x : view.y;
  const { min, max } = view.travel;
  if (at !== null && view.positionLive) {
    const behind = jog.toward === 'larger' ? target <= at : target >= at;
    if (behind) {
      return `${jog.name} moves ${jog.axis} toward a ${jog.toward} target: with ${jog.axis} at ` +
        `${formatNumber(at)} and the target ${formatNumber(target)} the stage stays where it is.`;
    }
  }
  if (target > max) return `The target ${formatNumber(target)} lies past the travel area: the stage stops at its edge, ${formatNumber(max)}.`;
  if (target < min) return `The target ${formatNumber(target)} lies past the travel area: the stage stops at its edge, ${formatNumber(min)}.`;
  return '';
}

function updateJogNote() {
  const target = parseTarget();
  const note = $('target-note');
  if (target === null) { note.textContent = 'The target needs a number.'; return; }
  const { min, max } = view.travel;
  note.textContent = target > max || target < min
    ? `Past the travel area (${formatNumber(min)}…${formatNumber(max)}): a jog stops at its edge.`
    : '';
}

function send(command) {
  const message = { command, id: nextId++ };
  if (JOGS[command]) {
    const target = parseTarget();
    if (target === null) {
      onText({ kind: 'refused', text: `${JOGS[command].name} refused: the target needs a number.` });
      return;
    }
    if (!view.positionLive) {
      onText({ kind: 'refused', text: `${JOGS[command].name} refused: no live reading of the stage's position yet; wait until the position shows` });
      return;
    }
    message.target = target;
    const word = jogWord(command, target);
    if (word) onText({ kind: 'warning', text: word });  // sent all the same: the PLC decides
  }
  if (!socket || socket.readyState !== WebSocket.OPEN || !view.live) {
    onText({ kind: 'error', text: 'The panel is not reachable; the command was not sent.' });
    return;
  }
  socket.send(JSON.stringify(message));  // a refusal comes back in the reply
}

function updateButtons() {
  const idle = !view.running && view.live && !view.viewer;
  const open = view.link === 'open';
  $('open').disabled = !(idle && view.link === 'closed');
  // Close ends an Open too, the operator's or a recovery attempt; a jog or a teach it lets end.
  const closable = ['open', 'lost', 'opening'].includes(view.link) &&
    (!view.running || view.running === 'Open');
  $('close').disabled = !(view.live && !view.viewer && closable);
  // While the link is lost nothing reaches the PLC: no jog, no teach.
  // A jog moves from where the stage is: a live reading only, never a stale one.
  for (const id of ['up', 'down', 'left', 'right']) $(id).disabled = !(idle && open && view.positionLive);
  // A moving stage saves another position than the one shown: teach at rest only.
  const canTeach = idle && open && view.positionKnown && !view.moving;
  for (const id of ['pin1', 'opposite']) $(id).disabled = !canTeach;
  $('hint').textContent = open && view.moving ? 'Teaching waits until the stage is at rest.' : '';
}

const KEYS = { ArrowUp: 'up', ArrowDown: 'down', ArrowLeft: 'left', ArrowRight: 'right' };

// In the Target box the arrow keys edit the number: Up and Down step it (by 10 with Shift, by
// 0.1 with Alt), Left and Right move the cursor.
function stepTarget(event) {
  if (event.key !== 'ArrowUp' && event.key !== 'ArrowDown') return;
  event.preventDefault();
  const step = event.shiftKey ? 10 : event.altKey ? 0.1 : 1;
  const value = (parseTarget() ?? 0) + (event.key === 'ArrowUp' ? step : -step);
  $('target').value = formatNumber(Math.round(value * 1e6) / 1e6);
  view.targetEdited = true;
  placeTarget();
}

function onKey(event) {
  const command = KEYS[event.key];
  if (!command || view.viewer || event.repeat || event.altKey || event.ctrlKey || event.metaKey) return;
  if (event.target instanceof HTMLInputElement) return;  // the arrows edit the target there
  event.preventDefault();
  const button = $(command);
  if (button.disabled) return;
  button.classList.add('pressed');
  setTimeout(() => button.classList.remove('pressed'), 150);
  send(command);
}

function start() {
  const token = takeToken();
  for (const id of ['open', 'close', 'up', 'down', 'left', 'right', 'pin1', 'opposite']) {
    $(id).addEventListener('click', () => send(id));
  }
  $('target').addEventListener('input', () => { view.targetEdited = true; placeTarget(); });
  $('target').addEventListener('keydown', stepTarget);
  document.addEventListener('keydown', onKey);
  drawArea();
  updateButtons();
  setInterval(showAge, 1000);
  if (!token) {
    showNoToken('This tab has no token for the panel.');
    return;
  }
  connect(token);
}

start();
