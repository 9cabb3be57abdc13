// The page's decisions, as pure functions of the answers it reads: what to show,
// which words and tones, which requests a form may send. Nothing here touches
// the document, the network or the clock; callers pass "now" in.

import { PLUGIN_REVISIONS } from './revisions.mjs';

export const SITE = 'lumenweft.com';
export const SITE_URL = `https://${SITE}`;
export const DEVICES_URL = `${SITE_URL}/dashboard/devices`;
export const DASH = '—';

const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
const isNumber = (v) => typeof v === 'number' && Number.isFinite(v);
const isText = (v) => typeof v === 'string';
const present = (v) => isText(v) && v !== '';

// ---------------------------------------------------------------- formats

const numberFormat = new Intl.NumberFormat('en-US', { maximumFractionDigits: 0 });

export function formatCount(n) {
  return isNumber(n) ? numberFormat.format(Math.round(n)) : DASH;
}

export function formatAge(ms) {
  if (!isNumber(ms) || ms < 0) return 'n/a';
  if (ms < 1000) return `${Math.round(ms)} ms`;
  if (ms < 60_000) return `${Math.round(ms / 1000)} s`;
  if (ms < 3_600_000) return `${Math.round(ms / 60_000)} min`;
  const hours = Math.round(ms / 360_000) / 10;
  return `${Number.isInteger(hours) ? hours.toFixed(0) : hours.toFixed(1)} h`;
}

// The age the service's clock reports before its first synchronisation
// (2^52 - 1 ms, about 142,000 years): not an age to show as hours.
export const NEVER_SYNCED_AGE_MS = 2 ** 52 - 1;

// "{age} ago" for the clock's last synchronisation, "never" before the
// first one, or null when the status has no age.
export function syncAge(ms) {
  if (!isNumber(ms) || ms < 0) return null;
  return ms >= NEVER_SYNCED_AGE_MS ? 'never' : `${formatAge(ms)} ago`;
}

export function formatCountdown(seconds) {
  const s = Math.max(0, Math.floor(isNumber(seconds) ? seconds : 0));
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, '0')}`;
}

// When a parked link tries again by itself, from its delay in seconds:
// "{m}:{ss}" below 100 minutes, then hours and minutes up to two days, then
// whole days up to a year. Null for a longer delay (or none that is a
// number): such a link waits for the user, not for the clock.
const RETRY_DAYS_MAX = 365;
export function retryAfterText(seconds) {
  if (!isNumber(seconds)) return null;
  const s = Math.max(0, Math.floor(seconds));
  if (s < 100 * 60) return formatCountdown(s);
  const minutes = Math.floor(s / 60);
  if (minutes < 48 * 60) {
    const m = minutes % 60;
    return m === 0 ? `${Math.floor(minutes / 60)} h` : `${Math.floor(minutes / 60)} h ${m} min`;
  }
  const days = Math.floor(minutes / (24 * 60));
  return days <= RETRY_DAYS_MAX ? `${days} days` : null;
}

// The show clock (milliseconds since 1970 on the service's time base) as the
// time of day in the browser's own time zone, to the second: what a show
// owner compares with a wall clock. `zoneOffsetMin` is Date's
// getTimezoneOffset() for that instant (tests pass 0).
export function formatShowClock(ms, zoneOffsetMin = isNumber(ms) ? new Date(ms).getTimezoneOffset() : 0) {
  if (!isNumber(ms) || ms < 0) return DASH;
  const local = Math.floor(ms) - zoneOffsetMin * 60_000;
  const day = ((local % 86_400_000) + 86_400_000) % 86_400_000;
  const h = Math.floor(day / 3_600_000);
  const m = Math.floor(day / 60_000) % 60;
  const s = Math.floor(day / 1000) % 60;
  return `${String(h).padStart(2, '0')}:${String(m).padStart(2, '0')}:${String(s).padStart(2, '0')}`;
}

// A measured quantity with as many decimals as its size deserves: two below
// 1, one below 100, none above; never more than two.
export function formatMeasure(value) {
  if (!isNumber(value)) return DASH;
  const a = Math.abs(value);
  const digits = a < 1 ? 2 : a < 100 ? 1 : 0;
  return new Intl.NumberFormat('en-US', { minimumFractionDigits: 0, maximumFractionDigits: digits }).format(value);
}

// ------------------------------------------------------------- requests

// Whether a reply's `error` is a sentence to show (the connector's routes put
// theirs there, a 409 or a 404 say what holds) rather than a code word
// ("cross_site_request", "unknown_host").
const isSentence = (v) => present(v) && /\s/.test(v.trim());

// The message and code of a failed reply, from its status, reason phrase and
// body text (any of which may be junk): the body's `message`, else an
// `error` that is a sentence, else the status and its reason phrase.
export function replyError(status, statusText, bodyText) {
  let body = null;
  try {
    body = JSON.parse(bodyText);
  } catch {
    body = null;
  }
  let message = `${status} ${statusText ?? ''}`.trimEnd();
  if (isObject(body) && present(body.message)) message = body.message;
  else if (isObject(body) && isSentence(body.error)) message = body.error;
  const code = isObject(body) && isText(body.error) ? body.error : undefined;
  const retryAfterMs = isObject(body) && isNumber(body.retry_after_ms) ? body.retry_after_ms : undefined;
  return retryAfterMs === undefined ? { status, message, code } : { status, message, code, retryAfterMs };
}

// The banner over the page when the status poll fails: a connector that
// refuses the name the page was opened by says which address to use, and
// the page shows that as it stands; anything else reads as unreachable.
export const UNREACHABLE_TEXT = 'Can’t reach the connector service — retrying…';
export function bannerText(error) {
  if (error?.code === 'unknown_host' && isText(error.message) && error.message !== '') return error.message;
  return UNREACHABLE_TEXT;
}

// Pairing is offered unless the start probe got a 404 or no answer at all.
export function provisioningAvailable(probe) {
  if (probe.ok) return true;
  return probe.status !== undefined && probe.status !== 404;
}

// How long a toast stays: 5 s, and an error long enough to need more (a
// refusal that says what to do) the time to read it, about 15 characters a
// second.
export const TOAST_MS = 5000;
export function toastMs(text, success = false) {
  if (success || !isText(text)) return TOAST_MS;
  return Math.max(TOAST_MS, Math.ceil(text.length / 15) * 1000);
}

// ------------------------------------------------------ header and view

export function chooseView(status) {
  if (status.player_required !== true && (status.tokenSet === true || status.provisioned === true)) return 'app';
  return 'setup';
}

// A status from another program reloads the page; a program that keeps
// answering so would otherwise reload it in a tight loop. At most one such
// reload per poll interval (lastMs: the time of the previous one, or null).
export const RELOAD_SPACING_MS = 5000;
export function reloadAllowed(lastMs, nowMs) {
  return !isNumber(lastMs) || nowMs - lastMs >= RELOAD_SPACING_MS || nowMs < lastMs;
}

export function utmSource(status) {
  const word = present(status.player) ? status.player : status.connectorType;
  if (!present(word) || word === 'fpp') return 'fpp-plugin';
  return `${word.toLowerCase().replace(/[^a-z0-9]/g, '')}-connector`;
}

function connectorType(status) {
  if (present(status.connectorType)) return status.connectorType;
  return status.player_required === true ? 'Setup' : 'FPP';
}

function connectorVersion(status) {
  if (present(status.connectorVersion)) return status.connectorVersion;
  return present(status.version) ? status.version : null;
}

export function headerRole(status) {
  const v = connectorVersion(status);
  return v ? `Connector · ${connectorType(status)} · v${v}` : `Connector · ${connectorType(status)}`;
}

export function footerLabel(status) {
  const v = connectorVersion(status);
  return v ? `${connectorType(status)} · V${v}` : connectorType(status);
}

function sessionOf(status) {
  return isObject(status?.session) ? status.session : {};
}

function isRefused(session) {
  return session.state === 'backing_off' && present(session.disconnect_reason);
}

// How long a waiting link has left before it tries again, in ms, `elapsedMs`
// after its status was read: the connector's own count at the read
// (`retry_in_ms`) less the time since, so the page counts down between polls
// and each poll sets it right again. A status without that count gives only
// the whole wait (`retry_delay_ms`), which is shown as it stands. Null when
// the link does not wait.
export function retryLeftMs(session, elapsedMs = 0) {
  const s = isObject(session) ? session : {};
  if (!isNumber(s.retry_delay_ms)) return null;
  if (!isNumber(s.retry_in_ms)) return s.retry_delay_ms;
  return Math.max(0, s.retry_in_ms - Math.max(0, isNumber(elapsedMs) ? elapsedMs : 0));
}

// The whole seconds left of the wait, rounded up: every place that names
// them (pill, chip, refusal card) shows the same number, and "1" until the
// wait is over. Null without a wait, 0 once it is over.
function retrySeconds(session, elapsedMs) {
  const left = retryLeftMs(session, elapsedMs);
  return left === null ? null : Math.ceil(left / 1000);
}

// The link's state in the words of one place (pill or card chip).
function sessionWords(status, words, elapsedMs = 0) {
  const session = sessionOf(status);
  const state = session.state;
  if (isRefused(session)) return { text: words.refused, tone: 'bad' };
  switch (state) {
    case 'active': return { text: words.active, tone: 'ok' };
    case 'connecting': return { text: words.connecting, tone: 'warn' };
    case 'backing_off': {
      // Once the wait is over the link is trying again: no "in 0 s".
      const n = retrySeconds(session, elapsedMs);
      return { text: words.backingOff(n === 0 ? null : n), tone: 'warn' };
    }
    case 'terminal': return { text: words.terminal, tone: 'bad' };
    case 'unlinked': return { text: words.unlinked, tone: 'bad' };
    // "idle": a setup-only run, which has no link to make yet.
    case 'disconnected': case 'idle': case undefined: case null: return { text: words.none, tone: '' };
    default: return { text: DASH, tone: '' };
  }
}

const PILL_WORDS = {
  refused: 'Refused', active: 'Linked', connecting: 'Linking', terminal: 'Failed', none: 'Not linked', unlinked: 'Unlinked',
  backingOff: (n) => (n === null ? 'Reconnecting' : `Reconnecting in ${n}s`),
};
const CHIP_WORDS = {
  refused: 'Refused by Lumenweft — see above', active: 'Active', connecting: 'Connecting', terminal: 'Failed — check token', none: 'Disconnected',
  unlinked: 'Unlinked — pair it again below',
  backingOff: (n) => (n === null ? 'Backing off' : `Backing off — retry in ${n} s`),
};

// `elapsedMs`: the time since the status was read, which a wait's count
// goes down by.
export const sessionPill = (status, elapsedMs = 0) => sessionWords(status, PILL_WORDS, elapsedMs);
export const sessionChip = (status, elapsedMs = 0) => sessionWords(status, CHIP_WORDS, elapsedMs);

function clockOf(status) {
  return isObject(status?.clock) ? status.clock : {};
}

export function clockPill(status) {
  const clock = clockOf(status);
  switch (clock.lock_state) {
    case 'locked':
      return isNumber(clock.offset_uncertainty_ms)
        ? { text: `Clock ±${formatMeasure(clock.offset_uncertainty_ms)} ms`, tone: 'ok' }
        : { text: 'Clock locked', tone: 'ok' };
    case 'acquiring': return { text: 'Clock acquiring', tone: 'warn' };
    case 'degraded': return { text: 'Clock degraded', tone: 'warn' };
    case 'lost': return { text: 'Clock lost', tone: 'bad' };
    case undefined: case null: return { text: `Clock ${DASH}`, tone: '' };
    default: return { text: `Clock ${DASH}`, tone: '' };
  }
}

export const UNREACHABLE_PILLS = { session: { text: 'Not linked', tone: '' }, clock: { text: `Clock ${DASH}`, tone: '' } };

// The pills while the status cannot be read: a connector that does not
// answer is not linked; one that refuses the name the page was opened by
// runs, and may well be linked, but does not say.
export function unreadPills(error) {
  if (error?.code !== 'unknown_host') return UNREACHABLE_PILLS;
  return { session: { text: `Link ${DASH}`, tone: '' }, clock: { text: `Clock ${DASH}`, tone: '' } };
}

// The line over the app view while the connector does not answer: its
// content is what the connector said when it last answered.
export function staleNote(lastReadMs, nowMs) {
  if (!isNumber(lastReadMs) || !isNumber(nowMs)) return null;
  const age = formatAge(Math.max(0, nowMs - lastReadMs));
  return `Not current: what the connector reported ${age} ago, before it stopped answering.`;
}

export function clockCard(status) {
  const clock = clockOf(status);
  const chips = { locked: ['Locked', 'ok'], acquiring: ['Acquiring', 'warn'], degraded: ['Degraded', 'warn'], lost: ['Lost', 'bad'] };
  const state = clock.lock_state;
  const chip = chips[state] ?? [DASH, ''];
  return {
    chip: { text: chip[0], tone: chip[1] },
    offset: isNumber(clock.offset_uncertainty_ms) ? `±${formatMeasure(clock.offset_uncertainty_ms)} ms` : 'n/a',
    frequency: isNumber(clock.freq_uncertainty_ppm) ? `±${formatMeasure(clock.freq_uncertainty_ppm)} ppm` : 'n/a',
    lastSync: syncAge(clock.last_sync_age_ms) ?? 'n/a',
    showClock: formatShowClock(clock.now_lw_ms),
  };
}

export function sessionCard(status, elapsedMs = 0) {
  const session = sessionOf(status);
  return {
    chip: sessionChip(status, elapsedMs),
    messagesSent: messagesCounted(session) ? formatCount(session.messages_sent) : DASH,
    queueDropped: formatCount(session.queue_dropped),
    sessionId: present(session.connector_session_id) ? session.connector_session_id : DASH,
    lastError: present(session.last_error) ? session.last_error : null,
    lastErrorNote: lastErrorNote(status),
  };
}

// The link's last error is the connector's own text, shown as it stands (the
// logs and support use the same words); beside the ones a show owner cannot
// read, a sentence says what happened and what, if anything, to do. Null for
// a text that says it itself (a revoked pairing) or one the page does not know.
const LINK_DROPPED = 'The connection to Lumenweft dropped. The connector reconnects by itself.';
const UNREACHABLE_SERVICE = 'The connector can’t reach Lumenweft. Check this computer’s internet connection; it tries again by itself.';
const SERVICE_TROUBLE = 'Lumenweft’s service answered with an error. The connector tries again by itself.';
const LAST_ERROR_NOTES = [
  [/^ws error: |^ws stream ended$|^no frame from the authority within /, LINK_DROPPED],
  [/^authority closed the session/, 'Lumenweft closed the connection. The connector reconnects by itself.'],
  [/^exchange unreachable: |^resolve |^tcp: |^connect to |^http client: /, UNREACHABLE_SERVICE],
  [/^exchange HTTP |^http error: |^exchange body: |^exchange response shape: /, SERVICE_TROUBLE],
  [/^sender task panicked: |^reader task threw: /,
    'The connector hit a fault of its own on this connection and reconnects by itself. If this keeps coming back, send the logs with “Upload to support…” below.'],
];
export function lastErrorNote(status) {
  const session = sessionOf(status);
  const text = present(session.last_error) ? session.last_error : null;
  if (text === null) return null;
  if (/^authority rejected credentials: /.test(text)) {
    // A saved token waits for a new one (the link's terminal state); a paired
    // credential is tried again, and pairing again replaces it.
    return session.state === 'terminal' || session.credential_mode === 'static'
      ? 'Lumenweft refused the token saved on this computer. Paste a new one from your Lumenweft dashboard under Token below.'
      : 'Lumenweft refused this connector’s credential. It tries again by itself; if this keeps happening, pair it again with “Connect to a different display…” below.';
  }
  const found = LAST_ERROR_NOTES.find(([pattern]) => pattern.test(text));
  return found ? found[1] : null;
}

export function accountLine(status) {
  const session = sessionOf(status);
  // A connector removed from its display runs for no display and no
  // account: naming them would say it still does.
  if (isUnlinked(status)) return null;
  const parts = [];
  if (present(session.display_name)) parts.push(`“${session.display_name}”`);
  if (present(session.owner_email)) parts.push(`Lumenweft account ${session.owner_email}`);
  return parts.length ? parts.join(' · ') : null;
}

// ------------------------------------------------------------ facts bar

// Whether the player plays but its start is held back: the state is active
// (or paused) and no instance was announced to Lumenweft yet.
export function timelineHeld(status) {
  const t = isObject(status?.timeline) ? status.timeline : {};
  return (t.state === 'active' || t.state === 'paused') && t.instance_id === null;
}

export function timelineWord(status) {
  const state = isObject(status?.timeline) ? status.timeline.state : undefined;
  if (timelineHeld(status)) return 'Held back';
  const words = { active: 'Playing', paused: 'Paused', withheld: 'Withheld', stopped: 'Stopped', idle: 'Idle' };
  if (!present(state)) return 'Idle';
  return words[state] ?? 'Idle';
}

// A live session reports its count with its first heartbeat; until then its
// 0 says nothing about what was sent. A connector that was removed from its
// display has no link whose messages to count.
function messagesCounted(session) {
  if (session.unlinked === true || session.state === 'unlinked') return false;
  return isNumber(session.messages_sent) && (session.messages_sent > 0 || isNumber(session.last_heartbeat_lw_ms));
}

export function messagesSent(status) {
  const session = sessionOf(status);
  if (!messagesCounted(session)) return DASH;
  const sent = formatCount(session.messages_sent);
  return isNumber(session.queue_dropped) && session.queue_dropped > 0
    ? `${sent} (\u2212${formatCount(session.queue_dropped)})`
    : sent;
}

export function lastClockSync(status) {
  return syncAge(clockOf(status).last_sync_age_ms) ?? DASH;
}

export function factsBar(status) {
  const rows = mediaRows(status);
  const ready = rows.filter((r) => r.ready).length;
  return {
    timeline: timelineWord(status),
    messagesSent: messagesSent(status),
    lastSync: lastClockSync(status),
    mediaReady: rows.length ? `${ready} / ${rows.length}` : DASH,
  };
}

// ------------------------------------------------------------ player card

const PLAYER_LABELS = { fpp: 'FPP', xschedule: 'xSchedule', ezplayer: 'EZPlayer', lor: 'Light-O-Rama' };

function findCheck(ps, key) {
  const checks = Array.isArray(ps.checks) ? ps.checks : [];
  return checks.find((c) => isObject(c) && c.key === key);
}

// The chip and the warning message of the player's own check.
export function playerCheck(ps) {
  if (ps.player === 'xschedule') {
    const check = findCheck(ps, 'xschedule.force_local_ip');
    if (!check) return { chip: { text: DASH, tone: '' }, message: null };
    if (check.state === 'clear') return { chip: { text: 'Force Local IP blank', tone: 'ok' }, message: null };
    if (check.state === 'set') {
      const ip = isObject(check.detail) && present(check.detail.ip) ? check.detail.ip : 'an address';
      return {
        chip: { text: 'Force Local IP set', tone: 'warn' },
        message: `xSchedule’s Force Local IP is set to ${ip}; Lumenweft may not receive xSchedule’s sync packets. Set it to blank (Edit > Options) per the setup guide.`,
      };
    }
    return { chip: { text: 'Settings not checked', tone: '' }, message: null };
  }
  const check = findCheck(ps, 'fpp.multisync');
  if (!check) return { chip: { text: DASH, tone: '' }, message: null };
  switch (check.state) {
    case 'on': return { chip: { text: 'MultiSync on', tone: 'ok' }, message: null };
    case 'off': return {
      chip: { text: 'MultiSync off', tone: 'bad' },
      message: 'FPP isn’t sending MultiSync packets, so Lumenweft can’t see what’s playing. In FPP, open Status/Control → MultiSync, turn on Send MultiSync Packets, then restart FPPD.',
    };
    case 'restart_pending': return { chip: { text: 'Restart FPPD', tone: 'warn' }, message: 'Restart FPPD to apply MultiSync.' };
    case 'remote_mode': return {
      chip: { text: 'Remote mode', tone: 'bad' },
      message: 'This FPP is in Remote mode — remove Lumenweft here and install it on the FPP that plays your show.',
    };
    default: return { chip: { text: 'MultiSync unknown', tone: '' }, message: null };
  }
}

// The plugin revision line and its warning, from the plugin's commit text.
export function pluginRevision(commit, revisions = PLUGIN_REVISIONS) {
  const value = isText(commit) ? commit.trim().toLowerCase() : '';
  if (!/^(?:[0-9a-f]{40}|[0-9a-f]{64})$/.test(value)) return { text: DASH, warning: null };
  const entry = revisions.get(value.slice(0, 12));
  let text = entry ? `${value.slice(0, 7)} · ${entry.date}` : value.slice(0, 7);
  if (!entry || entry.status === 'current') return { text, warning: null };
  const lead = 'This FPP’s Lumenweft plugin is out of date, so songs can start a little early on phones and jump just after they begin.';
  if (entry.status === 'reinstall') {
    text += ' · out of date, reinstall';
    return { text, warning: `${lead} This copy can’t be updated in place: in FPP, open Content Setup → Plugin Manager, uninstall Lumenweft Connector, install it again, then restart FPPD. Your Lumenweft settings are kept.` };
  }
  text += ' · out of date';
  return { text, warning: `${lead} In FPP, open Content Setup → Plugin Manager, update Lumenweft Connector, then restart FPPD.` };
}

export function hardwareText(platform) {
  const p = isObject(platform) ? platform : {};
  const name = present(p.name) ? p.name : null;
  const model = present(p.model) ? p.model : null;
  if (name && model) return model.toLowerCase().includes(name.toLowerCase()) ? model : `${name} · ${model}`;
  return name ?? model ?? DASH;
}

// What the card says while fppd's status does not answer the connector's
// reads, by who did not answer (`fppd_silence`): the last MultiSync reading
// is then stale, and nothing FPP plays is seen.
const FPPD_SILENT_CHIP = { text: 'FPP not answering', tone: 'bad' };
const FPPD_SILENCES = {
  web_server: {
    chip: FPPD_SILENT_CHIP,
    message: 'FPP’s web server does not answer on this box, so the connector can’t see what FPP plays. If FPP’s own page doesn’t open either, restart the FPP box.',
  },
  fppd: {
    chip: FPPD_SILENT_CHIP,
    message: 'fppd does not answer: FPP’s web server is up, but FPP’s player program (fppd) isn’t running or is stuck, so the connector can’t see what plays. In FPP’s page, open Status/Control and start or restart FPPD.',
  },
  timeout: {
    chip: FPPD_SILENT_CHIP,
    message: 'FPP doesn’t answer in time: its player program (fppd) or its web server is stuck or very busy, so the connector can’t see what plays. Check FPP’s page (Status/Control); if FPPD is stopped or stuck, restart it.',
  },
};

// What the card says of an FPP whose status does not answer; null when it
// answers, before the first read, and on other players.
function fppdSilence(status, player) {
  if (status?.fppd_answering !== false || (player !== null && player !== 'fpp')) return null;
  return Object.hasOwn(FPPD_SILENCES, status.fppd_silence) ? FPPD_SILENCES[status.fppd_silence] : FPPD_SILENCES.timeout;
}

// The player card: from the player status, and on FPP also while fppd does
// not answer before any player status came; null otherwise.
export function playerCard(status) {
  const ps = isObject(status?.player_status) ? status.player_status : null;
  const named = ps && present(ps.player) ? ps.player : null;
  const silence = fppdSilence(status, ps ? named : (present(status?.player) ? status.player : null));
  if (!ps && !silence) return null;
  const player = named ?? (silence ? 'fpp' : null);
  const report = ps ?? {};
  const check = silence ?? playerCheck(report);
  let software = DASH;
  if (player) {
    software = PLAYER_LABELS[player] ?? player;
    if (present(report.player_version)) software += ` ${report.player_version}`;
  }
  const plugin = player === 'fpp' ? pluginRevision(isObject(report.plugin) ? report.plugin.commit : undefined) : null;
  const warnings = [check.message, plugin?.warning].filter((w) => w);
  return {
    chip: check.chip,
    software,
    hardware: hardwareText(report.platform),
    os: isObject(report.platform) && present(report.platform.os) ? report.platform.os : DASH,
    plugin: plugin ? plugin.text : null,
    warnings,
  };
}

// ------------------------------------------------------------ media

// Why the connector holds a start back, in the clock's own state.
function heldReason(status) {
  const lock = clockOf(status).lock_state;
  const clockWords = { acquiring: 'still syncing', degraded: 'degraded', lost: 'lost' };
  const now = clockWords[lock];
  const base = 'Held back — the show clock isn’t locked yet, so phones aren’t told about this song until it is';
  return now ? `${base} (clock ${now}).` : `${base}.`;
}

const STOP_LINES = {
  SourceIdle: 'Stopped — the player stopped',
  SourceLost: 'Stopped — the player went quiet',
  OperatorStop: 'Stopped by the operator',
  MediaNotReady: 'Withheld — this song isn’t ready on Lumenweft yet, so phones don’t play it',
};

export function timelineLine(status) {
  const t = isObject(status?.timeline) ? status.timeline : {};
  if (timelineHeld(status)) return heldReason(status);
  if (t.state === 'paused') return 'Paused';
  if (t.state === 'active') return 'Playing';
  if (present(t.asserted_stop)) return STOP_LINES[t.asserted_stop] ?? timelineWord(status);
  return timelineWord(status);
}

export function currentFile(status) {
  const t = isObject(status?.timeline) ? status.timeline : {};
  if (present(t.current_file)) return t.current_file;
  return present(status?.currentFile) ? status.currentFile : DASH;
}

const MAX_PROBLEMS_SHOWN = 5;

// The media problem card: headings, at most five entries and the closing line;
// null when there is nothing to report.
export function mediaProblems(status) {
  const list = Array.isArray(status?.media_problems) ? status.media_problems.filter(isObject) : [];
  const folders = list.filter((p) => p.folder === true);
  const files = list.filter((p) => p.folder !== true);
  if (!list.length) return null;
  const headings = [];
  if (folders.length === 1) headings.push('1 media folder couldn’t be read — its files stay as last seen, but new or changed files there won’t reach Lumenweft.');
  else if (folders.length > 1) headings.push(`${folders.length} media folders couldn’t be read — their files stay as last seen, but new or changed files there won’t reach Lumenweft.`);
  if (files.length === 1) headings.push('1 media file couldn’t be read and won’t play over Lumenweft.');
  else if (files.length > 1) headings.push(`${files.length} media files couldn’t be read and won’t play over Lumenweft.`);
  const entries = [...folders, ...files].slice(0, MAX_PROBLEMS_SHOWN).map((p) => {
    const name = p.folder === true ? (present(p.path) ? p.path : p.file_name) : p.file_name;
    const base = present(name) ? name : DASH;
    return present(p.error) ? `${base} — ${p.error}` : base;
  });
  const more = list.length - entries.length;
  return { headings, entries, more: more > 0 ? `…and ${more} more (see the log).` : null };
}

export function mediaRows(status) {
  const readiness = Array.isArray(status?.readiness) ? status.readiness.filter(isObject) : [];
  const uploads = Array.isArray(status?.uploads) ? status.uploads.filter(isObject) : [];
  return readiness.map((r) => {
    const name = present(r.media_name) ? r.media_name : (present(r.media_id) ? r.media_id : DASH);
    const upload = uploads.find((u) => u.media_id === r.media_id && isObject(u.status));
    const row = { name, chip: null, note: null, progress: null, ready: r.state === 'ready' };
    const phase = upload?.status.phase;
    if (phase === 'uploading') {
      const { sent_bytes: sent, total_bytes: total } = upload.status;
      if (isNumber(total) && total > 0) {
        const p = Math.min(100, Math.round((100 * (isNumber(sent) ? sent : 0)) / total));
        row.chip = { text: `Uploading ${p}%`, tone: 'ok' };
        row.progress = p;
      } else {
        row.chip = { text: 'Uploading', tone: 'ok' };
      }
      row.note = 'Uploading to Lumenweft — no phone audio for this item yet.';
    } else if (phase === 'queued') {
      row.chip = { text: 'Queued', tone: 'warn' };
      row.note = 'Waiting to upload — no phone audio for this item yet.';
    } else if (phase === 'failed') {
      row.chip = { text: 'Upload failed', tone: 'bad' };
      row.note = present(upload.status.error) ? upload.status.error : 'Upload failed — retrying automatically.';
    } else if (r.state === 'ready') {
      row.chip = { text: 'Ready', tone: 'ok' };
    } else if (r.state === 'not_ready') {
      row.chip = { text: 'Processing', tone: 'warn' };
      row.note = 'Transcoding on the Lumenweft cloud — no phone audio for this item yet.';
    } else {
      row.chip = { text: 'Unknown', tone: '' };
    }
    return row;
  });
}

export const NO_MEDIA = 'No media declared yet — items appear when your player shares its playlist.';

// ------------------------------------------------------------ logs

export const LOG_LEVELS = ['DEBUG', 'INFO', 'WARN', 'ERROR'];
const LOG_WORD = /\b(TRACE|DEBUG|INFO|WARN|ERROR)\b/;

// Each line split into the text before its level word, the word, and the rest.
export function logLines(text) {
  if (!isText(text) || text === '') return [];
  return text.split('\n').map((line) => {
    const m = LOG_WORD.exec(line);
    if (!m) return { before: line, level: null, after: '' };
    return { before: line.slice(0, m.index), level: m[1], after: line.slice(m.index + m[1].length) };
  });
}

export const FOLLOW_SLACK_PX = 48;

// Whether the pane still follows its end after the user scrolled it.
export function followAfterScroll({ scrollTop, scrollHeight, clientHeight }) {
  return scrollHeight - clientHeight - scrollTop <= FOLLOW_SLACK_PX;
}

// -------------------------------------------------------- switch-state

// The green note that this display runs the new connector and streams to
// Lumenweft; none while the link is down (unlinked, refused, its credential
// refused, backing off), when it would say the opposite of the pill and of
// the session card.
// A connector that does not answer (`unreachable`) streams nothing either.
export function runningNoteShown(switchStateSeen, status, unreachable = false) {
  return switchStateSeen && !unreachable && !isUnlinked(status) && !linkDown(status);
}

// Whether the link is down now: waiting to try again, or given up.
function linkDown(status) {
  const state = sessionOf(status).state;
  return state === 'backing_off' || state === 'terminal';
}

// Whether a pairing that just succeeded should ask the link to try again at
// once: a link parked after the service dropped or refused the old
// credential otherwise waits out its parked delay (a minute or more) before
// it tries the new one.
export function recheckAfterPairing(status) {
  return isUnlinked(status) || isRefused(sessionOf(status));
}

// The session's state word, for noticing when the link comes up again.
export function sessionState(status) {
  const state = sessionOf(status).state;
  return isText(state) ? state : null;
}

export function runningNote(switchState) {
  const s = isObject(switchState) ? switchState : {};
  const parts = [];
  if (present(s.display_id)) parts.push(`Display ${s.display_id}`);
  if (present(s.connector_id)) parts.push(`Connector ${s.connector_id}`);
  return {
    title: 'This display is running the new Lumenweft connector',
    line: parts.length ? parts.join(' · ') : 'Linked and streaming to Lumenweft.',
  };
}

// -------------------------------------------------------- settings model

export const PLAYER_FOLDERS = {
  xschedule: { show: true, media: true, videos: false },
  ezplayer: { show: true, media: true, videos: false },
  lor: { show: false, media: true, videos: false },
  fpp: { show: false, media: true, videos: true },
};
const NO_FOLDERS = { show: false, media: false, videos: false };

export function folderFields(player) {
  return PLAYER_FOLDERS[player] ?? NO_FOLDERS;
}

export const playerSupported = (word) => word !== 'lor';

function offered(model) {
  return Array.isArray(model?.players) ? model.players.filter((p) => isObject(p) && present(p.value)) : [];
}

export function preselectPlayer(model) {
  if (present(model?.player)) return model.player;
  const players = offered(model);
  const detected = Array.isArray(model?.detected) ? model.detected : [];
  const found = detected.find((w) => playerSupported(w) && players.some((p) => p.value === w));
  if (found) return found;
  return players.length ? players[0].value : null;
}

export function playerLabel(model, word) {
  const p = offered(model).find((x) => x.value === word);
  return p && present(p.label) ? p.label : null;
}

// The player settings form is the page's on Windows and for a non-FPP player.
export function showPlayerForm(model) {
  if (!isObject(model)) return false;
  return model.platform === 'windows' || (present(model.running_player) && model.running_player !== 'fpp');
}

export function playerOptions(model) {
  const detected = Array.isArray(model?.detected) ? model.detected : [];
  const options = [];
  if (!present(model?.player)) options.push({ value: '', label: 'Choose…' });
  for (const p of offered(model)) {
    let label = present(p.label) ? p.label : p.value;
    if (!playerSupported(p.value)) label += ' (not supported yet)';
    if (p.detected === true || detected.includes(p.value)) label += ' — found on this computer';
    options.push({ value: p.value, label });
  }
  return options;
}

export const FALLBACK_SHOW_PLACEHOLDER = 'C:\\Users\\you\\Documents\\Show';
export const LINUX_SHOW_PLACEHOLDER = '/home/you/show';

// Whether the setup view asks for the show player: always on Windows, and on
// any computer while no usable player is chosen (a Linux computer that is not
// an FPP box, or a player setting the connector does not know).
export function playerStepShown(model, status) {
  if (!isObject(model)) return false;
  return model.platform === 'windows' || status?.player_required === true;
}

// The line above the chooser: what to do, and why the configured player was
// not used when the file names one the connector does not know.
export function playerStepText(model, credential = false) {
  const lead = credential
    ? 'First, tell the connector which show player runs on this computer. It then links to your Lumenweft display with the credential it holds.'
    : 'First, tell the connector which show player runs on this computer. Then you’ll connect it to your Lumenweft display.';
  if (!present(model?.player_error)) return lead;
  const named = present(model?.player_unknown) ? `names “${model.player_unknown}” as the show player, which this connector doesn’t know` : 'names a show player this connector doesn’t know';
  return `${lead} The settings file ${named}, so nothing runs until you choose one here.`;
}

// On an FPP box a player setting the connector does not know runs FPP (a
// typo never stops a show): the note names the value so it can be put right.
export function unknownPlayerNote(model) {
  if (!present(model?.player_unknown) || present(model?.player_error)) return null;
  const runs = PLAYER_LABELS[model.running_player] ?? PLAYER_LABELS[model.player] ?? 'FPP';
  return `The settings file names “${model.player_unknown}” as the show player, which this connector doesn’t know, so it runs ${runs}, this box’s player.`;
}

export function folderHint(player, model, ez) {
  const fallback = model?.platform === 'linux' ? LINUX_SHOW_PLACEHOLDER : FALLBACK_SHOW_PLACEHOLDER;
  if (player === 'xschedule') {
    const d = model?.show_dir_default;
    return present(d)
      ? { hint: `Leave empty to use xSchedule’s own show folder (${d}).`, placeholder: d }
      : { hint: 'Leave empty to use xSchedule’s own show folder.', placeholder: fallback };
  }
  if (player === 'ezplayer') {
    const open = isObject(ez) ? ez.open_folder : undefined;
    return present(open)
      ? { hint: `Leave empty to use the folder EZPlayer has open (${open}).`, placeholder: open }
      : { hint: 'Leave empty to use the folder EZPlayer has open.', placeholder: fallback };
  }
  return { hint: '', placeholder: fallback };
}

// The EZPlayer note and its tone, and the short form of the setup line.
export function ezplayerNote(ez) {
  const e = isObject(ez) ? ez : {};
  const override = present(e.show_dir_override) ? e.show_dir_override : null;
  const open = present(e.open_folder) ? e.open_folder : null;
  const port = e.web_port ?? DASH;
  if (e.mismatch === true && override && open) {
    return {
      text: `The show folder set here (${override}) isn’t the one EZPlayer has open (${open}). The connector reads the songs from ${override}; leave the field empty to follow EZPlayer.`,
      tone: 'warn',
      short: 'the show folder set here isn’t the one EZPlayer has open',
    };
  }
  const short = override ? null : (e.state === 'open' ? `EZPlayer has open: ${open ?? DASH}` : 'open your show in EZPlayer');
  if (e.state === 'open') return { text: `EZPlayer has open: ${open ?? DASH}`, tone: 'ok', short };
  if (e.state === 'no_show') {
    return { text: override ? 'EZPlayer has no show open.' : 'EZPlayer has no show open. Open your show in EZPlayer.', tone: 'warn', short };
  }
  if (override) return { text: `EZPlayer isn’t reachable on port ${port}. Is it running?`, tone: 'warn', short };
  if (present(e.show_dir)) {
    return { text: `EZPlayer isn’t reachable on port ${port}. The songs are from the show it last had open (${e.show_dir}).`, tone: 'warn', short };
  }
  return { text: `EZPlayer isn’t reachable on port ${port}. Start EZPlayer and open your show: the connector finds the songs in the show it has open.`, tone: 'warn', short };
}

export function portNote(model) {
  const inUse = model?.web_port_in_use;
  if (isNumber(inUse) && inUse !== 0 && inUse !== model.web_port) return `Listening on ${inUse} now.`;
  return 'This page’s port. Another Lumenweft connector (LOR) uses 8089 too; this one moves to 8189 if it’s taken.';
}

export function restartRow(model) {
  if (model?.restart_required !== true) return null;
  return model.restart_available === true
    ? { text: 'Saved. Restart the connector to use the new settings.', button: true }
    : { text: 'Saved. Restart the connector service to use the new settings.', button: false };
}

// The body of the settings save, or the toast that refuses it. Folder values
// are sent as typed: the server decides what a blank means.
export function settingsSaveBody({ player, webPort, showDir, mediaDir, videosDir }) {
  if (!present(player)) return { error: 'Choose your show player.' };
  const portText = isText(webPort) ? webPort.trim() : String(webPort ?? '');
  if (!/^[0-9]+$/.test(portText) || Number(portText) < 1024 || Number(portText) > 65535) {
    return { error: 'The port is a number from 1024 to 65535.' };
  }
  const body = { player, web_port: Number(portText) };
  const f = folderFields(player);
  if (f.show) body.show_dir = showDir ?? '';
  if (f.media) body.media_dir = mediaDir ?? '';
  if (f.videos) body.videos_dir = videosDir ?? '';
  return { body };
}

export function setupSaveBody(player, showDir) {
  const body = { player };
  if (folderFields(player).show) body.show_dir = (showDir ?? '').trim();
  return body;
}

// The port the connector should be followed to after a restart, or null.
export function restartTargetPort(model) {
  const inUse = model?.web_port_in_use;
  return isNumber(inUse) && isNumber(model.web_port) && inUse !== model.web_port ? model.web_port : null;
}

export function pagePort(location) {
  if (present(location.port)) return Number(location.port);
  return location.protocol === 'https:' ? 443 : 80;
}

// Whether the restart wait is over, from the run ids before and now.
export function restartedRun(before, now) {
  return !present(before) || !present(now) || before !== now;
}

// ------------------------------------------------------------ token

export function tokenPlaceholder(status) {
  if (status?.tokenSet === true) return 'Token saved — paste a new one to replace it';
  if (status?.provisioned === true) return 'Paired — no manual token saved';
  return 'Paste your device token';
}

export function trimmedToken(value) {
  const token = (value ?? '').trim();
  return token === '' ? { error: 'Token can’t be empty.' } : { token };
}

// ---------------------------------------------------------- email

export function validEmail(value) {
  return /^[^\s@]+@[^\s@]+\.[^\s@]+$/.test((value ?? '').trim());
}

// ---------------------------------------------------------- pairing

export function pairingWord(state) {
  return isText(state) ? state.toLowerCase().replace(/[_\-\s]/g, '') : '';
}

const TEN_MINUTES_MS = 10 * 60 * 1000;

export function pairingExpiry(expiresAt, nowMs) {
  if (isNumber(expiresAt)) return expiresAt > 1e12 ? expiresAt : expiresAt * 1000;
  if (isText(expiresAt)) {
    const t = Date.parse(expiresAt);
    if (Number.isFinite(t)) return t;
  }
  return nowMs + TEN_MINUTES_MS;
}

function withQuery(base, members) {
  const url = new URL(base);
  for (const [k, v] of Object.entries(members)) url.searchParams.set(k, v);
  return url.toString();
}

function validHttpUrl(text) {
  if (!present(text)) return false;
  try {
    const u = new URL(text);
    return u.protocol === 'https:' || u.protocol === 'http:';
  } catch {
    return false;
  }
}

export function pairingAddress(verificationUri, utm) {
  const base = validHttpUrl(verificationUri) ? verificationUri : DEVICES_URL;
  return withQuery(base, { utm_source: utm, utm_medium: 'connector', utm_campaign: 'pairing' });
}

export function onboardingAddress(utm) {
  return withQuery(DEVICES_URL, { create: 'display', utm_source: utm, utm_medium: 'connector', utm_campaign: 'onboarding' });
}

// What a pairing answer does to the panel: one of
// {kind: 'code', code, expiry}, {kind: 'result', result}, {kind: 'contacting'},
// or {kind: 'none'}.
export function applyPairing(answer, codeShown, nowMs) {
  const a = isObject(answer) ? answer : {};
  switch (pairingWord(a.state)) {
    case 'awaitingapproval':
      if (!isText(a.user_code) || a.user_code === codeShown) return { kind: 'none' };
      return { kind: 'code', code: a.user_code, expiry: pairingExpiry(a.expires_at, nowMs), uri: a.verification_uri_complete };
    case 'succeeded':
      return { kind: 'result', result: pairingResult('succeeded', a.display_name), answer: a };
    case 'failed': {
      const reason = isText(a.reason) ? a.reason : '';
      const lower = reason.toLowerCase();
      if (lower.includes('denied')) return { kind: 'result', result: pairingResult('denied') };
      if (lower.includes('expire')) return { kind: 'result', result: pairingResult('expired') };
      return { kind: 'result', result: pairingResult('failed', reason) };
    }
    case 'requesting':
      return { kind: 'contacting' };
    default:
      return { kind: 'none' };
  }
}

export function pairingResult(kind, detail) {
  switch (kind) {
    case 'succeeded': return {
      kind, tone: 'ok', title: 'Approved', retry: false,
      heading: present(detail) ? `Connected as ${detail}` : 'Connected to Lumenweft',
      note: 'Provisioned — linking to the authority and syncing the clock now. The dashboard takes over from here.',
    };
    case 'denied': return {
      kind, tone: 'bad', title: 'Denied', retry: true, heading: `Request denied on ${SITE}`,
      note: 'Nothing was linked to this device. If you didn’t deny it yourself, no action is needed.',
    };
    case 'expired': return {
      kind, tone: 'warn', title: 'Expired', retry: true, heading: 'Code expired',
      note: 'The code ran out before it was approved, and nothing was linked. Start again when you’re ready to approve.',
    };
    default: return {
      kind: 'failed', tone: 'bad', title: 'Failed', retry: true, heading: `Can’t reach ${SITE}`,
      note: present(detail) ? detail : 'Check the device’s internet connection and try again — or use manual token entry below.',
    };
  }
}

// The settings' link row from the pairing answer and the status: a
// connector the service unlinked (its credential refused for good) is not
// linked, whatever the last pairing said, and is offered a new pairing.
// While the connector does not answer (`unreachable`: stopped, or gone),
// nothing of it is linked now: the row says paired, as the pill says not
// linked.
export function linkRow(answer, status = null, unreachable = false) {
  const a = isObject(answer) ? answer : {};
  if (isUnlinked(status)) {
    return {
      title: 'Not linked — Lumenweft removed this connector from its display',
      line: 'Pair it again with “Connect to a display…”.',
      button: 'Connect to a display…',
    };
  }
  if (pairingWord(a.state) !== 'succeeded') {
    // Not paired (a token saved by hand, or no answer yet): the row follows
    // the link alone, once the status is known.
    if (status === null && !unreachable) return null;
    return {
      title: unreachable || linkDown(status) ? 'Not connected to Lumenweft now' : 'Linked to Lumenweft',
      line: null,
      button: 'Connect to a different display…',
    };
  }
  let title = present(a.display_name) ? `Linked to ${a.display_name}` : 'Linked to Lumenweft';
  if (unreachable || linkDown(status)) {
    title = present(a.display_name) ? `Paired with ${a.display_name} — not connected now` : 'Paired with Lumenweft — not connected now';
  }
  return {
    title,
    line: present(a.connector_name) ? `Connector ID ${a.connector_name}` : null,
    button: 'Connect to a different display…',
  };
}

// Whether the approved note of a pairing ("linking to the authority … now")
// has come true, so the panel can let it go: the link is up on a connection
// made since the pairing started (another session id than the one then, or
// up after it was seen down). `watch` is what the page noted when the
// pairing started, from approvalWatch; each status read since goes through
// approvalLinked, which notes a link seen down.
export function approvalWatch(status) {
  const session = sessionOf(status);
  return { sessionId: present(session.connector_session_id) ? session.connector_session_id : null, sawDown: session.state !== 'active' };
}
export function approvalLinked(watch, status) {
  const session = sessionOf(status);
  if (session.state !== 'active') {
    watch.sawDown = true;
    return false;
  }
  const id = present(session.connector_session_id) ? session.connector_session_id : null;
  return watch.sawDown || (id !== null && id !== watch.sessionId);
}

// The service refused this connector's credential for good (it was removed
// from its display): the link stays down until it is paired again.
export function isUnlinked(status) {
  const session = sessionOf(status);
  return session.unlinked === true || session.state === 'unlinked';
}

// ---------------------------------------------------------- refusal

const REFUSALS = {
  cloud_player_display: ['This display is set up as a Cloud Player', `On ${SITE} this display plays from the cloud, so it doesn’t take a show player like this one. In your dashboard, switch the display to a local player — or pair this connector with a different display — then press Retry.`],
  not_designated_connector: ['Another player is active for this display', `This display is set to follow a different connector. Make this one the display’s active player on ${SITE}, then press Retry.`],
  not_paired_to_display: ['This connector is no longer paired with this display', `It was removed from the display on ${SITE}. Pair it again with “Connect to a different display” below.`],
  display_archived: ['This display is archived', `Restore the display on ${SITE}, or pair this connector with another one, then press Retry.`],
  display_not_found: ['Lumenweft can’t find this display', 'It may have been deleted. Pair this connector again with “Connect to a different display” below.'],
  role_mismatch: ['Lumenweft doesn’t recognise this connector’s role', 'The credential on this computer belongs to a different kind of device. Pair this connector again.'],
  entitlement_denied: ['Lumenweft refused the connection', `Your plan or the display’s settings don’t allow this connector right now. Check the display on ${SITE}, then press Retry.`],
};

// The refusal card, or null when the link is not refused. `elapsedMs`: the
// time since the status was read (the countdown goes down by it); `pairing`:
// whether this connector offers pairing. `action` is the card's button:
// 'retry' ("Retry now") for a link the service sent away, 'pair' for one
// removed from its display (a re-check would only exchange the revoked
// credential again), or null.
export function refusalCard(status, { elapsedMs = 0, pairing = true } = {}) {
  const session = sessionOf(status);
  if (isUnlinked(status)) {
    return {
      reason: 'unlinked',
      title: 'This connector is no longer linked to a display',
      text: pairing
        ? `Lumenweft removed it from its display. Pair it again with “Connect to a display…” — it links by itself once you approve it on ${SITE}.`
        : 'Lumenweft removed it from its display. Paste a new device token from your Lumenweft dashboard under Token below.',
      countdown: null,
      action: pairing ? 'pair' : null,
    };
  }
  if (!isRefused(session)) return null;
  const reason = session.disconnect_reason;
  let pair = REFUSALS[reason];
  if (!pair && (reason.startsWith('takeover') || reason.startsWith('superseded'))) {
    pair = ['Another connector took over this display', 'A connector elsewhere is running this display now. If that’s not intended, stop it, then press Retry.'];
  }
  pair ??= ['Lumenweft sent this connector away', `Lumenweft gave the reason “${reason}”. Check the display on ${SITE}, then press Retry.`];
  let countdown = null;
  const seconds = retrySeconds(session, elapsedMs);
  if (seconds !== null) {
    const when = retryAfterText(seconds);
    if (when === null) countdown = 'It won’t try again by itself: press Retry now once that is done.';
    else if (seconds === 0) countdown = 'It is trying again by itself now.';
    else countdown = `Otherwise it tries again by itself in ${when}.`;
  }
  return { reason, title: pair[0], text: pair[1], countdown, action: 'retry' };
}

// The sentence of a text the connector wrote for a log, begun with a capital
// and ended with a stop, to stand first in a toast.
function asSentence(text) {
  const t = text.trim();
  const first = t.charAt(0).toUpperCase() + t.slice(1);
  return /[.!?…]$/.test(first) ? first : `${first}.`;
}

export function recheckOutcome(error) {
  if (!error) return { text: 'Trying again now…', success: true };
  if (error.status === 429) {
    // Asked again within ten seconds of the last try: the link tried then,
    // and the card shows how that ended.
    const seconds = isNumber(error.retryAfterMs) ? Math.max(1, Math.ceil(error.retryAfterMs / 1000)) : null;
    return {
      text: seconds === null
        ? 'It tried again a moment ago — give it a few seconds.'
        : `It tried again a moment ago — you can ask again in ${seconds} s.`,
      success: false,
    };
  }
  if (error.status === 409) {
    // The card was drawn while the link waited; it has gone on since (it is
    // trying, linked, or waits for the network): the connector's sentence,
    // and where to see what it does.
    const said = isText(error.message) && error.message !== '' && !/^409\b/.test(error.message)
      ? `${asSentence(error.message)} ` : '';
    return { text: `${said}It isn’t waiting after a refusal any more: the status on this page shows what it does now.`, success: false };
  }
  return { text: error.message || 'Couldn’t retry.', success: false };
}

// ---------------------------------------------------------- setup texts

// The setup view's texts. `pairing`: the connector offers pairing;
// `windows`: the view asks for the show player first (always on Windows,
// elsewhere while none is chosen); `credential`: a token or a device token
// is saved already, so nothing is left to pair or paste.
export function setupTexts({ pairing, windows, credential = false }) {
  let steps;
  let intro;
  let onboarding = false;
  if (credential && windows) {
    return {
      intro: 'This connector already holds its Lumenweft credential. Choose the show player it follows, and it links by itself.',
      onboarding: null,
      steps: ['Choose your show player.', 'The connector restarts and links with the saved credential.', 'Done: it syncs its clock and follows your show.']
        .map((s, i) => `0${i + 1} — ${s}`),
      tokenFolded: false,
      tokenShown: false,
    };
  }
  if (pairing) {
    intro = `This connector isn’t linked to a display yet. You’ll approve it on ${SITE} in your own browser — no tokens to copy.`;
    steps = ['Click “Connect to Lumenweft” and note the code.', `On ${SITE}, sign in or create an account, then approve this connector — any browser works, your phone included.`, 'The connector links, syncs its clock, and uploads media automatically.'];
  } else {
    intro = 'This connector isn’t linked to a display yet. Paste the device token from your Lumenweft dashboard — everything else is automatic.';
    onboarding = true;
    steps = ['Paste the token and save.', 'The connector links and syncs its clock (about a minute).', 'Media uploads and transcodes automatically as your player declares it.'];
  }
  if (windows) {
    steps = ['Choose your show player.',
      pairing ? `Connect it to your display: approve this computer on ${SITE}.` : 'Paste the device token from your Lumenweft dashboard and save.',
      'Done: the connector links, syncs its clock and follows your show.'];
  }
  return {
    intro,
    onboarding: onboarding
      ? `New to Lumenweft? Create an account on ${SITE} (Google, Apple or email — there’s a free plan), create your display, add a Local player and copy its token.`
      : null,
    steps: steps.map((s, i) => `0${i + 1} — ${s}`),
    tokenFolded: pairing,
    tokenShown: true,
  };
}

// ---------------------------------------------------------- rollback

export function rollbackNote(answer) {
  return isObject(answer) && answer.site_flip === 'failed'
    ? 'Switching back — but we could not reach Lumenweft to finish it. Open your dashboard and switch this display to the classic connector there, or viewers may not be able to join.'
    : 'Switching back — the classic interface will replace this page in about a minute.';
}
