// The connector's setup and status page: polls the connector's JSON routes,
// picks the setup or the app view, and wires the user's actions.

import * as L from './logic.mjs';
import { restartWait, Pairing, contactingText } from './flows.mjs';
import { encodeQr, QR_SCALE, QR_QUIET } from './qr.mjs';
import { $, el, setText, show, setChip, renderIfChanged } from './dom.mjs';

const POLL_MS = 5000;
// The countdowns of a waiting link (pill, session chip, refusal card) go down
// once a second between polls.
const COUNTDOWN_MS = 1000;
// After an accepted retry: soon enough to show the link trying.
const AFTER_RETRY_MS = 1500;
const RELOAD_KEY = 'lw-foreign-status-reload-at';
const SAVED_MS = 1600;
// A minute of polls: enough for a link to come up with a new credential.
const SWITCH_STATE_REREADS = 12;

const state = {
  view: null,
  provisioningAvailable: false,
  settingsModel: null,
  rollbackAvailable: false,
  switchStateSeen: false,
  // Polls left in which the switch state is read again after a pairing: the
  // link takes a moment to come up as the new connector.
  switchStateRereads: 0,
  logText: null,
  follow: true,
  interfacePreselected: false,
  utmSource: 'fpp-plugin',
  ezplayerStatus: null,
  status: null,
  chooserOpen: false,
  chooserPlayer: null,
  formPlayer: null,
  pairingAnswer: null,
  // When the status was last read (ms since 1970), for the note over values
  // the connector no longer confirms and for the countdowns since.
  statusReadAt: null,
  // Whether the last status read failed: the connector does not answer (or
  // refuses the page's name), and the header shows that, not the last status.
  statusUnread: false,
  // Whether the last status read found a wait not yet over: its end asks
  // for the status at once, to show the link trying.
  waitPending: false,
  // The pairing under way or approved: its panel, whether it was approved,
  // and the link as it was when it started (L.approvalWatch), to tell when
  // the approved note's "linking … now" has come true.
  approval: null,
};

// Time since the status shown was read, which its waits' counts go down by.
const sinceRead = () => (state.statusReadAt === null ? 0 : Date.now() - state.statusReadAt);

// ---------------------------------------------------------------- requests

// Same-origin requests to relative addresses only. Every POST carries a JSON
// body and its content type, which the connector's guard insists on.
async function api(method, path, body) {
  const init = method === 'GET'
    ? { method, cache: 'no-store', credentials: 'same-origin' }
    : { method, credentials: 'same-origin', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body ?? {}) };
  let res;
  try {
    res = await fetch(path, init);
  } catch (e) {
    throw Object.assign(new Error(e?.message || 'network error'), { status: undefined });
  }
  if (!res.ok) {
    const text = await res.text().catch(() => '');
    const info = L.replyError(res.status, res.statusText, text);
    throw Object.assign(new Error(info.message), info);
  }
  return res.json();
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

const flowEnv = {
  api,
  sleep,
  now: () => Date.now(),
  setInterval: (fn, ms) => window.setInterval(fn, ms),
  clearInterval: (id) => window.clearInterval(id),
  location: window.location,
  reload: () => window.location.reload(),
  go: (url) => window.location.assign(url),
  async probe(url) {
    try {
      await fetch(url, { mode: 'no-cors', cache: 'no-store', credentials: 'omit' });
      return true;
    } catch {
      return false;
    }
  },
};

// ---------------------------------------------------------------- toasts

function toast(text, success = false) {
  const node = el('div', { className: success ? 'toast toast-ok' : 'toast toast-bad', role: 'status' }, text);
  const remove = () => node.remove();
  node.addEventListener('click', remove);
  setTimeout(remove, L.toastMs(text, success));
  $('toasts').append(node);
}

// Busy text while running; "Saved ✓" for a moment after a success.
async function withButton(button, busyText, action) {
  const label = button.textContent;
  button.disabled = true;
  button.textContent = busyText;
  try {
    await action();
    button.textContent = 'Saved ✓';
    setTimeout(() => { button.textContent = label; button.disabled = false; }, SAVED_MS);
  } catch (e) {
    button.textContent = label;
    button.disabled = false;
    throw e;
  }
}

// ---------------------------------------------------------------- header

function setPills(session, clock) {
  setChip('pill-session', session);
  setChip('pill-clock', clock);
}

function renderHeader(status) {
  setText('role', L.headerRole(status));
  setText('footer-label', L.footerLabel(status));
  setPills(L.sessionPill(status, sinceRead()), L.clockPill(status));
}

// Once a second: the waits counted down where they are shown, and the
// status read again as soon as a wait is over.
function tickCountdowns() {
  const status = state.status;
  if (status === null || state.statusUnread) return;
  const elapsed = sinceRead();
  setChip('pill-session', L.sessionPill(status, elapsed));
  if (state.view !== 'app') return;
  setChip('session-chip', L.sessionChip(status, elapsed));
  renderRefusal(status);
  if (state.waitPending && L.retryLeftMs(status.session, elapsed) === 0) {
    state.waitPending = false;
    refreshStatus();
  }
}

// ---------------------------------------------------------------- views

function setView(view) {
  if (state.view === view) return;
  state.view = view;
  show('setup-view', view === 'setup');
  applyAppVisibility();
  if (view === 'setup') renderSetupTexts();
}

// In the setup view the app view shows only the rollback row, once available.
function applyAppVisibility() {
  const rollbackOnly = state.view === 'setup' && state.rollbackAvailable;
  show('app-view', state.view === 'app' || rollbackOnly);
  document.body.classList.toggle('rollback-only', rollbackOnly);
}

function renderSetupTexts() {
  const texts = L.setupTexts({
    pairing: state.provisioningAvailable,
    windows: L.playerStepShown(state.settingsModel, state.status),
    credential: state.status?.tokenSet === true || state.status?.provisioned === true,
  });
  setText('setup-intro', texts.intro);
  show('setup-onboarding', texts.onboarding !== null);
  if (texts.onboarding !== null) {
    const link = $('setup-onboarding-link');
    setText(link, texts.onboarding);
    link.href = L.onboardingAddress(state.utmSource);
  }
  renderIfChanged($('setup-steps'), texts.steps, (steps) => steps.map((s) => el('li', {}, s)));
  const box = $('setup-token-box');
  const entry = $('setup-token');
  show(entry, texts.tokenShown);
  if (!texts.tokenShown) {
    show(box, false);
  } else if (texts.tokenFolded) {
    show(box, true);
    if (entry.parentElement !== box) box.append(entry);
  } else {
    show(box, false);
    if (entry.parentElement === box) box.after(entry);
  }
}

// ---------------------------------------------------------------- setup: player step

function renderPlayerStep(status) {
  const model = state.settingsModel;
  if (!L.playerStepShown(model, status)) {
    show('setup-player', false);
    show('setup-pairing', state.provisioningAvailable);
    return;
  }
  show('setup-player', true);
  if (status.player_required === true) {
    setText('setup-player-text', L.playerStepText(model, status.tokenSet === true || status.provisioned === true));
    show('setup-player-text', true);
    show('setup-player-line', false);
    if (!state.chooserOpen) openChooser(L.preselectPlayer(model));
    show('setup-pairing', false);
    return;
  }
  show('setup-player-text', false);
  show('setup-pairing', state.provisioningAvailable);
  if (state.chooserOpen) return;
  let label = L.playerLabel(model, model.player) ?? (status.connectorType || L.DASH);
  label = `Show player: ${label}`;
  if (model.player === 'ezplayer') {
    const short = L.ezplayerNote(state.ezplayerStatus).short;
    if (short) label += ` — ${short}`;
  }
  setText('setup-player-label', label);
  show('setup-player-line', true);
}

function openChooser(player) {
  state.chooserOpen = true;
  state.chooserPlayer = player;
  show('setup-player-line', false);
  show('chooser', true);
  renderChooser();
}

function renderChooser() {
  const model = state.settingsModel ?? {};
  const detected = Array.isArray(model.detected) ? model.detected : [];
  const players = Array.isArray(model.players) ? model.players : [];
  $('chooser-choices').replaceChildren(...players.map((p) => {
    const input = el('input', { type: 'radio', name: 'chooser-player', value: p.value });
    input.checked = p.value === state.chooserPlayer;
    input.addEventListener('change', () => {
      state.chooserPlayer = p.value;
      renderChooser();
      $('chooser-continue').scrollIntoView({ block: 'nearest' });
    });
    return el('label', { className: 'choice' }, input, ` ${p.label ?? p.value}`,
      L.playerSupported(p.value) ? null : el('span', { className: 'mark' }, 'Not supported yet'),
      p.detected === true || detected.includes(p.value) ? el('span', { className: 'mark ok' }, 'Found on this computer') : null);
  }));
  const folders = L.folderFields(state.chooserPlayer);
  show('chooser-folder', folders.show);
  if (folders.show) {
    const input = $('chooser-show-dir');
    if (input.dataset.player !== state.chooserPlayer) {
      input.value = model.show_dir ?? '';
      input.dataset.player = state.chooserPlayer;
    }
    const hint = L.folderHint(state.chooserPlayer, model, state.ezplayerStatus);
    setText('chooser-hint', hint.hint);
    input.placeholder = hint.placeholder;
    const note = state.chooserPlayer === 'ezplayer' ? L.ezplayerNote(state.ezplayerStatus) : null;
    show('chooser-ez', note !== null && note.tone !== 'ok');
    if (note) setChip('chooser-ez', note);
  }
}

async function chooserContinue() {
  if (!state.chooserPlayer) {
    toast('Choose your show player.');
    return;
  }
  const button = $('chooser-continue');
  button.disabled = true;
  try {
    const answer = await api('POST', 'api/config', L.setupSaveBody(state.chooserPlayer, $('chooser-show-dir').value));
    if (answer?.restart_required === true) await runRestartWait('chooser-status');
    else window.location.reload();
  } catch (e) {
    toast(e.message || 'Couldn’t save the player.');
  } finally {
    button.disabled = false;
  }
}

// ---------------------------------------------------------------- app view

function renderStatusSection(status) {
  const account = L.accountLine(status);
  show('account-line', account !== null);
  if (account !== null) setText('account-line', account);

  const session = L.sessionCard(status, sinceRead());
  setChip('session-chip', session.chip);
  fillTexts({ 'session-sent': session.messagesSent, 'session-dropped': session.queueDropped, 'session-id': session.sessionId });
  showOptionalRow('session-error', session.lastError);
  show('session-error-note', session.lastErrorNote !== null);
  if (session.lastErrorNote !== null) setText('session-error-note', session.lastErrorNote);

  const clock = L.clockCard(status);
  setChip('clock-chip', clock.chip);
  fillTexts({ 'clock-offset': clock.offset, 'clock-freq': clock.frequency, 'clock-sync': clock.lastSync, 'clock-show': clock.showClock });

  const player = L.playerCard(status);
  show('player-card', player !== null);
  if (player) {
    setChip('player-chip', player.chip);
    fillTexts({ 'player-software': player.software, 'player-hardware': player.hardware, 'player-os': player.os });
    showOptionalRow('player-plugin', player.plugin);
  }
  renderWarnings($('player-warning'), player ? player.warnings : []);
}

function fillTexts(texts) {
  for (const [id, t] of Object.entries(texts)) setText(id, t);
}

// A definition row (id and id-label) shown only with a value.
function showOptionalRow(id, value) {
  show(`${id}-label`, value !== null);
  show(id, value !== null);
  if (value !== null) setText(id, value);
}

function renderWarnings(node, warnings) {
  show(node, warnings.length > 0);
  renderIfChanged(node, warnings, (list) => list.map((w) => el('p', { className: 'warn-line' }, w)));
}

function renderFacts(status) {
  const facts = L.factsBar(status);
  setText('fact-timeline', facts.timeline);
  setText('fact-messages', facts.messagesSent);
  setText('fact-sync', facts.lastSync);
  setText('fact-media', facts.mediaReady);
}

function renderMedia(status) {
  setText('media-timeline', L.timelineLine(status));
  setText('media-current', L.currentFile(status));
  const problems = L.mediaProblems(status);
  const card = $('media-problems');
  show(card, problems !== null);
  renderIfChanged(card, problems, (p) => (p === null ? [] : [
    ...p.headings.map((h) => el('p', { className: 'warn-line' }, h)),
    el('ul', {}, ...p.entries.map((e) => el('li', {}, e))),
    p.more ? el('p', { className: 'muted' }, p.more) : null,
  ].filter(Boolean)));
  renderIfChanged($('media-list'), L.mediaRows(status), (rows) => (rows.length === 0
    ? [el('li', { className: 'muted' }, L.NO_MEDIA)]
    : rows.map((r) => el('li', { className: 'media-row' },
      el('span', { className: 'media-name' }, r.name),
      el('span', { className: r.chip.tone ? `chip tone-${r.chip.tone}` : 'chip' }, r.chip.text),
      r.progress !== null ? el('progress', { max: '100', value: String(r.progress) }) : null,
      r.note ? el('span', { className: 'media-note' }, r.note) : null))));
}

function renderRefusal(status) {
  const card = L.refusalCard(status, { elapsedMs: sinceRead(), pairing: state.provisioningAvailable });
  const node = $('refusal');
  show(node, card !== null);
  if (!card) return;
  setText('refusal-title', card.title);
  setText('refusal-text', card.text);
  show('refusal-countdown', card.countdown !== null);
  if (card.countdown !== null) setText('refusal-countdown', card.countdown);
  show('refusal-retry', card.action === 'retry');
  show('refusal-pair', card.action === 'pair');
}

async function retryLink() {
  const button = $('refusal-retry');
  button.disabled = true;
  let error = null;
  try {
    await api('POST', 'api/link/recheck', {});
  } catch (e) {
    error = e;
  }
  button.disabled = false;
  const outcome = L.recheckOutcome(error);
  toast(outcome.text, outcome.success);
  // The link tries at once: show it trying rather than the card it left.
  if (!error) setTimeout(refreshStatus, AFTER_RETRY_MS);
}

// The unlinked card's way back: pairing, in the link row's panel.
function pairFromCard() {
  $('link-row').scrollIntoView({ block: 'start', behavior: 'smooth' });
  startPairing('link');
}

function preselectInterface(status) {
  if (state.interfacePreselected) return;
  const select = $('net-select');
  const wanted = status.netInterface || 'Default';
  if ([...select.options].some((o) => o.value === wanted)) {
    select.value = wanted;
    state.interfacePreselected = true;
  }
}

function syncLogLevel(status) {
  const select = $('log-level');
  if (document.activeElement === select || !L.LOG_LEVELS.includes(status.logLevel)) return;
  if (select.value !== status.logLevel) select.value = status.logLevel;
}

// ---------------------------------------------------------------- logs

function renderLogs(text) {
  if (text === state.logText) return;
  state.logText = text;
  const pane = $('log-pane');
  const lines = L.logLines(text);
  if (lines.length === 0) {
    pane.replaceChildren(el('div', { className: 'log-empty' }, 'No log output yet.'));
  } else {
    pane.replaceChildren(...lines.map((l) => el('div', { className: 'log-line' },
      l.before,
      l.level ? el('span', { className: `lvl lvl-${l.level.toLowerCase()}` }, l.level) : null,
      l.after)));
  }
  if (state.follow) scrollLogToEnd();
}

let programmaticScroll = false;
function scrollLogToEnd() {
  const pane = $('log-pane');
  programmaticScroll = true;
  pane.scrollTop = pane.scrollHeight;
  requestAnimationFrame(() => { programmaticScroll = false; });
}

async function fetchLogs() {
  const answer = await api('GET', 'api/get-logs');
  renderLogs(typeof answer?.logs === 'string' ? answer.logs : '');
}

// ---------------------------------------------------------------- status refresh

// Session storage may be refused (a sandboxed frame, strict privacy settings).
function sessionValue(key, value = undefined) {
  try {
    if (value === undefined) return sessionStorage.getItem(key);
    sessionStorage.setItem(key, value);
  } catch {
    // Without storage the reload is simply not spaced.
  }
  return null;
}

// The enclosing page may come from another origin (the FPP plugin's frame):
// then only assigning its address is allowed, and the referrer is that address.
function reloadTop() {
  try {
    window.top.location.reload();
  } catch {
    if (document.referrer) window.top.location.href = document.referrer;
    else window.location.reload();
  }
}


async function refreshStatus() {
  let status;
  try {
    status = await api('GET', 'api/status');
  } catch (e) {
    state.statusUnread = true;
    setText('banner', L.bannerText(e));
    show('banner', true);
    const pills = L.unreadPills(e);
    setPills(pills.session, pills.clock);
    markStale(L.staleNote(state.statusReadAt, Date.now()));
    // A connector that does not answer is linked to nothing and streams
    // nothing, whatever it said last; one that refuses the page's name may
    // well be, and the page says nothing of it.
    if (e?.code !== 'unknown_host' && state.view === 'app') {
      renderLinkRow(undefined, true);
      show('running-note', false);
    }
    return;
  }
  show('banner', false);
  state.statusUnread = false;
  state.statusReadAt = Date.now();
  markStale(null);
  if (status === null || typeof status !== 'object' || status.service !== 'lumenweft-connector') {
    // Another program answers here now (the classic connector after a rollback).
    if (!L.reloadAllowed(Number(sessionValue(RELOAD_KEY) ?? NaN), Date.now())) return;
    sessionValue(RELOAD_KEY, String(Date.now()));
    if (status?.ui_relative !== true && window.top !== window.self) reloadTop();
    else window.location.reload();
    return;
  }
  // The link came up (again): the display and connector it runs as may be
  // new since the switch state was read (a pairing, a token saved).
  if (L.sessionState(status) === 'active' && L.sessionState(state.status) !== 'active' && state.status !== null) {
    state.switchStateSeen = false;
  }
  state.status = status;
  state.waitPending = (L.retryLeftMs(status.session, 0) ?? 0) > 0;
  state.ezplayerStatus = status.ezplayer ?? null;
  renderHeader(status);
  $('token-input').placeholder = L.tokenPlaceholder(status);
  state.utmSource = L.utmSource(status);
  setView(L.chooseView(status));
  if (state.view === 'setup') {
    // A credential saved meanwhile changes what the view asks for.
    renderSetupTexts();
    renderPlayerStep(status);
    const card = L.playerCard(status);
    renderWarnings($('setup-warning'), card ? card.warnings : []);
    return;
  }
  renderFacts(status);
  renderRefusal(status);
  renderLinkRow();
  settleApproval(status);
  show('running-note', L.runningNoteShown(state.switchStateSeen, status));
  if (state.formPlayer === 'ezplayer') renderFormEzNote();
  renderStatusSection(status);
  renderMedia(status);
  preselectInterface(status);
  syncLogLevel(status);
  fetchLogs().catch(() => {});
}

// The app view keeps what it showed while the connector does not answer,
// marked as no longer current (null: current).
function markStale(note) {
  document.body.classList.toggle('stale', note !== null);
  show('stale-note', note !== null);
  if (note !== null) setText('stale-note', note);
}

async function readSwitchState() {
  let reread = false;
  if (state.switchStateSeen) {
    if (state.switchStateRereads <= 0) return;
    state.switchStateRereads -= 1;
    reread = true;
  }
  let answer;
  try {
    answer = await api('GET', 'api/switch-state');
  } catch {
    return;
  }
  if (state.switchStateSeen && !reread) return;
  state.switchStateSeen = true;
  const note = L.runningNote(answer);
  setText('running-title', note.title);
  setText('running-line', note.line);
  show('running-note', L.runningNoteShown(true, state.status, state.statusUnread));
  if (answer?.rollback_available === true) {
    state.rollbackAvailable = true;
    show('rollback-row', true);
    applyAppVisibility();
  }
}

// ---------------------------------------------------------------- settings form

function renderForm() {
  const model = state.settingsModel ?? {};
  const select = $('pf-player');
  select.replaceChildren(...L.playerOptions(model).map((o) => el('option', { value: o.value }, o.label)));
  select.value = state.formPlayer ?? '';
  const folders = L.folderFields(state.formPlayer);
  show('pf-show-row', folders.show);
  show('pf-media-row', folders.media);
  show('pf-videos-row', folders.videos);
  const hint = L.folderHint(state.formPlayer, model, state.ezplayerStatus);
  setText('pf-show-hint', hint.hint);
  $('pf-show').placeholder = hint.placeholder;
  renderFormEzNote();
  setText('pf-port-note', L.portNote(model));
  const restart = L.restartRow(model);
  show('pf-restart', restart !== null);
  if (restart) {
    setText('pf-restart-text', restart.text);
    show('pf-restart-now', restart.button);
  }
}

function fillForm() {
  const model = state.settingsModel ?? {};
  state.formPlayer = typeof model.player === 'string' && model.player !== '' ? model.player : null;
  $('pf-show').value = model.show_dir ?? '';
  $('pf-media').value = model.media_dir ?? '';
  $('pf-videos').value = model.videos_dir ?? '';
  $('pf-port').value = model.web_port ?? '';
  renderForm();
}

function renderFormEzNote() {
  const note = state.formPlayer === 'ezplayer' ? L.ezplayerNote(state.ezplayerStatus) : null;
  show('pf-ez', note !== null);
  if (note) setChip('pf-ez', note);
}

async function saveSettings() {
  const check = L.settingsSaveBody({
    player: $('pf-player').value,
    webPort: $('pf-port').value,
    showDir: $('pf-show').value,
    mediaDir: $('pf-media').value,
    videosDir: $('pf-videos').value,
  });
  if (check.error) {
    toast(check.error);
    return;
  }
  const button = $('pf-save');
  button.disabled = true;
  try {
    const answer = await api('POST', 'api/config', check.body);
    try {
      state.settingsModel = await api('GET', 'api/config');
    } catch {
      // Keep the old model; the form still shows what was typed.
    }
    fillForm();
    if (answer?.restart_required === true) {
      state.settingsModel = { ...state.settingsModel, restart_required: true };
      renderForm();
    } else {
      toast('Saved.', true);
    }
  } catch (e) {
    toast(e.message || 'Couldn’t save the settings.');
  } finally {
    button.disabled = false;
  }
}

async function runRestartWait(areaId, port = null) {
  const area = $(areaId);
  return restartWait(flowEnv, {
    show: (t) => setText(area, t),
    clear: () => setText(area, ''),
    toast: (t) => toast(t),
  }, port);
}

// ---------------------------------------------------------------- token, interface, level

async function saveToken(inputId, buttonId, busyText, after) {
  const check = L.trimmedToken($(inputId).value);
  if (check.error) {
    toast(check.error);
    return;
  }
  try {
    await withButton($(buttonId), busyText, () => api('POST', 'api/save-token', { token: check.token }));
    $(inputId).value = '';
    after();
  } catch (e) {
    toast(`Couldn’t save token: ${e.message}`);
  }
}

async function saveInterface() {
  try {
    await withButton($('net-save'), 'Saving…', () => api('POST', 'api/save-network', { interface: $('net-select').value }));
    toast('Saved — takes effect after the device restarts.', true);
  } catch (e) {
    toast(`Couldn’t save interface: ${e.message}`);
  }
}

async function changeLogLevel() {
  const select = $('log-level');
  const level = select.value;
  select.disabled = true;
  try {
    await api('POST', 'api/log-level', { logLevel: level });
    toast(`Log level set to ${level}.`, true);
  } catch (e) {
    toast(`Couldn’t change log level: ${e.message}`);
  } finally {
    select.disabled = false;
  }
}

async function loadNetworks() {
  let list;
  try {
    list = await api('GET', 'api/get-networks');
  } catch {
    return;
  }
  if (!Array.isArray(list)) return;
  const select = $('net-select');
  for (const n of list) {
    if (n && typeof n.name === 'string') select.append(el('option', { value: n.name }, `${n.name} — ${n.ip ?? ''}`));
  }
  if (state.status) preselectInterface(state.status);
}

// ---------------------------------------------------------------- pairing

function panelNode(panel) {
  return $(panel === 'setup' ? 'pair-setup' : 'pair-link');
}

function drawQr(address) {
  const qr = encodeQr(address);
  if (!qr) return null;
  const side = (qr.size + 2 * QR_QUIET) * QR_SCALE;
  const canvas = document.createElement('canvas');
  canvas.width = side;
  canvas.height = side;
  const ctx = canvas.getContext('2d');
  if (!ctx) return null;
  ctx.fillStyle = '#fff';
  ctx.fillRect(0, 0, side, side);
  ctx.fillStyle = '#111';
  for (let y = 0; y < qr.size; y++) {
    for (let x = 0; x < qr.size; x++) {
      if (qr.modules[y][x]) ctx.fillRect((x + QR_QUIET) * QR_SCALE, (y + QR_QUIET) * QR_SCALE, QR_SCALE, QR_SCALE);
    }
  }
  return el('img', { className: 'qr', src: canvas.toDataURL('image/png'), width: side, height: side, alt: 'QR code of the pairing address' });
}

function firstPanel() {
  return [
    el('button', { type: 'button', className: 'primary', on: { click: () => startPairing('setup') } }, 'Connect to Lumenweft'),
    el('p', { className: 'note' }, `You’ll approve this device on ${L.SITE} — sign in or create an account there with Google, Apple or email. The token is delivered automatically and never copied.`),
    el('p', { className: 'note' }, `New to Lumenweft? You’ll create an account (Google, Apple or email — there’s a free plan) and a display on ${L.SITE}, then approve this connector there.`),
  ];
}

const pairing = new Pairing(flowEnv, {
  contacting(panel) {
    panelNode(panel).replaceChildren(el('p', { className: 'muted' }, contactingText));
  },
  code(panel, { code, uri, countdown }) {
    const address = L.pairingAddress(uri, state.utmSource);
    const img = drawQr(address);
    const open = el('a', { className: 'button', href: address, target: '_blank', rel: 'noopener noreferrer' }, `Open ${L.SITE} ↗`);
    const lead = img ? 'Approving from your phone? Scan the code.' : `Approving from another device? Open ${L.SITE}/dashboard/devices there and enter this code.`;
    panelNode(panel).replaceChildren(
      img ?? el('span'),
      el('p', { className: 'muted' }, 'Your code'),
      el('p', { className: 'pair-code' }, code),
      open,
      el('p', { className: 'pair-countdown' }, countdown),
      el('p', {}, 'Waiting for approval…'),
      el('p', { className: 'note' }, `${lead} Sign in or create an account, and ${L.SITE} shows these same characters — approve only if they match.`),
    );
  },
  countdown(panel, text) {
    const node = panelNode(panel).querySelector('.pair-countdown');
    if (node) setText(node, text);
  },
  result(panel, result) {
    // replaceChildren writes a null argument as the text "null": leave it out.
    panelNode(panel).replaceChildren(...[
      el('h3', { className: `tone-${result.tone}` }, result.title),
      el('p', {}, el('strong', {}, result.heading)),
      el('p', { className: 'note' }, result.note),
      result.retry ? el('button', { type: 'button', on: { click: () => startPairing(panel) } }, 'Try again') : null,
    ].filter(Boolean));
  },
  clear(panel) {
    const node = panelNode(panel);
    if (panel === 'setup') node.replaceChildren(...firstPanel());
    else node.replaceChildren();
  },
  linked(answer) {
    renderLinkRow(answer);
    linkedByPairing();
  },
});

// The approved result says the connector is linking now: once its link is
// up on a connection made since the pairing started that has come true, and
// the panel lets it go (the link row and the running note say what holds
// from then on). Each status is looked at, also before the approval: the
// link may come up on the new credential before the pairing poll says so.
function settleApproval(status) {
  if (state.approval === null || status === null) return;
  const linked = L.approvalLinked(state.approval.watch, status);
  if (!state.approval.approved || !linked) return;
  const { panel } = state.approval;
  state.approval = null;
  if (pairing.panel === panel && pairing.code === null) pairing.view.clear(panel);
}

// A pairing that succeeded: the running note is read again, and a link parked
// after the old credential was dropped or refused is asked to try the new one
// now rather than after its parked delay. Its answer changes nothing here:
// the status poll shows the link coming up.
function linkedByPairing() {
  if (state.approval !== null) {
    state.approval.approved = true;
    settleApproval(state.status);
  }
  state.switchStateRereads = SWITCH_STATE_REREADS;
  readSwitchState();
  if (L.recheckAfterPairing(state.status)) api('POST', 'api/link/recheck', {}).catch(() => {});
}

async function startPairing(panel) {
  state.approval = { panel, approved: false, watch: L.approvalWatch(state.status) };
  const error = await pairing.start(panel);
  if (error && panel === 'link') toast('Couldn’t start provisioning.');
}

// The link row follows both the last pairing answer and the link's state
// (`unreachable`: the connector does not answer).
function renderLinkRow(answer, unreachable = false) {
  if (answer !== undefined) state.pairingAnswer = answer;
  const row = L.linkRow(state.pairingAnswer, state.status, unreachable);
  if (!row) return;
  setText('link-title', row.title);
  show('link-line', row.line !== null);
  if (row.line !== null) setText('link-line', row.line);
  setText('link-connect', row.button);
}

// ---------------------------------------------------------------- support and rollback

async function sendSupport() {
  const email = $('support-email').value.trim();
  if (!L.validEmail(email)) {
    toast('Please enter a valid email address.');
    return;
  }
  const button = $('support-send');
  button.disabled = true;
  button.textContent = 'Uploading…';
  try {
    await api('POST', 'api/upload-support', { email, message: $('support-message').value });
    toast('Support bundle uploaded — we’ll be in touch.', true);
    $('support-dialog').close();
  } catch (e) {
    toast(`Upload failed: ${e.message}`);
  } finally {
    button.disabled = false;
    button.textContent = 'Begin upload';
  }
}

async function rollback() {
  const confirm = $('rollback-confirm');
  const cancel = $('rollback-cancel');
  confirm.disabled = true;
  cancel.disabled = true;
  confirm.textContent = 'Rolling back…';
  try {
    const answer = await api('POST', 'api/rollback', {});
    show('rollback-question', false);
    setText('rollback-note', L.rollbackNote(answer));
    show('rollback-note', true);
  } catch (e) {
    if (e.code === 'restart_failed') {
      show('rollback-question', false);
      setText('rollback-note', e.message);
      show('rollback-note', true);
      return;
    }
    confirm.disabled = false;
    cancel.disabled = false;
    confirm.textContent = 'Yes, roll back';
    toast(`Couldn’t roll back: ${e.message}`);
  }
}

// ---------------------------------------------------------------- wiring

function prepareTokenArea() {
  const fold = $('token-fold');
  const entry = $('token-entry');
  if (state.provisioningAvailable) {
    show('link-row', true);
    show('token-open-note', false);
    fold.append(entry);
    $('pair-setup').replaceChildren(...firstPanel());
  } else {
    show('link-row', false);
    show(fold, false);
    show('setup-pairing', false);
  }
}

function wire() {
  $('setup-token-save').addEventListener('click', () => saveToken('setup-token-input', 'setup-token-save', 'Connecting…', () => { refreshStatus(); }));
  $('token-save').addEventListener('click', () => saveToken('token-input', 'token-save', 'Saving…', () => toast('Token saved — reconnecting to Lumenweft…', true)));
  $('token-eye').addEventListener('click', () => {
    const input = $('token-input');
    const visible = input.type === 'password';
    input.type = visible ? 'text' : 'password';
    $('token-eye').setAttribute('aria-pressed', String(visible));
  });
  $('net-save').addEventListener('click', saveInterface);
  $('log-level').addEventListener('change', changeLogLevel);
  $('log-follow').addEventListener('change', (e) => {
    state.follow = e.target.checked;
    if (state.follow) scrollLogToEnd();
  });
  $('log-pane').addEventListener('scroll', (e) => {
    if (programmaticScroll) return;
    if (state.follow && !L.followAfterScroll(e.target)) {
      state.follow = false;
      $('log-follow').checked = false;
    }
  });
  $('log-copy').addEventListener('click', async () => {
    try {
      await navigator.clipboard.writeText(state.logText ?? '');
      toast('Logs copied to clipboard.', true);
    } catch {
      toast('Couldn’t copy — select the text manually.');
    }
  });
  $('log-refresh').addEventListener('click', () => fetchLogs().catch(() => toast('Couldn’t fetch logs.')));
  $('support-open').addEventListener('click', () => {
    $('support-email').value = '';
    $('support-message').value = '';
    $('support-dialog').showModal();
  });
  $('support-cancel').addEventListener('click', () => $('support-dialog').close());
  $('support-send').addEventListener('click', sendSupport);
  $('support-form').addEventListener('submit', (e) => e.preventDefault());
  $('rollback-open').addEventListener('click', () => show('rollback-question', true));
  $('rollback-cancel').addEventListener('click', () => show('rollback-question', false));
  $('rollback-confirm').addEventListener('click', rollback);
  $('refusal-retry').addEventListener('click', retryLink);
  $('refusal-pair').addEventListener('click', pairFromCard);
  $('link-connect').addEventListener('click', () => startPairing('link'));
  $('setup-player-change').addEventListener('click', () => openChooser(L.preselectPlayer(state.settingsModel)));
  $('chooser-continue').addEventListener('click', chooserContinue);
  $('pf-player').addEventListener('change', (e) => {
    state.formPlayer = e.target.value || null;
    renderForm();
  });
  $('pf-save').addEventListener('click', saveSettings);
  $('pf-restart-now').addEventListener('click', () => runRestartWait('pf-status', L.restartTargetPort(state.settingsModel)));
}

async function start() {
  let probe;
  try {
    await api('GET', 'api/provision/status');
    probe = { ok: true };
  } catch (e) {
    probe = { ok: false, status: e.status };
  }
  state.provisioningAvailable = L.provisioningAvailable(probe);
  prepareTokenArea();
  wire();
  loadNetworks();
  if (state.provisioningAvailable) {
    api('GET', 'api/provision/status').then(renderLinkRow, () => {});
  }
  try {
    state.settingsModel = await api('GET', 'api/config');
  } catch {
    state.settingsModel = null;
  }
  if (L.showPlayerForm(state.settingsModel)) {
    show('player-form', true);
    fillForm();
  }
  const unknownPlayer = L.unknownPlayerNote(state.settingsModel);
  show('player-unknown', unknownPlayer !== null);
  if (unknownPlayer !== null) setText('player-unknown', unknownPlayer);
  readSwitchState();
  await refreshStatus();
  setInterval(() => {
    refreshStatus();
    readSwitchState();
  }, POLL_MS);
  setInterval(tickCountdowns, COUNTDOWN_MS);
}

start();
