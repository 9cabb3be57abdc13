import { test } from 'node:test';
import assert from 'node:assert/strict';
import * as L from '../src/logic.mjs';

// Runs one named row per case: fn(input) must give want.
function table(title, fn, rows) {
  for (const [name, input, want] of rows) {
    test(`${title}: ${name}`, () => assert.deepEqual(fn(input), want));
  }
}

table('age', L.formatAge, [
  ['absent', undefined, 'n/a'],
  ['negative', -1, 'n/a'],
  ['not finite', Infinity, 'n/a'],
  ['milliseconds', 999, '999 ms'],
  ['seconds', 1500, '2 s'],
  ['just under a minute', 59_000, '59 s'],
  ['minutes', 90_000, '2 min'],
  ['hours with a decimal', 5_400_000, '1.5 h'],
  ['whole hours without a decimal', 7_200_000, '2 h'],
]);

table('last synchronisation', L.syncAge, [
  ['absent', undefined, null],
  ['seconds ago', 4200, '4 s ago'],
  ['a long outage is still an age', 30 * 3_600_000, '30 h ago'],
  ['the never-synchronised value', 4503599627370495, 'never'],
  ['a negative age is none', -5, null],
]);

test('a clock that never synchronised reads “never” in the facts bar and the clock card', () => {
  const status = { clock: { lock_state: 'acquiring', last_sync_age_ms: 4503599627370495 } };
  assert.equal(L.factsBar(status).lastSync, 'never');
  assert.equal(L.clockCard(status).lastSync, 'never');
});

test('an unknown clock fact reads “—” in the facts bar and “n/a” in the clock card', () => {
  assert.equal(L.factsBar({ clock: {} }).lastSync, '—');
  assert.equal(L.clockCard({ clock: {} }).lastSync, 'n/a');
  assert.equal(L.factsBar({ clock: { last_sync_age_ms: -1 } }).lastSync, '—');
});

table('countdown', L.formatCountdown, [
  ['zero', 0, '0:00'],
  ['negative counts as zero', -5, '0:00'],
  ['two-digit seconds', 65, '1:05'],
  ['minutes are not reduced', 3725, '62:05'],
]);

table('a parked link’s retry', L.retryAfterText, [
  ['absent', undefined, null],
  ['seconds', 65, '1:05'],
  ['minutes are not reduced below 100', 3725, '62:05'],
  ['just under 100 minutes', 5999, '99:59'],
  ['hours and minutes', 100 * 60, '1 h 40 min'],
  ['whole hours', 6 * 3600 + 59, '6 h'],
  ['just under two days', 48 * 3600 - 1, '47 h 59 min'],
  ['days', 3 * 86_400 + 5000, '3 days'],
  ['a year', 365 * 86_400, '365 days'],
  ['longer than a year: not by itself', 366 * 86_400, null],
  ['the largest delay the link reports', (2 ** 64 - 1) / 1000, null],
  ['not finite', Infinity, null],
]);

test('the refusal card says when, or that it will not retry by itself, for any delay', () => {
  const card = (ms) => L.refusalCard({ session: { state: 'backing_off', disconnect_reason: 'display_archived', retry_delay_ms: ms } }).countdown;
  assert.equal(card(2 ** 64 - 1), 'It won’t try again by itself: press Retry now once that is done.');
  assert.equal(card(9_000_000), 'Otherwise it tries again by itself in 2 h 30 min.');
  assert.equal(card(4 * 86_400_000), 'Otherwise it tries again by itself in 4 days.');
  assert.doesNotMatch(card(2 ** 64 - 1), /\d{4,}/);
});

// The show clock is a time of day (tests fix the zone offset at 0, then at
// one hour east), never hours since 1970.
test('show clock: a time of day, never hours since 1970', () => {
  assert.equal(L.formatShowClock(undefined), '—');
  assert.equal(L.formatShowClock(-1), '—');
  assert.equal(L.formatShowClock(1_797_231_130_153, 0), '06:52:10');
  assert.equal(L.formatShowClock(90_061_001, 0), '01:01:01');
  assert.equal(L.formatShowClock(90_061_001, -60), '02:01:01');
});

table('measures', L.formatMeasure, [
  ['absent', undefined, '—'],
  ['long float below 100 keeps one decimal', 2.6274594000000002, '2.6'],
  ['below 1 keeps two', 0.123456, '0.12'],
  ['large is whole', 1234.56, '1,235'],
  ['whole stays whole', 3, '3'],
]);

table('message count', L.messagesSent, [
  ['absent', {}, '—'],
  ['thousands separators', { session: { messages_sent: 1234567 } }, '1,234,567'],
  ['dropped with a minus sign', { session: { messages_sent: 1200, queue_dropped: 1500 } }, '1,200 (\u22121,500)'],
  ['nothing dropped', { session: { messages_sent: 3, queue_dropped: 0 } }, '3'],
  ['a live session before its first count', { session: { state: 'active', messages_sent: 0 } }, '—'],
  ['zero once counted', { session: { state: 'active', messages_sent: 0, last_heartbeat_lw_ms: 1700000000000 } }, '0'],
  ['none once the link was removed', { session: { state: 'unlinked', unlinked: true, messages_sent: 812 } }, '—'],
]);

test('the session card shows no count before the session’s first one', () => {
  assert.equal(L.sessionCard({ session: { state: 'active', messages_sent: 0 } }).messagesSent, '—');
  assert.equal(L.sessionCard({ session: { state: 'active', messages_sent: 12, last_heartbeat_lw_ms: 1 } }).messagesSent, '12');
});

table('view', L.chooseView, [
  ['first run without a credential', {}, 'setup'],
  ['a saved token', { tokenSet: true }, 'app'],
  ['a paired credential', { provisioned: true }, 'app'],
  ['no player chosen yet even with a credential', { tokenSet: true, player_required: true }, 'setup'],
]);

table('campaign source', L.utmSource, [
  ['no status words', {}, 'fpp-plugin'],
  ['fpp', { player: 'fpp' }, 'fpp-plugin'],
  ['player word wins over the type', { player: 'xschedule', connectorType: 'FPP' }, 'xschedule-connector'],
  ['type lower-cased and cleaned', { connectorType: 'Light-O-Rama 6' }, 'lightorama6-connector'],
]);

table('header role', L.headerRole, [
  ['type and version', { connectorType: 'xSchedule', connectorVersion: '2.1.0' }, 'Connector · xSchedule · v2.1.0'],
  ['version fallback', { connectorType: 'FPP', version: '1.0' }, 'Connector · FPP · v1.0'],
  ['setup without a type', { player_required: true }, 'Connector · Setup'],
  ['FPP by default', {}, 'Connector · FPP'],
]);

test('footer label', () => {
  assert.equal(L.footerLabel({ connectorType: 'EZPlayer', version: '3' }), 'EZPlayer · V3');
  assert.equal(L.footerLabel({}), 'FPP');
});

table('session pill', L.sessionPill, [
  ['refused', { session: { state: 'backing_off', disconnect_reason: 'display_archived', retry_delay_ms: 5000 } }, { text: 'Refused', tone: 'bad' }],
  ['active', { session: { state: 'active' } }, { text: 'Linked', tone: 'ok' }],
  ['connecting', { session: { state: 'connecting' } }, { text: 'Linking', tone: 'warn' }],
  ['backing off rounds the delay', { session: { state: 'backing_off', retry_delay_ms: 2600 } }, { text: 'Reconnecting in 3s', tone: 'warn' }],
  ['backing off at least one second', { session: { state: 'backing_off', retry_delay_ms: 100 } }, { text: 'Reconnecting in 1s', tone: 'warn' }],
  ['backing off without a delay', { session: { state: 'backing_off' } }, { text: 'Reconnecting', tone: 'warn' }],
  ['terminal', { session: { state: 'terminal' } }, { text: 'Failed', tone: 'bad' }],
  ['no session', {}, { text: 'Not linked', tone: '' }],
  ['unlinked', { session: { state: 'unlinked', unlinked: true } }, { text: 'Unlinked', tone: 'bad' }],
  ['an unknown state is never shown raw', { session: { state: 'weird_state' } }, { text: '—', tone: '' }],
]);

table('session chip', L.sessionChip, [
  ['refused', { session: { state: 'backing_off', disconnect_reason: 'x' } }, { text: 'Refused by Lumenweft — see above', tone: 'bad' }],
  ['backing off', { session: { state: 'backing_off', retry_delay_ms: 4000 } }, { text: 'Backing off — retry in 4 s', tone: 'warn' }],
  ['terminal', { session: { state: 'terminal' } }, { text: 'Failed — check token', tone: 'bad' }],
  ['disconnected', { session: { state: 'disconnected' } }, { text: 'Disconnected', tone: '' }],
]);

table('clock pill', L.clockPill, [
  ['locked with uncertainty', { clock: { lock_state: 'locked', offset_uncertainty_ms: 3 } }, { text: 'Clock ±3 ms', tone: 'ok' }],
  ['locked without uncertainty', { clock: { lock_state: 'locked' } }, { text: 'Clock locked', tone: 'ok' }],
  ['acquiring', { clock: { lock_state: 'acquiring' } }, { text: 'Clock acquiring', tone: 'warn' }],
  ['lost', { clock: { lock_state: 'lost' } }, { text: 'Clock lost', tone: 'bad' }],
  ['absent', {}, { text: 'Clock —', tone: '' }],
  ['long uncertainty rounded', { clock: { lock_state: 'locked', offset_uncertainty_ms: 2.6274594000000002 } }, { text: 'Clock ±2.6 ms', tone: 'ok' }],
  ['an unknown state is never shown raw', { clock: { lock_state: 'drifting' } }, { text: 'Clock —', tone: '' }],
]);

test('clock card with nothing known', () => {
  assert.deepEqual(L.clockCard({}), { chip: { text: '—', tone: '' }, offset: 'n/a', frequency: 'n/a', lastSync: 'n/a', showClock: '—' });
});

test('pills while the status cannot be read: not linked when nothing answers, unknown when the name is refused', () => {
  assert.deepEqual(L.unreadPills({ status: undefined, message: 'network error' }), L.UNREACHABLE_PILLS);
  assert.equal(L.UNREACHABLE_PILLS.session.text, 'Not linked');
  const refused = L.unreadPills(L.replyError(403, 'Forbidden', '{"error":"unknown_host","message":"Open the page at …"}'));
  assert.deepEqual(refused, { session: { text: 'Link —', tone: '' }, clock: { text: 'Clock —', tone: '' } });
});

table('note over values no longer current', ([last, now]) => L.staleNote(last, now), [
  ['never read', [null, 10_000], null],
  ['seconds', [1_000, 13_000], 'Not current: what the connector reported 12 s ago, before it stopped answering.'],
  ['minutes', [0, 180_000], 'Not current: what the connector reported 3 min ago, before it stopped answering.'],
  ['a clock set back', [20_000, 10_000], 'Not current: what the connector reported 0 ms ago, before it stopped answering.'],
]);

table('toast time', ([text, success]) => L.toastMs(text, success), [
  ['success', ['Saved.', true], 5000],
  ['a short error', ['Couldn’t save token: 500 Internal Server Error', false], 5000],
  ['a refusal to read', ['x'.repeat(300), false], 20_000],
]);

table('timeline', L.timelineLine, [
  ['absent is idle', {}, 'Idle'],
  ['active is playing', { timeline: { state: 'active' } }, 'Playing'],
  ['player stopped', { timeline: { state: 'stopped', asserted_stop: 'SourceIdle' } }, 'Stopped — the player stopped'],
  ['player went quiet', { timeline: { state: 'stopped', asserted_stop: 'SourceLost' } }, 'Stopped — the player went quiet'],
  ['operator', { timeline: { state: 'stopped', asserted_stop: 'OperatorStop' } }, 'Stopped by the operator'],
  ['withheld', { timeline: { state: 'withheld', asserted_stop: 'MediaNotReady' } }, 'Withheld — this song isn’t ready on Lumenweft yet, so phones don’t play it'],
  ['unknown stop name', { timeline: { state: 'stopped', asserted_stop: 'end of playlist' } }, 'Stopped'],
  ['other word', { timeline: { state: 'seeking' } }, 'Idle'],
  ['held for the clock', { timeline: { state: 'active', current_file: 'a.mp3', instance_id: null }, clock: { lock_state: 'acquiring' } },
    'Held back — the show clock isn’t locked yet, so phones aren’t told about this song until it is (clock still syncing).'],
  ['announced', { timeline: { state: 'active', current_file: 'a.mp3', instance_id: 'i-1' } }, 'Playing'],
]);

table('current file', L.currentFile, [
  ['from the timeline', { timeline: { current_file: 'a.mp3' }, currentFile: 'b.mp3' }, 'a.mp3'],
  ['fallback', { currentFile: 'b.mp3' }, 'b.mp3'],
  ['none', {}, '—'],
]);

const files = (n) => Array.from({ length: n }, (_, i) => ({ folder: false, file_name: `f${i}.mp3` }));
table('media problems', L.mediaProblems, [
  ['none', {}, null],
  ['seven files and no folder', { media_problems: files(7) }, {
    headings: ['7 media files couldn’t be read and won’t play over Lumenweft.'],
    entries: ['f0.mp3', 'f1.mp3', 'f2.mp3', 'f3.mp3', 'f4.mp3'],
    more: '…and 2 more (see the log).',
  }],
  ['folders first, with errors', { media_problems: [{ file_name: 'x.mp3', error: 'bad header' }, { folder: true, path: '/show', error: 'denied' }] }, {
    headings: ['1 media folder couldn’t be read — its files stay as last seen, but new or changed files there won’t reach Lumenweft.', '1 media file couldn’t be read and won’t play over Lumenweft.'],
    entries: ['/show — denied', 'x.mp3 — bad header'],
    more: null,
  }],
]);

const row = (upload, state = 'not_ready') => L.mediaRows({ readiness: [{ media_id: 'm1', state }], uploads: upload ? [{ media_id: 'm1', status: upload }] : [] })[0];
table('media row', (r) => ({ chip: r.chip.text, tone: r.chip.tone, note: r.note, progress: r.progress }), [
  ['uploading with a percentage', row({ phase: 'uploading', sent_bytes: 50, total_bytes: 200 }), { chip: 'Uploading 25%', tone: 'ok', note: 'Uploading to Lumenweft — no phone audio for this item yet.', progress: 25 }],
  ['uploading capped at 100', row({ phase: 'uploading', sent_bytes: 300, total_bytes: 200 }), { chip: 'Uploading 100%', tone: 'ok', note: 'Uploading to Lumenweft — no phone audio for this item yet.', progress: 100 }],
  ['uploading with total 0 has no percentage or bar', row({ phase: 'uploading', sent_bytes: 0, total_bytes: 0 }), { chip: 'Uploading', tone: 'ok', note: 'Uploading to Lumenweft — no phone audio for this item yet.', progress: null }],
  ['queued', row({ phase: 'queued' }), { chip: 'Queued', tone: 'warn', note: 'Waiting to upload — no phone audio for this item yet.', progress: null }],
  ['failed with its error', row({ phase: 'failed', error: 'HTTP 500' }), { chip: 'Upload failed', tone: 'bad', note: 'HTTP 500', progress: null }],
  ['failed without an error', row({ phase: 'failed' }), { chip: 'Upload failed', tone: 'bad', note: 'Upload failed — retrying automatically.', progress: null }],
  ['ready', row(null, 'ready'), { chip: 'Ready', tone: 'ok', note: null, progress: null }],
  ['processing', row(null, 'not_ready'), { chip: 'Processing', tone: 'warn', note: 'Transcoding on the Lumenweft cloud — no phone audio for this item yet.', progress: null }],
  ['unknown state', row(null, 'weird'), { chip: 'Unknown', tone: '', note: null, progress: null }],
]);

test('media rows are named by name, else id, and counted in the facts bar', () => {
  const status = { readiness: [{ media_id: 'a', media_name: '<b>Song</b>', state: 'ready' }, { media_id: 'b', state: 'not_ready' }] };
  assert.deepEqual(L.mediaRows(status).map((r) => r.name), ['<b>Song</b>', 'b']);
  assert.equal(L.factsBar(status).mediaReady, '1 / 2');
  assert.equal(L.factsBar({}).mediaReady, '—');
});

const sha = (prefix) => (prefix + '0'.repeat(40)).slice(0, 40);
const revisions = new Map([
  ['aaaaaaaaaaaa', { date: '2026-03-01', status: 'current' }],
  ['bbbbbbbbbbbb', { date: '2025-11-02', status: 'update' }],
  ['cccccccccccc', { date: '2025-06-03', status: 'reinstall' }],
]);
table('plugin revision', (c) => L.pluginRevision(c, revisions), [
  ['current', sha('aaaaaaaaaaaa'), { text: 'aaaaaaa · 2026-03-01', warning: null }],
  ['trimmed and lower-cased', `  ${sha('AAAAAAAAAAAA')} `, { text: 'aaaaaaa · 2026-03-01', warning: null }],
  ['unlisted', sha('dddddddddddd'), { text: 'ddddddd', warning: null }],
  ['64 digits', 'e'.repeat(64), { text: 'eeeeeee', warning: null }],
  ['39 digits', 'a'.repeat(39), { text: '—', warning: null }],
  ['not hexadecimal', 'g'.repeat(40), { text: '—', warning: null }],
  ['update in place', sha('bbbbbbbbbbbb'), { text: 'bbbbbbb · 2025-11-02 · out of date', warning: 'This FPP’s Lumenweft plugin is out of date, so songs can start a little early on phones and jump just after they begin. In FPP, open Content Setup → Plugin Manager, update Lumenweft Connector, then restart FPPD.' }],
  ['reinstall', sha('cccccccccccc'), { text: 'ccccccc · 2025-06-03 · out of date, reinstall', warning: 'This FPP’s Lumenweft plugin is out of date, so songs can start a little early on phones and jump just after they begin. This copy can’t be updated in place: in FPP, open Content Setup → Plugin Manager, uninstall Lumenweft Connector, install it again, then restart FPPD. Your Lumenweft settings are kept.' }],
]);

table('player check', L.playerCheck, [
  ['multisync off', { player: 'fpp', checks: [{ key: 'fpp.multisync', state: 'off' }] }, { chip: { text: 'MultiSync off', tone: 'bad' }, message: 'FPP isn’t sending MultiSync packets, so Lumenweft can’t see what’s playing. In FPP, open Status/Control → MultiSync, turn on Send MultiSync Packets, then restart FPPD.' }],
  ['multisync other', { player: 'fpp', checks: [{ key: 'fpp.multisync', state: 'weird' }] }, { chip: { text: 'MultiSync unknown', tone: '' }, message: null }],
  ['no check', { player: 'fpp' }, { chip: { text: '—', tone: '' }, message: null }],
  ['force local ip set without ip', { player: 'xschedule', checks: [{ key: 'xschedule.force_local_ip', state: 'set' }] }, { chip: { text: 'Force Local IP set', tone: 'warn' }, message: 'xSchedule’s Force Local IP is set to an address; Lumenweft may not receive xSchedule’s sync packets. Set it to blank (Edit > Options) per the setup guide.' }],
  ['force local ip blank', { player: 'xschedule', checks: [{ key: 'xschedule.force_local_ip', state: 'clear' }] }, { chip: { text: 'Force Local IP blank', tone: 'ok' }, message: null }],
]);

table('hardware', L.hardwareText, [
  ['model contains the name', { name: 'Raspberry Pi', model: 'raspberry pi 4 Model B' }, 'raspberry pi 4 Model B'],
  ['both', { name: 'BeagleBone', model: 'Black' }, 'BeagleBone · Black'],
  ['name only', { name: 'PC' }, 'PC'],
  ['nothing', undefined, '—'],
]);

const WEB_SERVER_SILENT = 'FPP’s web server does not answer on this box, so the connector can’t see what FPP plays. If FPP’s own page doesn’t open either, restart the FPP box.';
const FPPD_SILENT = 'fppd does not answer: FPP’s web server is up, but FPP’s player program (fppd) isn’t running or is stuck, so the connector can’t see what plays. In FPP’s page, open Status/Control and start or restart FPPD.';
const NO_ANSWER_IN_TIME = 'FPP doesn’t answer in time: its player program (fppd) or its web server is stuck or very busy, so the connector can’t see what plays. Check FPP’s page (Status/Control); if FPPD is stopped or stuck, restart it.';

table('the FPP card while fppd does not answer, by who did not answer', (silence) => L.playerCard({ player: 'fpp', fppd_answering: false, fppd_silence: silence })?.warnings, [
  ['the web server', 'web_server', [WEB_SERVER_SILENT]],
  ['fppd behind a running web server', 'fppd', [FPPD_SILENT]],
  ['a read that timed out', 'timeout', [NO_ANSWER_IN_TIME]],
  ['a word this page does not know', 'constructor', [NO_ANSWER_IN_TIME]],
  ['no word', undefined, [NO_ANSWER_IN_TIME]],
]);

test('the FPP card says when fppd does not answer, over the stale MultiSync reading', () => {
  const ps = { player: 'fpp', checks: [{ key: 'fpp.multisync', state: 'on' }] };
  const silent = L.playerCard({ player: 'fpp', player_status: ps, fppd_answering: false, fppd_silence: 'fppd' });
  assert.deepEqual(silent.chip, { text: 'FPP not answering', tone: 'bad' });
  assert.deepEqual(silent.warnings, [FPPD_SILENT]);
  assert.deepEqual(L.playerCard({ player_status: ps, fppd_answering: true }).chip, { text: 'MultiSync on', tone: 'ok' });
  assert.deepEqual(L.playerCard({ player_status: ps }).chip, { text: 'MultiSync on', tone: 'ok' });
  const xs = { player: 'xschedule', checks: [{ key: 'xschedule.force_local_ip', state: 'clear' }] };
  assert.deepEqual(L.playerCard({ player_status: xs, fppd_answering: false }).chip, { text: 'Force Local IP blank', tone: 'ok' });
});

test('the FPP card shows while fppd does not answer before any player status came', () => {
  const card = L.playerCard({ player: 'fpp', player_status: null, fppd_answering: false, fppd_silence: 'web_server' });
  assert.deepEqual(card, {
    chip: { text: 'FPP not answering', tone: 'bad' },
    software: 'FPP', hardware: '—', os: '—', plugin: '—',
    warnings: [WEB_SERVER_SILENT],
  });
  // Answering, or not read yet: no card until the player status comes.
  assert.equal(L.playerCard({ player: 'fpp', player_status: null, fppd_answering: true }), null);
  assert.equal(L.playerCard({ player: 'fpp', player_status: null }), null);
  // Another player's run never says so of fppd.
  assert.equal(L.playerCard({ player: 'xschedule', player_status: null, fppd_answering: false }), null);
});

test('player card only with player status, plugin line only for FPP', () => {
  assert.equal(L.playerCard({}), null);
  const card = L.playerCard({ player_status: { player: 'xschedule', player_version: '2024.1', platform: { os: 'Windows 11' } } });
  assert.equal(card.software, 'xSchedule 2024.1');
  assert.equal(card.os, 'Windows 11');
  assert.equal(card.plugin, null);
  assert.equal(L.playerCard({ player_status: {} }).software, '—');
});

table('refusal card title', (reason) => L.refusalCard({ session: { state: 'backing_off', disconnect_reason: reason } })?.title, [
  ['archived', 'display_archived', 'This display is archived'],
  ['superseded followed by more text', 'superseded_by_other_host', 'Another connector took over this display'],
  ['takeover', 'takeover', 'Another connector took over this display'],
  ['unknown reason', 'mystery', 'Lumenweft sent this connector away'],
]);

test('refusal card: text, countdown and absence', () => {
  const card = L.refusalCard({ session: { state: 'backing_off', disconnect_reason: 'mystery', retry_delay_ms: 65_000 } });
  assert.equal(card.text, 'Lumenweft gave the reason “mystery”. Check the display on lumenweft.com, then press Retry.');
  assert.equal(card.countdown, 'Otherwise it tries again by itself in 1:05.');
  assert.equal(L.refusalCard({ session: { state: 'backing_off' } }), null);
  assert.equal(L.refusalCard({ session: { state: 'active', disconnect_reason: 'x' } }), null);
});

table('recheck outcome', L.recheckOutcome, [
  ['accepted', null, { text: 'Trying again now…', success: true }],
  ['asked again too soon', L.replyError(429, 'Too Many Requests', '{"error":"a re-check was requested less than 10 s ago; another can be asked in 7 s","retry_after_ms":6001}'),
    { text: 'It tried again a moment ago — you can ask again in 7 s.', success: false }],
  ['asked again too soon without a wait', { status: 429, message: '429 Too Many Requests' }, { text: 'It tried again a moment ago — give it a few seconds.', success: false }],
  // A second click once the link has gone on: the connector's 409 sentence,
  // never the bare status, and where to look.
  ['nothing to re-check', L.replyError(409, 'Conflict', '{"error":"this connector is not parked unlinked; there is nothing to re-check"}'),
    { text: 'This connector is not parked unlinked; there is nothing to re-check. It isn’t waiting after a refusal any more: the status on this page shows what it does now.', success: false }],
  ['nothing to re-check, without a sentence', L.replyError(409, 'Conflict', ''),
    { text: 'It isn’t waiting after a refusal any more: the status on this page shows what it does now.', success: false }],
  ['other failure', { status: 500, message: 'the link control failed' }, { text: 'the link control failed', success: false }],
  ['no message', { message: '' }, { text: 'Couldn’t retry.', success: false }],
]);

table('reply error', ([s, t, b]) => L.replyError(s, t, b), [
  ['message from JSON', [422, 'Unprocessable Entity', '{"message":"bad port","field":"web_port"}'], { status: 422, message: 'bad port', code: undefined }],
  ['a sentence in error', [404, 'Not Found', '{"error":"provisioning is not available on this connector"}'], { status: 404, message: 'provisioning is not available on this connector', code: 'provisioning is not available on this connector' }],
  ['the 409 of a second re-check', [409, 'Conflict', '{"error":"this connector is not parked unlinked; there is nothing to re-check"}'],
    { status: 409, message: 'this connector is not parked unlinked; there is nothing to re-check', code: 'this connector is not parked unlinked; there is nothing to re-check' }],
  ['a code word in error is no message', [403, 'Forbidden', '{"error":"cross_site_request"}'], { status: 403, message: '403 Forbidden', code: 'cross_site_request' }],
  ['message wins over error', [403, 'Forbidden', '{"error":"unknown host here","message":"Open the page at x."}'], { status: 403, message: 'Open the page at x.', code: 'unknown host here' }],
  ['a change refused from a page opened by an unlisted name says what to do',
    [403, 'Forbidden', '{"error":"cross_site_request","message":"This connector does not answer to the name fpp.fritz.box, by which this page was opened, so it refused the change."}'],
    { status: 403, message: 'This connector does not answer to the name fpp.fritz.box, by which this page was opened, so it refused the change.', code: 'cross_site_request' }],
  ['a wait to come back', [429, 'Too Many Requests', '{"error":"soon","retry_after_ms":6000}'], { status: 429, message: '429 Too Many Requests', code: 'soon', retryAfterMs: 6000 }],
  ['not JSON', [500, 'Internal Server Error', '<html>'], { status: 500, message: '500 Internal Server Error', code: undefined }],
]);

table('banner', L.bannerText, [
  ['no answer', { status: undefined, message: 'network error' }, L.UNREACHABLE_TEXT],
  ['server error', { status: 500, message: '500 Internal Server Error', code: undefined }, L.UNREACHABLE_TEXT],
  ['name refused: says where to open the page',
    L.replyError(403, 'Forbidden', '{"error":"unknown_host","message":"Open the page at http://127.0.0.1:8089/ on this computer."}'),
    'Open the page at http://127.0.0.1:8089/ on this computer.'],
  ['name refused without a message', { status: 403, message: '', code: 'unknown_host' }, L.UNREACHABLE_TEXT],
]);

table('pairing available', L.provisioningAvailable, [
  ['answers', { ok: true, status: 200 }, true],
  ['fails with another status', { ok: false, status: 500 }, true],
  ['404', { ok: false, status: 404 }, false],
  ['network failure', { ok: false }, false],
]);

const NOW = 1_800_000_000_000;
table('pairing expiry', (v) => L.pairingExpiry(v, NOW), [
  ['milliseconds', 1_800_000_600_000, 1_800_000_600_000],
  ['ten-digit seconds', 1_800_000_600, 1_800_000_600_000],
  ['date text', '2027-01-15T08:00:00Z', Date.UTC(2027, 0, 15, 8)],
  ['unparsable text', 'soon', NOW + 600_000],
  ['absent', undefined, NOW + 600_000],
]);

table('pairing answer', (a) => L.applyPairing(a, 'OLD-CODE', NOW), [
  ['a new code', { state: 'AWAITING-APPROVAL', user_code: 'NEW-CODE', expires_at: 1_800_000_060, verification_uri_complete: 'https://x.test/c' }, { kind: 'code', code: 'NEW-CODE', expiry: 1_800_000_060_000, uri: 'https://x.test/c' }],
  ['the same code changes nothing', { state: 'awaiting_approval', user_code: 'OLD-CODE' }, { kind: 'none' }],
  ['requesting', { state: 'requesting' }, { kind: 'contacting' }],
  ['idle changes nothing', { state: 'idle' }, { kind: 'none' }],
  ['denied', { state: 'failed', reason: 'Access DENIED by user' }, { kind: 'result', result: L.pairingResult('denied') }],
  ['expired', { state: 'failed', reason: 'code expired' }, { kind: 'result', result: L.pairingResult('expired') }],
  ['failed with reason', { state: 'failed', reason: 'timeout' }, { kind: 'result', result: L.pairingResult('failed', 'timeout') }],
]);

test('pairing results', () => {
  assert.equal(L.pairingResult('succeeded', 'Porch').heading, 'Connected as Porch');
  assert.equal(L.pairingResult('succeeded').heading, 'Connected to Lumenweft');
  assert.equal(L.pairingResult('succeeded').retry, false);
  assert.equal(L.pairingResult('failed').note, 'Check the device’s internet connection and try again — or use manual token entry below.');
});

table('pairing address', ([uri, utm]) => L.pairingAddress(uri, utm), [
  ['claim link keeps its own members and gets the campaign', ['https://lumenweft.com/claim?code=AB12&utm_source=old', 'fpp-plugin'], 'https://lumenweft.com/claim?code=AB12&utm_source=fpp-plugin&utm_medium=connector&utm_campaign=pairing'],
  ['absent link', [undefined, 'xschedule-connector'], 'https://lumenweft.com/dashboard/devices?utm_source=xschedule-connector&utm_medium=connector&utm_campaign=pairing'],
  ['invalid link', ['javascript:alert(1)', 'fpp-plugin'], 'https://lumenweft.com/dashboard/devices?utm_source=fpp-plugin&utm_medium=connector&utm_campaign=pairing'],
]);

test('onboarding address', () => {
  assert.equal(L.onboardingAddress('fpp-plugin'), 'https://lumenweft.com/dashboard/devices?create=display&utm_source=fpp-plugin&utm_medium=connector&utm_campaign=onboarding');
});

table('link row', L.linkRow, [
  ['paired with both', { state: 'succeeded', display_name: 'Porch', connector_name: 'c-1' }, { title: 'Linked to Porch', line: 'Connector ID c-1', button: 'Connect to a different display…' }],
  ['paired without names', { state: 'succeeded' }, { title: 'Linked to Lumenweft', line: null, button: 'Connect to a different display…' }],
  ['not paired', { state: 'idle' }, null],
]);

test('link row: an unlinked connector is not linked, whatever the last pairing said', () => {
  const row = L.linkRow({ state: 'succeeded', display_name: 'Porch' }, { session: { state: 'unlinked', unlinked: true } });
  assert.equal(row.title, 'Not linked — Lumenweft removed this connector from its display');
  assert.equal(row.button, 'Connect to a display…');
  assert.equal(L.runningNoteShown(true, { session: { state: 'unlinked', unlinked: true } }), false);
  assert.equal(L.runningNoteShown(true, { session: { state: 'active' } }), true);
  assert.equal(L.runningNoteShown(true, { session: { state: 'backing_off', disconnect_reason: 'display_archived' } }), false);
  assert.equal(L.runningNoteShown(true, { session: { state: 'connecting' } }), true);
  assert.equal(L.refusalCard({ session: { state: 'unlinked', unlinked: true } }).title, 'This connector is no longer linked to a display');
});

// The credential refused at the handshake: the link backs off with no
// reason from the service, and nothing on the page may say it is linked.
test('a link backing off shows no green note and no “Linked to”', () => {
  const refused = { session: { state: 'backing_off', retry_delay_ms: 30_000, last_error: 'authority rejected credentials: 403' } };
  assert.equal(L.runningNoteShown(true, refused), false);
  assert.equal(L.runningNoteShown(true, { session: { state: 'terminal' } }), false);
  assert.deepEqual(L.linkRow({ state: 'succeeded', display_name: 'Porch', connector_name: 'c-1' }, refused),
    { title: 'Paired with Porch — not connected now', line: 'Connector ID c-1', button: 'Connect to a different display…' });
  assert.equal(L.linkRow({ state: 'succeeded' }, refused).title, 'Paired with Lumenweft — not connected now');
  assert.equal(L.linkRow({ state: 'succeeded', display_name: 'Porch' }, { session: { state: 'active' } }).title, 'Linked to Porch');
});

// A token saved by hand pairs with nothing: the row follows the link, and
// says linked only while it is.
test('link row without a pairing follows the link', () => {
  const idle = { state: 'idle' };
  assert.equal(L.linkRow(idle, null), null, 'nothing known yet');
  assert.equal(L.linkRow(idle, { session: { state: 'active' } }).title, 'Linked to Lumenweft');
  assert.equal(L.linkRow(idle, { session: { state: 'backing_off', disconnect_reason: 'display_archived' } }).title, 'Not connected to Lumenweft now');
  assert.equal(L.linkRow(idle, { session: { state: 'active' } }, true).title, 'Not connected to Lumenweft now');
  assert.equal(L.linkRow(null, { session: { state: 'terminal' } }).line, null);
});

table('re-check after a pairing', L.recheckAfterPairing, [
  ['unlinked', { session: { state: 'unlinked', unlinked: true } }, true],
  ['refused', { session: { state: 'backing_off', disconnect_reason: 'display_archived' } }, true],
  ['reconnecting', { session: { state: 'backing_off', retry_delay_ms: 4000 } }, false],
  ['linked', { session: { state: 'active' } }, false],
  ['no status yet', null, false],
]);

table('session pill', (s) => L.sessionPill(s).text, [
  ['a setup-only run', { session: { state: 'idle' } }, 'Not linked'],
  ['no session', {}, 'Not linked'],
  ['an unknown word', { session: { state: 'warping' } }, '—'],
]);

test('player step: on Windows always, elsewhere while no player is chosen', () => {
  assert.equal(L.playerStepShown({ platform: 'windows' }, {}), true);
  assert.equal(L.playerStepShown({ platform: 'linux' }, { player_required: true }), true);
  assert.equal(L.playerStepShown({ platform: 'linux' }, { player_required: false }), false);
  assert.equal(L.playerStepShown(null, { player_required: true }), false);
  assert.equal(L.folderHint('xschedule', { platform: 'linux' }, null).placeholder, '/home/you/show');
});

test('the unknown-player sentence names the value in plain words, without the file’s syntax', () => {
  const text = L.playerStepText({ player_error: 'unknown [v2] player `vixen` (expected xschedule or ezplayer)', player_unknown: 'vixen' });
  assert.match(text, /The settings file names “vixen” as the show player, which this connector doesn’t know, so nothing runs until you choose one here\.$/);
  assert.doesNotMatch(text, /\[v2\]|`/);
  assert.match(L.playerStepText({ player_error: 'unknown [v2] player `x`' }), /The settings file names a show player this connector doesn’t know, so/);
  assert.doesNotMatch(L.playerStepText({}), /settings file/);
});

test('on an FPP box an unknown player setting is named, with the player that runs', () => {
  assert.equal(L.unknownPlayerNote({ player: 'fpp', running_player: 'fpp', player_unknown: 'fppp' }),
    'The settings file names “fppp” as the show player, which this connector doesn’t know, so it runs FPP, this box’s player.');
  assert.equal(L.unknownPlayerNote({ player: 'fpp', running_player: 'fpp' }), null);
  // Away from an FPP box the setup view asks for the player instead.
  assert.equal(L.unknownPlayerNote({ player: null, player_error: 'unknown [v2] player `vixen`', player_unknown: 'vixen' }), null);
  assert.equal(L.unknownPlayerNote(null), null);
});

table('email', L.validEmail, [
  ['plain', 'a@b.co', true],
  ['trimmed', '  a@b.co ', true],
  ['no dot after the at', 'a@bco', false],
  ['nothing after the dot', 'a@b.', false],
  ['two ats', 'a@b@c.d', false],
  ['white space inside', 'a b@c.d', false],
  ['empty', '', false],
]);

table('settings save', L.settingsSaveBody, [
  ['no player', { player: '', webPort: '8089' }, { error: 'Choose your show player.' }],
  ['port 80', { player: 'xschedule', webPort: '80' }, { error: 'The port is a number from 1024 to 65535.' }],
  ['port too big', { player: 'xschedule', webPort: '65536' }, { error: 'The port is a number from 1024 to 65535.' }],
  ['port not whole', { player: 'xschedule', webPort: '8089.5' }, { error: 'The port is a number from 1024 to 65535.' }],
  ['xSchedule folders sent untrimmed', { player: 'xschedule', webPort: '8189', showDir: ' C:\\Show ', mediaDir: '', videosDir: 'ignored' }, { body: { player: 'xschedule', web_port: 8189, show_dir: ' C:\\Show ', media_dir: '' } }],
  ['fpp has audio and videos', { player: 'fpp', webPort: 1024, mediaDir: '/m', videosDir: '/v' }, { body: { player: 'fpp', web_port: 1024, media_dir: '/m', videos_dir: '/v' } }],
  ['lor has audio only', { player: 'lor', webPort: '65535', showDir: 'x', mediaDir: 'y' }, { body: { player: 'lor', web_port: 65535, media_dir: 'y' } }],
]);

table('setup save', ([p, d]) => L.setupSaveBody(p, d), [
  ['show folder trimmed', ['ezplayer', '  D:\\Show  '], { player: 'ezplayer', show_dir: 'D:\\Show' }],
  ['no show folder for lor', ['lor', 'x'], { player: 'lor' }],
]);

const model = { players: [{ value: 'xschedule', label: 'xSchedule' }, { value: 'ezplayer', label: 'EZPlayer' }, { value: 'lor', label: 'LOR' }], detected: ['lor', 'ezplayer'] };
table('preselected player', L.preselectPlayer, [
  ['configured', { ...model, player: 'xschedule' }, 'xschedule'],
  ['first detected and supported', model, 'ezplayer'],
  ['first offered', { ...model, detected: ['lor'] }, 'xschedule'],
  ['none', {}, null],
]);

test('player options', () => {
  assert.deepEqual(L.playerOptions(model), [
    { value: '', label: 'Choose…' },
    { value: 'xschedule', label: 'xSchedule' },
    { value: 'ezplayer', label: 'EZPlayer — found on this computer' },
    { value: 'lor', label: 'LOR (not supported yet) — found on this computer' },
  ]);
  assert.equal(L.playerOptions({ ...model, player: 'xschedule' })[0].value, 'xschedule');
});

table('player form shown', L.showPlayerForm, [
  ['no model', null, false],
  ['windows', { platform: 'windows' }, true],
  ['linux running fpp', { platform: 'linux', running_player: 'fpp' }, false],
  ['linux running xschedule', { platform: 'linux', running_player: 'xschedule' }, true],
]);

table('folder hint', ([p, m, ez]) => L.folderHint(p, m, ez), [
  ['xSchedule with default', ['xschedule', { show_dir_default: 'C:\\xL' }], { hint: 'Leave empty to use xSchedule’s own show folder (C:\\xL).', placeholder: 'C:\\xL' }],
  ['xSchedule without default', ['xschedule', {}], { hint: 'Leave empty to use xSchedule’s own show folder.', placeholder: 'C:\\Users\\you\\Documents\\Show' }],
  ['EZPlayer with an open folder', ['ezplayer', {}, { open_folder: 'D:\\EZ' }], { hint: 'Leave empty to use the folder EZPlayer has open (D:\\EZ).', placeholder: 'D:\\EZ' }],
]);

table('EZPlayer note', L.ezplayerNote, [
  ['mismatch', { mismatch: true, show_dir_override: 'A', open_folder: 'B', state: 'open' }, { text: 'The show folder set here (A) isn’t the one EZPlayer has open (B). The connector reads the songs from A; leave the field empty to follow EZPlayer.', tone: 'warn', short: 'the show folder set here isn’t the one EZPlayer has open' }],
  ['open', { state: 'open', open_folder: 'B' }, { text: 'EZPlayer has open: B', tone: 'ok', short: 'EZPlayer has open: B' }],
  ['no show with override', { state: 'no_show', show_dir_override: 'A' }, { text: 'EZPlayer has no show open.', tone: 'warn', short: null }],
  ['no show', { state: 'no_show' }, { text: 'EZPlayer has no show open. Open your show in EZPlayer.', tone: 'warn', short: 'open your show in EZPlayer' }],
  ['unreachable with override', { state: 'unreachable', web_port: 8080, show_dir_override: 'A' }, { text: 'EZPlayer isn’t reachable on port 8080. Is it running?', tone: 'warn', short: null }],
  ['unreachable with last show', { state: 'x', web_port: 8080, show_dir: 'S' }, { text: 'EZPlayer isn’t reachable on port 8080. The songs are from the show it last had open (S).', tone: 'warn', short: 'open your show in EZPlayer' }],
  ['unreachable', { web_port: 8080 }, { text: 'EZPlayer isn’t reachable on port 8080. Start EZPlayer and open your show: the connector finds the songs in the show it has open.', tone: 'warn', short: 'open your show in EZPlayer' }],
]);

table('port note', L.portNote, [
  ['listening elsewhere', { web_port: 8089, web_port_in_use: 8189 }, 'Listening on 8189 now.'],
  ['same port', { web_port: 8089, web_port_in_use: 8089 }, 'This page’s port. Another Lumenweft connector (LOR) uses 8089 too; this one moves to 8189 if it’s taken.'],
]);

table('restart row', L.restartRow, [
  ['not needed', { restart_required: false }, null],
  ['with a button', { restart_required: true, restart_available: true }, { text: 'Saved. Restart the connector to use the new settings.', button: true }],
  ['service restart', { restart_required: true }, { text: 'Saved. Restart the connector service to use the new settings.', button: false }],
]);

table('restart target port', L.restartTargetPort, [
  ['saved port differs from the one in use', { web_port: 9000, web_port_in_use: 8089 }, 9000],
  ['same', { web_port: 8089, web_port_in_use: 8089 }, null],
  ['unknown', {}, null],
]);

table('page port', L.pagePort, [
  ['explicit', { port: '8089', protocol: 'http:' }, 8089],
  ['http default', { port: '', protocol: 'http:' }, 80],
  ['https default', { port: '', protocol: 'https:' }, 443],
]);

table('restart finished', ([a, b]) => L.restartedRun(a, b), [
  ['same run', ['r1', 'r1'], false],
  ['new run', ['r1', 'r2'], true],
  ['no run id before', [undefined, 'r2'], true],
  ['no run id now', ['r1', undefined], true],
]);

table('token placeholder', L.tokenPlaceholder, [
  ['token', { tokenSet: true, provisioned: true }, 'Token saved — paste a new one to replace it'],
  ['paired', { provisioned: true }, 'Paired — no manual token saved'],
  ['nothing', {}, 'Paste your device token'],
]);

table('token entry', L.trimmedToken, [
  ['blank', '   ', { error: 'Token can’t be empty.' }],
  ['trimmed', ' abc ', { token: 'abc' }],
]);

table('log lines', L.logLines, [
  ['empty', '', []],
  ['first level word marked', '12:00 INFO lw_webui: ERROR seen', [{ before: '12:00 ', level: 'INFO', after: ' lw_webui: ERROR seen' }]],
  ['only whole words', 'INFORMATION x\nplain', [{ before: 'INFORMATION x', level: null, after: '' }, { before: 'plain', level: null, after: '' }]],
]);

table('follow after scroll', L.followAfterScroll, [
  ['at the end', { scrollTop: 900, scrollHeight: 1000, clientHeight: 100 }, true],
  ['48 px above', { scrollTop: 852, scrollHeight: 1000, clientHeight: 100 }, true],
  ['49 px above', { scrollTop: 851, scrollHeight: 1000, clientHeight: 100 }, false],
]);

table('running note', L.runningNote, [
  ['both', { display_id: 'd1', connector_id: 'c1' }, { title: 'This display is running the new Lumenweft connector', line: 'Display d1 · Connector c1' }],
  ['neither', { display_id: null }, { title: 'This display is running the new Lumenweft connector', line: 'Linked and streaming to Lumenweft.' }],
]);

table('rollback note', L.rollbackNote, [
  ['site flip failed', { site_flip: 'failed', status: 'restarting' }, 'Switching back — but we could not reach Lumenweft to finish it. Open your dashboard and switch this display to the classic connector there, or viewers may not be able to join.'],
  ['site flipped', { site_flip: 'ok', status: 'restarting' }, 'Switching back — the classic interface will replace this page in about a minute.'],
]);

test('setup texts', () => {
  const paired = L.setupTexts({ pairing: true, windows: false });
  assert.equal(paired.steps[0], '01 — Click “Connect to Lumenweft” and note the code.');
  assert.equal(paired.tokenFolded, true);
  assert.equal(paired.onboarding, null);
  const manual = L.setupTexts({ pairing: false, windows: false });
  assert.equal(manual.steps[2], '03 — Media uploads and transcodes automatically as your player declares it.');
  assert.equal(manual.tokenFolded, false);
  assert.ok(manual.onboarding.startsWith('New to Lumenweft?'));
  assert.equal(L.setupTexts({ pairing: true, windows: true }).steps[0], '01 — Choose your show player.');
  assert.equal(L.setupTexts({ pairing: true, windows: true }).steps[1], '02 — Connect it to your display: approve this computer on lumenweft.com.');
});

test('setup texts with a player to choose and no pairing: step 02 pastes the token', () => {
  const texts = L.setupTexts({ pairing: false, windows: true });
  assert.equal(texts.steps[1], '02 — Paste the device token from your Lumenweft dashboard and save.');
  assert.ok(texts.intro.includes('Paste the device token'));
  assert.equal(texts.tokenShown, true);
});

test('setup texts with a credential saved: choose the player, nothing to pair or paste', () => {
  for (const pairing of [true, false]) {
    const texts = L.setupTexts({ pairing, windows: true, credential: true });
    assert.equal(texts.intro, 'This connector already holds its Lumenweft credential. Choose the show player it follows, and it links by itself.');
    assert.deepEqual(texts.steps, ['01 — Choose your show player.', '02 — The connector restarts and links with the saved credential.', '03 — Done: it syncs its clock and follows your show.']);
    assert.equal(texts.tokenShown, false);
    assert.equal(texts.onboarding, null);
  }
  assert.match(L.playerStepText({}, true), /links to your Lumenweft display with the credential it holds\.$/);
});

table('reload after a foreign status', ([last, now]) => L.reloadAllowed(last, now), [
  ['never reloaded', [null, 1000], true],
  ['unreadable record', [NaN, 1000], true],
  ['just reloaded', [10_000, 12_000], false],
  ['a poll interval later', [10_000, 15_000], true],
  ['clock stepped back', [10_000, 9_000], true],
]);

// ------------------------------------------------------------ the countdown

table('time left of a wait', ([session, elapsed]) => L.retryLeftMs(session, elapsed), [
  ['no wait', [{ state: 'active' }, 0], null],
  ['the connector’s count at the read', [{ retry_delay_ms: 132_000, retry_in_ms: 131_400 }, 0], 131_400],
  ['less the time since the read', [{ retry_delay_ms: 132_000, retry_in_ms: 131_400 }, 20_000], 111_400],
  ['never below zero', [{ retry_delay_ms: 5000, retry_in_ms: 1200 }, 9000], 0],
  ['a clock set back counts as no time', [{ retry_delay_ms: 5000, retry_in_ms: 1200 }, -3000], 1200],
  ['without a count: the whole wait as it stands', [{ retry_delay_ms: 132_000 }, 20_000], 132_000],
]);

// A link refused 20 s before the page read its status, with 2:12 to wait:
// the card, the pill and the chip count down together between polls, and
// the next poll (the connector's own count) keeps them where they were.
test('a refused link’s countdown counts from when it parked, and stays right across polls', () => {
  const read = (inMs) => ({ session: { state: 'backing_off', disconnect_reason: 'display_archived', retry_delay_ms: 152_000, retry_in_ms: inMs } });
  const first = read(132_000);
  assert.equal(L.refusalCard(first).countdown, 'Otherwise it tries again by itself in 2:12.');
  assert.equal(L.refusalCard(first, { elapsedMs: 20_000 }).countdown, 'Otherwise it tries again by itself in 1:52.');
  // The next poll, 5 s after the first: the connector counted 5 s too.
  const second = read(127_000);
  assert.equal(L.refusalCard(second, { elapsedMs: 15_000 }).countdown, 'Otherwise it tries again by itself in 1:52.');
  assert.equal(L.refusalCard(second, { elapsedMs: 126_500 }).countdown, 'Otherwise it tries again by itself in 0:01.');
  assert.equal(L.refusalCard(second, { elapsedMs: 127_000 }).countdown, 'It is trying again by itself now.');
});

test('pill and chip name the same seconds left, and no “in 0 s” once the wait is over', () => {
  const status = { session: { state: 'backing_off', retry_delay_ms: 9000, retry_in_ms: 8400, last_error: 'ws error: End of file' } };
  assert.equal(L.sessionPill(status).text, 'Reconnecting in 9s');
  assert.equal(L.sessionChip(status).text, 'Backing off — retry in 9 s');
  assert.equal(L.sessionPill(status, 4000).text, 'Reconnecting in 5s');
  assert.equal(L.sessionCard(status, 4000).chip.text, 'Backing off — retry in 5 s');
  assert.equal(L.sessionPill(status, 8300).text, 'Reconnecting in 1s');
  assert.equal(L.sessionPill(status, 8400).text, 'Reconnecting');
  assert.equal(L.sessionChip(status, 8400).text, 'Backing off');
});

test('the unlinked card offers pairing, never “Retry now”; a refused link offers Retry now', () => {
  const unlinked = { session: { state: 'unlinked', unlinked: true, retry_delay_ms: 63_000, retry_in_ms: 60_000 } };
  const card = L.refusalCard(unlinked);
  assert.equal(card.action, 'pair');
  assert.equal(card.countdown, null, 'its re-exchange of the revoked credential is not counted down');
  assert.equal(card.text, 'Lumenweft removed it from its display. Pair it again with “Connect to a display…” — it links by itself once you approve it on lumenweft.com.');
  const withoutPairing = L.refusalCard(unlinked, { pairing: false });
  assert.equal(withoutPairing.action, null);
  assert.match(withoutPairing.text, /Paste a new device token/);
  assert.equal(L.refusalCard({ session: { state: 'backing_off', disconnect_reason: 'display_archived' } }).action, 'retry');
});

table('a plain sentence beside the link’s last error', L.lastErrorNote, [
  ['none', { session: { state: 'active' } }, null],
  ['a paired credential refused', { session: { state: 'backing_off', credential_mode: 'device_token', last_error: 'authority rejected credentials: 403' } },
    'Lumenweft refused this connector’s credential. It tries again by itself; if this keeps happening, pair it again with “Connect to a different display…” below.'],
  ['a saved token refused', { session: { state: 'terminal', credential_mode: 'static', last_error: 'authority rejected credentials: 401' } },
    'Lumenweft refused the token saved on this computer. Paste a new one from your Lumenweft dashboard under Token below.'],
  ['the connection dropped', { session: { state: 'backing_off', last_error: 'ws error: End of file' } },
    'The connection to Lumenweft dropped. The connector reconnects by itself.'],
  ['the stream ended', { session: { last_error: 'ws stream ended' } }, 'The connection to Lumenweft dropped. The connector reconnects by itself.'],
  ['no answer to a ping', { session: { last_error: 'no frame from the authority within 40 s of a ping' } }, 'The connection to Lumenweft dropped. The connector reconnects by itself.'],
  ['closed by the service', { session: { last_error: 'authority closed the session: 1001 going away' } }, 'Lumenweft closed the connection. The connector reconnects by itself.'],
  ['no network', { session: { last_error: 'exchange unreachable: Could not resolve host' } },
    'The connector can’t reach Lumenweft. Check this computer’s internet connection; it tries again by itself.'],
  ['a resolve failure', { session: { last_error: 'resolve authority.lumenweft.com: Host not found' } },
    'The connector can’t reach Lumenweft. Check this computer’s internet connection; it tries again by itself.'],
  ['a service error', { session: { last_error: 'http error: 502' } }, 'Lumenweft’s service answered with an error. The connector tries again by itself.'],
  ['an exchange error', { session: { last_error: 'exchange HTTP 500' } }, 'Lumenweft’s service answered with an error. The connector tries again by itself.'],
  ['a fault of its own', { session: { last_error: 'sender task panicked: bad_alloc' } },
    'The connector hit a fault of its own on this connection and reconnects by itself. If this keeps coming back, send the logs with “Upload to support…” below.'],
  ['a text that says it itself', { session: { state: 'unlinked', last_error: 'pairing revoked — pair this connector again' } }, null],
  ['a text the page does not know', { session: { last_error: 'something new' } }, null],
]);

test('the last error keeps the connector’s own words beside the sentence', () => {
  const card = L.sessionCard({ session: { state: 'backing_off', last_error: 'ws error: End of file' } });
  assert.equal(card.lastError, 'ws error: End of file');
  assert.equal(card.lastErrorNote, 'The connection to Lumenweft dropped. The connector reconnects by itself.');
});

test('an unlinked connector names no display and no account', () => {
  const session = { display_name: 'Porch', owner_email: 'me@example.com' };
  assert.equal(L.accountLine({ session: { ...session, state: 'active' } }), '“Porch” · Lumenweft account me@example.com');
  assert.equal(L.accountLine({ session: { ...session, state: 'unlinked', unlinked: true } }), null);
});

test('a connector that does not answer is not said to be linked or streaming', () => {
  const linked = { session: { state: 'active' } };
  assert.equal(L.linkRow({ state: 'succeeded', display_name: 'Porch' }, linked, true).title, 'Paired with Porch — not connected now');
  assert.equal(L.runningNoteShown(true, linked, true), false);
  assert.equal(L.runningNoteShown(true, linked, false), true);
  assert.equal(L.UNREACHABLE_PILLS.session.text, 'Not linked');
});

test('the approved note goes once the link is up on a connection made since', () => {
  // Linked as before when approved: the old connection does not count.
  const before = { session: { state: 'active', connector_session_id: 'S1' } };
  const watch = L.approvalWatch(before);
  assert.equal(L.approvalLinked(watch, before), false);
  assert.equal(L.approvalLinked(watch, { session: { state: 'active', connector_session_id: 'S2' } }), true);
  // Down when approved (or since): up at all is up anew.
  const parked = L.approvalWatch({ session: { state: 'unlinked', unlinked: true } });
  assert.equal(L.approvalLinked(parked, { session: { state: 'connecting' } }), false);
  assert.equal(L.approvalLinked(parked, { session: { state: 'active' } }), true);
  const linkedThenDown = L.approvalWatch(before);
  assert.equal(L.approvalLinked(linkedThenDown, { session: { state: 'connecting' } }), false);
  assert.equal(L.approvalLinked(linkedThenDown, { session: { state: 'active', connector_session_id: 'S1' } }), true);
});
