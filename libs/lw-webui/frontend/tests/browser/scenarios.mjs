// Browser scenarios for the page in headless Chromium.
//
//   node scenarios.mjs             builds the page and serves it from a stand-in
//                                  server on 127.0.0.1 whose JSON answers each
//                                  scenario scripts; runs every scenario.
//                                  LW_PAGE_SHOTS=DIR keeps a screenshot of each
//                                  view a scenario checks at 1280 px (DIR/NAME.png);
//                                  LW_SCENARIOS=REGEX runs only the matching ones.
//   node scenarios.mjs URL         loads the page from a running connector at URL
//                                  (loopback only) and checks what a live server
//                                  allows without changing it: the page starts,
//                                  picks a view, shows no banner and no error.
//
// Exits 0 when all pass, 1 on a failure, 77 (skipped) without Chromium.
import { createServer } from 'node:http';
import { execFileSync, spawnSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, extname, join, normalize } from 'node:path';
import { fileURLToPath } from 'node:url';
import assert from 'node:assert/strict';
import { Browser, findChromium } from './cdp.mjs';
import { pairingAddress } from '../../src/logic.mjs';

const root = join(dirname(fileURLToPath(import.meta.url)), '..', '..');

const TYPES = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.ico': 'image/x-icon' };

function baseStatus() {
  return {
    service: 'lumenweft-connector', ui_relative: true, connectorType: 'xSchedule', connectorVersion: '2.0.0',
    run_id: 'run-1', tokenSet: false, provisioned: false, logLevel: 'INFO', netInterface: 'Default',
    session: { state: 'active', messages_sent: 12345 }, clock: { lock_state: 'locked', offset_uncertainty_ms: 2 },
    timeline: { state: 'active' }, readiness: [], uploads: [],
  };
}

// The status as the connector answers it at this instant: a waiting link
// scripted with the instant its wait ends (`retry_until`, ms since 1970)
// carries the milliseconds left of it (`retry_in_ms`), as the connector
// counts them at each read.
function statusNow(status) {
  const session = status?.session;
  if (!session || !Number.isFinite(session.retry_until)) return status;
  const { retry_until: until, ...rest } = session;
  return { ...status, session: { ...rest, retry_in_ms: Math.max(0, Math.ceil(until - Date.now())) } };
}

// The stand-in connector: answers the page's routes from `world`, records requests.
function standIn(dist) {
  const world = {
    down: false,
    status: baseStatus(),
    logs: '',
    config: { platform: 'windows', players: [{ value: 'xschedule', label: 'xSchedule' }, { value: 'ezplayer', label: 'EZPlayer' }], detected: ['xschedule'], player: 'xschedule', web_port: 8089, web_port_in_use: 8089, restart_required: false, restart_available: true },
    switchState: { rollback_available: false, display_id: 'disp-1', connector_id: 'conn-1' },
    // null: the connector offers no pairing (the routes answer 404).
    provisionStatus: { state: 'idle' },
    provisionStart: { state: 'awaiting_approval', user_code: 'WXYZ-1234', verification_uri_complete: 'https://lumenweft.com/claim?code=WXYZ-1234', expires_at: Math.floor(Date.now() / 1000) + 600 },
    saveAnswer: { restart_required: true },
    // { status, message }: every save is refused so, as the connector
    // refuses saves while its settings file cannot be read.
    saveRefusal: null,
    requests: [],
  };
  const server = createServer((req, res) => {
    const url = new URL(req.url, 'http://x');
    let body = '';
    req.on('data', (d) => { body += d; });
    req.on('end', () => {
      world.requests.push({ at: Date.now(), method: req.method, path: url.pathname, type: req.headers['content-type'], body, site: req.headers['sec-fetch-site'] });
      const json = (status, value) => {
        res.writeHead(status, { 'content-type': 'application/json', 'cache-control': 'no-store' });
        res.end(JSON.stringify(value));
      };
      if (url.pathname.startsWith('/api/')) {
        if (world.down) {
          req.socket.destroy();
          return;
        }
        if (world.refuseHost) {
          json(403, { error: 'unknown_host', message: world.refuseHost });
          return;
        }
        // Behind a proxy that hides the name the page was opened by: reads
        // are answered, changes refused with what to do.
        if (world.refuseChanges && req.method === 'POST') {
          json(403, { error: 'cross_site_request', message: world.refuseChanges });
          return;
        }
        if (req.method === 'POST' && req.headers['content-type'] !== 'application/json') {
          json(415, { error: 'unsupported_media_type' });
          return;
        }
        const route = `${req.method} ${url.pathname}`;
        switch (route) {
          case 'GET /api/status': return json(200, statusNow(world.status));
          case 'GET /api/get-logs': return json(200, { logs: world.logs });
          case 'GET /api/get-networks': return json(200, [{ name: 'lo', ip: '127.0.0.1' }]);
          case 'GET /api/config': return json(200, world.config);
          case 'POST /api/config':
            return world.saveRefusal ? json(world.saveRefusal.status, { message: world.saveRefusal.message }) : json(200, world.saveAnswer);
          case 'GET /api/switch-state': return json(200, world.switchState);
          case 'GET /api/provision/status':
            return world.provisionStatus === null ? json(404, { error: 'provisioning is not available on this connector' }) : json(200, world.provisionStatus);
          case 'POST /api/provision/start':
            return world.provisionStatus === null ? json(404, { error: 'provisioning is not available on this connector' }) : json(200, world.provisionStart);
          case 'POST /api/restart':
            world.status = { ...world.status, run_id: `run-${Date.now()}` };
            return json(200, { status: 'success' });
          case 'POST /api/link/recheck': {
            world.rechecks = (world.rechecks ?? 0) + 1;
            world.onRecheck?.();
            // The second answer: the link control's ten seconds (429) unless
            // a scenario scripts the link gone on (409).
            if (world.rechecks === 1) return json(200, { rechecking: true });
            return world.secondRecheck
              ? json(world.secondRecheck.status, world.secondRecheck.body)
              : json(429, { error: 'a re-check was requested less than 10 s ago; another can be asked in 9 s', retry_after_ms: 8200 });
          }
          case 'POST /api/rollback': return json(202, { site_flip: 'failed', status: 'restarting' });
          case 'POST /api/upload-support':
          case 'POST /api/save-token': case 'POST /api/save-network': case 'POST /api/log-level':
            if (world.saveRefusal && url.pathname !== '/api/upload-support') return json(world.saveRefusal.status, { message: world.saveRefusal.message });
            return json(200, { status: 'success' });
          default: return json(404, { error: 'not found' });
        }
      }
      const rel = url.pathname === '/' ? 'index.html' : normalize(url.pathname).replace(/^\/+/, '');
      const file = join(dist, rel);
      if (!file.startsWith(dist) || !existsSync(file)) {
        res.writeHead(404, { 'content-type': 'text/plain' });
        res.end('not found');
        return;
      }
      res.writeHead(200, { 'content-type': TYPES[extname(file)] ?? 'application/octet-stream' });
      res.end(readFileSync(file));
    });
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve({ server, world, url: `http://127.0.0.1:${server.address().port}/` })));
}

const visible = (id) => `(() => { const n = document.getElementById('${id}'); return !!n && n.offsetParent !== null; })()`;
const text = (id) => `document.getElementById('${id}')?.textContent`;

// Waits for a condition of the stand-in's own state, bounded like page waits.
async function until(condition, what, timeoutMs = 15000) {
  const end = Date.now() + timeoutMs;
  while (!condition()) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

// The width a show owner's laptop gives the page.
const VIEW_WIDTH = 1280;

const openPages = [];
async function freshPage(browser, url) {
  const page = await browser.newPage();
  openPages.push(page);
  await page.setViewport(VIEW_WIDTH, 900);
  await page.goto(url);
  await page.waitFor('document.readyState === "complete"', 'page load');
  return page;
}

// What a show owner must never read on the page: a program's empty values
// or a number with more than three decimals.
const UNREADABLE = /\bnull\b|\bundefined\b|\bNaN\b|\d\.\d{4,}/;
async function assertReadable(page, what) {
  const shown = await page.eval('document.body?.innerText ?? ""');
  const m = UNREADABLE.exec(shown ?? '');
  assert.equal(m, null, `${what}: “${m?.[0]}” in “${(shown ?? '').slice(Math.max(0, (m?.index ?? 0) - 60), (m?.index ?? 0) + 60)}”`);
}

// Keeps a picture of the page for a person to look at (LW_PAGE_SHOTS), and
// checks what a picture would show of the layout: nothing sticks out of its
// card and the page does not scroll sideways.
async function shoot(page, name) {
  const spill = await page.eval(`(() => {
    const out = [];
    if (document.documentElement.scrollWidth > document.documentElement.clientWidth) out.push('the page scrolls sideways');
    for (const node of document.querySelectorAll('.top *')) {
      const r = node.getBoundingClientRect();
      if (node.offsetParent !== null && r.right > document.documentElement.clientWidth + 0.5) out.push((node.id || node.className) + ' past the window');
    }
    for (const card of document.querySelectorAll('.card, .facts > div')) {
      if (card.offsetParent === null) continue;
      const box = card.getBoundingClientRect();
      for (const node of card.querySelectorAll('*')) {
        if (node.offsetParent === null) continue;
        const r = node.getBoundingClientRect();
        if (r.width > 0 && (r.right > box.right + 0.5 || r.left < box.left - 0.5)) {
          out.push((node.id || node.className || node.tagName) + ' in ' + (card.id || card.className) + ': “' + node.textContent.slice(0, 40) + '”');
        }
      }
    }
    return out;
  })()`);
  assert.deepEqual(spill, [], `${name}: layout at ${VIEW_WIDTH} px`);
  const dir = process.env.LW_PAGE_SHOTS;
  if (!dir) return;
  mkdirSync(dir, { recursive: true });
  writeFileSync(join(dir, `${name}.png`), await page.screenshot());
}

const NEVER_SYNCED_AGE_MS = 4503599627370495;

const scenarios = {
  async 'a clock that never synchronised: “never”, not an age'(browser, s) {
    s.world.status = {
      ...s.world.status, tokenSet: true,
      clock: { running: true, lock_state: 'acquiring', offset_uncertainty_ms: 1000, freq_uncertainty_ppm: 50, last_sync_age_ms: NEVER_SYNCED_AGE_MS, now_lw_ms: 1_797_231_130_153 },
    };
    const page = await freshPage(browser, s.url);
    await page.waitFor(`${text('fact-sync')} === 'never'`, 'the facts bar');
    assert.equal(await page.eval(text('clock-sync')), 'never');
    assert.equal(await page.eval(text('pill-clock')), 'Clock acquiring');
    await assertReadable(page, 'never synced');
    await shoot(page, 'clock-never-synced');
    s.world.status = { ...s.world.status, clock: { ...s.world.status.clock, lock_state: 'locked', offset_uncertainty_ms: 3, last_sync_age_ms: 4200 } };
    await page.waitFor(`${text('fact-sync')} === '4 s ago'`, 'the first synchronisation');
    assert.equal(await page.eval(text('clock-sync')), '4 s ago');
  },

  async 'an archived display: the red card alone, nothing spills out of its card'(browser, s) {
    s.world.status = {
      ...s.world.status, tokenSet: true,
      connectorType: 'FPP', player: 'fpp',
      session: { state: 'backing_off', disconnect_reason: 'display_archived', retry_delay_ms: 63000, messages_sent: 3, queue_dropped: 0, connector_session_id: '01JF3Z8Q2W4Y6A8C0E2G4J6M8P', last_error: 'the service refused the session: display_archived' },
      player_status: {
        player: 'fpp', player_version: '9.5.3',
        platform: { name: 'Raspberry Pi', model: 'Raspberry Pi 4 Model B Rev 1.4', os: 'FPP OS 2025-05 (Debian GNU/Linux 12)' },
        plugin: { commit: '0123456789abcdef0123456789abcdef01234567' },
        checks: [{ key: 'fpp.multisync', state: 'on', detail: {} }],
      },
    };
    const page = await freshPage(browser, s.url);
    await page.waitFor(visible('refusal'), 'the refusal card');
    // The switch state was read too: the green note would say the opposite.
    await until(() => s.world.requests.some((r) => r.path === '/api/switch-state'), 'the switch-state read');
    await page.waitFor(`${text('session-chip')} === 'Refused by Lumenweft — see above'`, 'the session chip');
    assert.equal(await page.eval(text('refusal-title')), 'This display is archived');
    assert.equal(await page.eval(visible('running-note')), false, 'no green note above the red card');
    assert.equal(await page.eval(text('pill-session')), 'Refused');
    assert.equal(await page.eval(text('link-title')), 'Not connected to Lumenweft now', 'no “Linked to” beside “Refused”');
    await shoot(page, 'refused-archived');
    // Restored on the site: the link comes up, the note returns.
    s.world.status = { ...s.world.status, session: { state: 'active', messages_sent: 5 } };
    await page.waitFor(visible('running-note'), 'the running note once linked');
    assert.equal(await page.eval(visible('refusal')), false);
    assert.equal(await page.eval(text('link-title')), 'Linked to Lumenweft');
  },

  async 'pairing again after the service dropped the credential: the link tries at once, the note names the new connector'(browser, s) {
    s.world.status = { ...s.world.status, provisioned: true, session: { state: 'unlinked', unlinked: true, retry_delay_ms: 63000, last_error: 'credential revoked (410)' } };
    s.world.switchState = { ...s.world.switchState, display_id: 'disp-old', connector_id: 'conn-old' };
    s.world.provisionStatus = { state: 'idle' };
    s.world.onRecheck = () => {
      // The session takes the new credential and links as the new connector.
      s.world.switchState = { ...s.world.switchState, display_id: 'disp-new', connector_id: 'conn-new' };
      s.world.status = { ...s.world.status, session: { state: 'active', unlinked: false, messages_sent: 1 } };
    };
    const page = await freshPage(browser, s.url);
    await page.waitFor(`${text('link-title')} === 'Not linked — Lumenweft removed this connector from its display'`, 'the unlinked link row');
    await page.eval(`document.getElementById('link-connect').click()`);
    await page.waitFor(`document.querySelector('#pair-link .pair-code')?.textContent === 'WXYZ-1234'`, 'the pairing code');
    s.world.provisionStatus = { state: 'succeeded', display_name: 'Porch', connector_name: 'conn-new' };
    const approvedAt = Date.now();
    await until(() => s.world.requests.some((r) => r.path === '/api/link/recheck'), 'the link re-check after the approval', 50000);
    // The pairing poll (every 2 s) sees the approval and asks at once; the
    // link's own parked delay (63 s) is not waited out. The bound leaves a
    // loaded machine all the room short of that delay.
    assert.ok(Date.now() - approvedAt < 50000, 'the re-check follows the approval, not the parked delay');
    await page.waitFor(`${text('running-line')} === 'Display disp-new · Connector conn-new'`, 'the running note naming the new connector');
    // The switch state and the status are polled apart: the note shows once
    // the page has also read the linked status.
    await page.waitFor(visible('running-note'), 'the running note once linked');
    assert.equal(await page.eval(text('pill-session')), 'Linked');
    await page.waitFor(`${text('link-title')} === 'Linked to Porch'`, 'the link row');
    assert.equal(await page.eval(text('link-line')), 'Connector ID conn-new');
    await shoot(page, 'after-pairing');
  },

  async 'pairing with another display while linked: the running note follows once the link comes up as it'(browser, s) {
    s.world.status = { ...s.world.status, tokenSet: true, session: { ...s.world.status.session, connector_session_id: 'S-old' } };
    s.world.provisionStatus = { state: 'succeeded', display_name: 'Porch', connector_name: 'conn-1' };
    const page = await freshPage(browser, s.url);
    await page.waitFor(`${text('running-line')} === 'Display disp-1 · Connector conn-1'`, 'the running note');
    await page.eval(`document.getElementById('link-connect').click()`);
    await page.waitFor(`document.querySelector('#pair-link .pair-code')?.textContent === 'WXYZ-1234'`, 'the pairing code');
    s.world.provisionStatus = { state: 'succeeded', display_name: 'Garage', connector_name: 'conn-2' };
    await page.waitFor(`document.querySelector('#pair-link')?.textContent.includes('Connected as Garage')`, 'the approved result');
    // The link comes up as the new connector only after the page has read
    // the switch state once more since the approval: later reads must follow.
    const readsAtApproval = s.world.requests.filter((r) => r.path === '/api/switch-state').length;
    await until(() => s.world.requests.filter((r) => r.path === '/api/switch-state').length > readsAtApproval,
                'a switch-state read after the approval');
    s.world.switchState = { ...s.world.switchState, display_id: 'disp-2', connector_id: 'conn-2' };
    await page.waitFor(`${text('running-line')} === 'Display disp-2 · Connector conn-2'`, 'the running note naming the new connector', 20000);
    assert.equal(s.world.requests.filter((r) => r.path === '/api/link/recheck').length, 0, 'a linked connector is not asked to re-check');
    // Still on the connection it had before the pairing: the approved note
    // (“linking … now”) stays; on a new one it has come true and goes.
    assert.match(await page.eval(text('pair-link')), /linking to the authority and syncing the clock now/);
    s.world.status = { ...s.world.status, session: { ...s.world.status.session, connector_session_id: 'S-new' } };
    await page.waitFor(`!${text('pair-link')}.includes('linking to the authority')`, 'the approved note to go once linked anew');
  },

  async 'setup mode with a device token in the file: choose the player, nothing to paste'(browser, s) {
    s.world.config = { ...s.world.config, platform: 'linux', player: null, running_player: null, players: [{ value: 'fpp', label: 'FPP', detected: false }, { value: 'xschedule', label: 'xSchedule', detected: true }, { value: 'ezplayer', label: 'EZPlayer', detected: false }], detected: ['xschedule'], show_dir_default: null };
    s.world.status = { ...s.world.status, player_required: true, provisioned: true, connectorType: null, player: null, session: { state: 'idle', credential_mode: 'none' }, clock: { running: false }, timeline: { state: 'idle' } };
    s.world.provisionStatus = null;
    const page = await freshPage(browser, s.url);
    await page.waitFor(visible('chooser'), 'the player step');
    const intro = await page.eval(text('setup-intro'));
    assert.doesNotMatch(intro, /[Pp]aste/);
    assert.match(intro, /already holds its Lumenweft credential/);
    const steps = await page.eval(text('setup-steps'));
    assert.match(steps, /01 — Choose your show player\./);
    assert.doesNotMatch(steps, /approve/);
    assert.match(await page.eval(text('setup-player-text')), /with the credential it holds\.$/);
    assert.equal(await page.eval(text('pill-session')), 'Not linked');
    assert.equal(await page.eval(visible('setup-token')), false, 'no token entry');
    assert.equal(await page.eval(visible('setup-onboarding')), false);
    assert.equal(await page.eval(`document.querySelector('input[name=chooser-player]:checked').value`), 'xschedule');
    await assertReadable(page, 'setup with a token');
    await shoot(page, 'setup-with-token');
  },

  async 'setup mode without a credential and without pairing: every line says to paste the token'(browser, s) {
    s.world.config = { ...s.world.config, platform: 'linux', player: null, running_player: null, players: [{ value: 'xschedule', label: 'xSchedule', detected: false }], detected: [] };
    s.world.status = { ...s.world.status, player_required: true, connectorType: null, player: null, session: { state: 'idle', credential_mode: 'none' }, clock: { running: false }, timeline: { state: 'idle' } };
    s.world.provisionStatus = null;
    const page = await freshPage(browser, s.url);
    await page.waitFor(visible('chooser'), 'the player step');
    assert.match(await page.eval(text('setup-intro')), /Paste the device token/);
    assert.match(await page.eval(text('setup-steps')), /02 — Paste the device token from your Lumenweft dashboard and save\./);
    assert.equal(await page.eval(visible('setup-token')), true, 'the token entry open');
  },

  async 'a Linux player card names the hardware and the OS'(browser, s) {
    s.world.status = {
      ...s.world.status, tokenSet: true, player: 'xschedule',
      player_status: {
        player: 'xschedule', player_version: '', connector_version: '2.2.0',
        platform: { name: 'Raspberry Pi', model: 'Raspberry Pi 4 Model B Rev 1.4', os: 'Debian GNU/Linux 12 (bookworm)' },
        checks: [{ key: 'xschedule.force_local_ip', state: 'clear', detail: {} }],
      },
    };
    const page = await freshPage(browser, s.url);
    await page.waitFor(visible('player-card'), 'the player card');
    assert.equal(await page.eval(text('player-hardware')), 'Raspberry Pi 4 Model B Rev 1.4');
    assert.equal(await page.eval(text('player-os')), 'Debian GNU/Linux 12 (bookworm)');
    assert.equal(await page.eval(text('player-chip')), 'Force Local IP blank');
    await shoot(page, 'linux-player-card');
  },

  async 'FPP silent from the start: the player card says who does not answer, without a player report'(browser, s) {
    s.world.status = {
      ...s.world.status, tokenSet: true, connectorType: 'FPP', player: 'fpp', timeline: { state: 'idle' },
      player_status: null, fppd_answering: false, fppd_silence: 'web_server',
    };
    const page = await freshPage(browser, s.url);
    await page.waitFor(visible('player-card'), 'the player card');
    assert.equal(await page.eval(text('player-chip')), 'FPP not answering');
    assert.equal(await page.eval(text('player-software')), 'FPP');
    assert.equal(await page.eval(visible('player-warning')), true);
    assert.match(await page.eval(text('player-warning')), /^FPP’s web server does not answer on this box/);
    await assertReadable(page, 'FPP not answering');
    await shoot(page, 'fpp-not-answering');
    // The web server is back, fppd is not.
    s.world.status = { ...s.world.status, fppd_silence: 'fppd' };
    await page.waitFor(`${text('player-warning')}.startsWith('fppd does not answer: FPP’s web server is up')`, 'fppd named');
    assert.equal(await page.eval(text('player-chip')), 'FPP not answering');
    // fppd answers: without a player report yet, no card and no warning.
    s.world.status = { ...s.world.status, fppd_answering: true, fppd_silence: undefined };
    await page.waitFor(`!(${visible('player-card')})`, 'the card to go');
    assert.equal(await page.eval(visible('player-warning')), false);
  },

  async 'app view: a held start, rounded clock figures and plain words'(browser, s) {
    s.world.status = {
      ...s.world.status, tokenSet: true, currentFile: 'Carol of the Bells.mp3',
      timeline: { state: 'active', current_file: 'Carol of the Bells.mp3', instance_id: null, asserted_stop: null },
      clock: { running: true, lock_state: 'acquiring', offset_uncertainty_ms: 2.6274594000000002, freq_uncertainty_ppm: 0.123456789, last_sync_age_ms: 1234, now_lw_ms: 1_797_231_130_153 },
      readiness: [{ media_id: 'm1', media_name: null, state: 'ready' }],
    };
    const page = await freshPage(browser, s.url);
    await page.waitFor(visible('app-view'), 'the app view');
    await page.waitFor(`${text('fact-timeline')} === 'Held back'`, 'the held state');
    assert.match(await page.eval(text('media-timeline')), /^Held back — the show clock isn’t locked yet.*\(clock still syncing\)\.$/);
    assert.equal(await page.eval(text('media-current')), 'Carol of the Bells.mp3');
    assert.equal(await page.eval(text('clock-offset')), '±2.6 ms');
    assert.equal(await page.eval(text('clock-freq')), '±0.12 ppm');
    assert.match(await page.eval(text('clock-show')), /^\d\d:\d\d:\d\d$/);
    await assertReadable(page, 'held start');
    s.world.status = {
      ...s.world.status,
      timeline: { state: 'stopped', current_file: null, instance_id: null, asserted_stop: 'SourceIdle' },
      clock: { ...s.world.status.clock, lock_state: 'locked' },
    };
    await page.waitFor(`${text('media-timeline')} === 'Stopped — the player stopped'`, 'the stop in plain words');
    assert.equal(await page.eval(text('pill-clock')), 'Clock ±2.6 ms');
    await assertReadable(page, 'stopped');
  },

  async 'Linux setup without a player: the player step lists the players followed there'(browser, s) {
    s.world.config = { ...s.world.config, platform: 'linux', player: null, running_player: null, players: [{ value: 'xschedule', label: 'xSchedule', detected: false }, { value: 'ezplayer', label: 'EZPlayer', detected: false }], detected: [], show_dir_default: null, player_error: 'unknown [v2] player `vixen` (expected xschedule or ezplayer)', player_unknown: 'vixen' };
    s.world.status = { ...s.world.status, player_required: true, connectorType: null, player: null, session: { state: 'idle', credential_mode: 'none' }, clock: { running: false }, timeline: { state: 'idle' } };
    s.world.saveAnswer = { restart_required: true };
    const page = await freshPage(browser, s.url);
    await page.waitFor(visible('chooser'), 'the player step');
    assert.deepEqual(await page.eval(`[...document.querySelectorAll('input[name=chooser-player]')].map((i) => i.value)`), ['xschedule', 'ezplayer']);
    // The value in plain words, not in the settings file's syntax.
    assert.match(await page.eval(text('setup-player-text')), /The settings file names “vixen” as the show player, which this connector doesn’t know/);
    assert.doesNotMatch(await page.eval(text('setup-player-text')), /\[v2\]|`/);
    assert.match(await page.eval(text('setup-steps')), /01 — Choose your show player\./);
    await assertReadable(page, 'setup view');
    await page.eval(`document.querySelector('input[name=chooser-player][value=xschedule]').click()`);
    await page.waitFor(visible('chooser-folder'), 'the show folder field');
    assert.equal(await page.eval(`document.getElementById('chooser-show-dir').placeholder`), '/home/you/show');
    await page.eval(`document.getElementById('chooser-continue').click()`);
    await until(() => s.world.requests.some((r) => r.method === 'POST' && r.path === '/api/config'), 'the save');
    assert.deepEqual(JSON.parse(s.world.requests.find((r) => r.method === 'POST' && r.path === '/api/config').body), { player: 'xschedule', show_dir: '' });
    await until(() => s.world.requests.some((r) => r.method === 'POST' && r.path === '/api/restart'), 'the restart');
  },

  async 'unlinked after the service dropped the pairing: no green note, no display named, pairing and no “Retry now”'(browser, s) {
    s.world.status = { ...s.world.status, provisioned: true, session: { state: 'unlinked', unlinked: true, retry_delay_ms: 30000, retry_until: Date.now() + 30_000, messages_sent: 812, last_error: 'pairing revoked — pair this connector again', display_name: 'Porch', owner_email: 'me@example.com' } };
    s.world.provisionStatus = { state: 'succeeded', display_name: 'Porch', connector_name: 'conn-9' };
    const page = await freshPage(browser, s.url);
    await page.waitFor(visible('link-row'), 'the link row');
    await page.waitFor(`${text('link-title')} === 'Not linked — Lumenweft removed this connector from its display'`, 'the unlinked link row');
    assert.equal(await page.eval(text('link-connect')), 'Connect to a display…');
    assert.equal(await page.eval(text('pill-session')), 'Unlinked');
    assert.equal(await page.eval(visible('running-note')), false, 'no green note beside the unlinked pill');
    assert.equal(await page.eval(text('fact-messages')), '—', 'no count of a link that was removed');
    assert.equal(await page.eval(visible('refusal')), true);
    assert.equal(await page.eval(text('refusal-title')), 'This connector is no longer linked to a display');
    // A re-check would exchange the revoked credential again: the card offers
    // pairing only.
    assert.equal(await page.eval(visible('refusal-retry')), false, 'no “Retry now” on the unlinked card');
    assert.equal(await page.eval(visible('refusal-pair')), true);
    assert.equal(await page.eval(text('refusal-pair')), 'Connect to a display…');
    assert.equal(await page.eval(visible('account-line')), false, 'the display it was removed from is not named');
    assert.doesNotMatch(await page.eval('document.getElementById("app-view").innerText'), /Porch/);
    await assertReadable(page, 'unlinked');
    await shoot(page, 'unlinked');
    await page.eval(`document.getElementById('refusal-pair').click()`);
    await page.waitFor(`document.querySelector('#pair-link .pair-code')?.textContent === 'WXYZ-1234'`, 'a new pairing code under the link row');
    assert.equal(s.world.requests.filter((r) => r.path === '/api/link/recheck').length, 0, 'no re-check of the revoked credential');
    s.world.provisionStatus = { state: 'succeeded', display_name: 'Porch', connector_name: 'conn-9' };
    await page.waitFor(`document.querySelector('#pair-link')?.textContent.includes('Connected as Porch')`, 'the approved result');
    await assertReadable(page, 'approved');
    // Linked on the new credential: “linking … now” has come true and goes.
    s.world.status = { ...s.world.status, session: { state: 'active', unlinked: false, connector_session_id: 'S-new', display_name: 'Porch', owner_email: 'me@example.com' } };
    await page.waitFor(`!document.querySelector('#pair-link')?.textContent.includes('linking to the authority')`, 'the approved note to go once linked');
    assert.equal(await page.eval(text('link-title')), 'Linked to Porch');
    assert.equal(await page.eval(text('pill-session')), 'Linked');
    await page.waitFor(visible('account-line'), 'the account line once linked');
    await shoot(page, 'linked');
  },

  async 'setup view first, app view after a token is saved'(browser, s) {
    s.world.config = { ...s.world.config, platform: 'linux', running_player: 'fpp' };
    const page = await freshPage(browser, s.url);
    await page.waitFor(visible('setup-view'), 'the setup view');
    assert.equal(await page.eval(visible('app-view')), false);
    assert.match(await page.eval(text('setup-steps')), /01 — Click “Connect to Lumenweft”/);
    s.world.status = { ...s.world.status, tokenSet: true };
    await page.waitFor(visible('app-view'), 'the app view after the next refresh');
    assert.equal(await page.eval(visible('setup-view')), false);
    assert.equal(await page.eval(text('pill-session')), 'Linked');
    assert.equal(await page.eval(text('fact-messages')), '12,345');
    // A clock fact the status leaves out.
    assert.equal(await page.eval(text('clock-freq')), 'n/a');
    assert.equal(await page.eval(text('clock-sync')), 'n/a');
  },

  async 'banner while the connector is away, gone when it returns'(browser, s) {
    s.world.status = { ...s.world.status, tokenSet: true };
    s.world.provisionStatus = { state: 'succeeded', display_name: 'Porch', connector_name: 'conn-9' };
    const page = await freshPage(browser, s.url);
    await page.waitFor(visible('app-view'), 'the app view');
    await page.waitFor(`${text('link-title')} === 'Linked to Porch'`, 'the link row');
    await page.waitFor(visible('running-note'), 'the running note');
    s.world.down = true;
    await page.waitFor(visible('banner'), 'the banner');
    assert.equal(await page.eval(text('pill-session')), 'Not linked');
    assert.equal(await page.eval(text('pill-clock')), 'Clock —');
    // A stopped connector is linked to nothing: the row says so as the pill
    // does, and the green note goes.
    assert.equal(await page.eval(text('link-title')), 'Paired with Porch — not connected now');
    assert.equal(await page.eval(visible('running-note')), false, 'no “running … streaming” of a stopped connector');
    assert.equal(await page.eval(visible('app-view')), true, 'the view keeps its content');
    // ... marked as what the connector said before it stopped answering.
    await page.waitFor(visible('stale-note'), 'the note over the old values');
    assert.match(await page.eval(text('stale-note')), /^Not current: what the connector reported \d+ (ms|s) ago, before it stopped answering\.$/);
    assert.equal(await page.eval(`document.body.classList.contains('stale')`), true);
    assert.equal(await page.eval(text('fact-messages')), '12,345', 'the last values stay');
    await shoot(page, 'connector-away');
    s.world.down = false;
    await page.waitFor(`!(${visible('banner')})`, 'the banner to go');
    await page.waitFor(`${text('pill-session')} === 'Linked'`, 'the pills again');
    assert.equal(await page.eval(visible('stale-note')), false);
    assert.equal(await page.eval(text('link-title')), 'Linked to Porch');
    assert.equal(await page.eval(visible('running-note')), true);
    assert.equal(await page.eval(`document.body.classList.contains('stale')`), false);
  },

  async 'a page opened by a refused name from the start claims nothing about the link or the player'(browser, s) {
    const where = 'Open the page at http://127.0.0.1:8089/ on this computer.';
    s.world.refuseHost = where;
    s.world.status = { ...s.world.status, tokenSet: true };
    const page = await freshPage(browser, s.url);
    await page.waitFor(`${text('banner')} === ${JSON.stringify(where)}`, 'the refusal in the banner');
    assert.equal(await page.eval(text('pill-session')), 'Link —', 'the link may be up: it is not said to be down');
    assert.equal(await page.eval(text('pill-clock')), 'Clock —');
    assert.equal(await page.eval(text('footer-label')), '—', 'no player named before the connector says which');
    s.world.refuseHost = null;
    await page.waitFor(`${text('footer-label')} === 'xSchedule · V2.0.0'`, 'the footer once the status is read');
  },

  async 'a change refused through a proxy that hides the page’s name says what to do'(browser, s) {
    s.world.status = { ...s.world.status, tokenSet: true };
    const advice = 'This connector does not answer to the name fpp.fritz.box, by which this page was opened, so it refused the change (a web page of another site could use such a name to reach it). To make changes from a page opened by this name, add that name to web_hosts in the [v2] section of the connector\'s settings file, plugin.fpp-lumenweft (several names separated by commas, for example web_hosts = fpp.fritz.box), and restart the connector.';
    s.world.refuseChanges = advice;
    const page = await freshPage(browser, s.url);
    await page.waitFor(visible('app-view'), 'the app view');
    await page.eval(`(() => { const l = document.getElementById('log-level'); l.value = 'DEBUG'; l.dispatchEvent(new Event('change')); })()`);
    await page.waitFor(`document.getElementById('toasts').textContent === ${JSON.stringify(`Couldn’t change log level: ${advice}`)}`, 'the refusal’s advice in the toast');
    assert.doesNotMatch(await page.eval(text('toasts')), /403 Forbidden/);
    await shoot(page, 'change-refused-by-name');
    // Long enough to read: still there after the 5 s of a short toast.
    const shownAt = Date.now();
    await until(() => Date.now() - shownAt > 6000, 'six seconds');
    assert.match(await page.eval(text('toasts')), /web_hosts/);
  },

  async 'the credential refused at the handshake: nothing says linked'(browser, s) {
    s.world.status = { ...s.world.status, provisioned: true, session: { state: 'backing_off', retry_delay_ms: 30000, messages_sent: 0, last_error: 'authority rejected credentials: 403' } };
    s.world.provisionStatus = { state: 'succeeded', display_name: 'Porch', connector_name: 'conn-9' };
    const page = await freshPage(browser, s.url);
    await page.waitFor(`${text('link-title')} === 'Paired with Porch — not connected now'`, 'the link row');
    await until(() => s.world.requests.some((r) => r.path === '/api/switch-state'), 'the switch-state read');
    await page.waitFor(`${text('session-chip')} === 'Backing off — retry in 30 s'`, 'the session chip');
    assert.equal(await page.eval(visible('running-note')), false, 'no green note beside “Backing off”');
    assert.equal(await page.eval(text('fact-messages')), '—');
    // The connector's own words, and beside them what they mean.
    assert.equal(await page.eval(text('session-error')), 'authority rejected credentials: 403');
    assert.equal(await page.eval(text('session-error-note')), 'Lumenweft refused this connector’s credential. It tries again by itself; if this keeps happening, pair it again with “Connect to a different display…” below.');
    await shoot(page, 'credential-refused');
    s.world.status = { ...s.world.status, session: { state: 'active', messages_sent: 4, last_heartbeat_lw_ms: 1_797_231_130_153 } };
    await page.waitFor(visible('running-note'), 'the running note once linked');
    assert.equal(await page.eval(text('link-title')), 'Linked to Porch');
  },

  async 'an FPP box with a mistyped player names the value it did not know'(browser, s) {
    s.world.config = { ...s.world.config, platform: 'linux', player: 'fpp', running_player: 'fpp', player_unknown: 'fppp', players: [{ value: 'fpp', label: 'FPP' }, { value: 'xschedule', label: 'xSchedule' }] };
    s.world.status = { ...s.world.status, tokenSet: true, connectorType: 'FPP', player: 'fpp' };
    const page = await freshPage(browser, s.url);
    await page.waitFor(visible('player-unknown'), 'the note');
    assert.equal(await page.eval(text('player-unknown')), 'The settings file names “fppp” as the show player, which this connector doesn’t know, so it runs FPP, this box’s player.');
    assert.equal(await page.eval(visible('player-form')), false, 'FPP’s own page keeps its settings');
    await shoot(page, 'fpp-unknown-player');
  },

  async 'a refused page name shows where to open the page instead'(browser, s) {
    s.world.status = { ...s.world.status, tokenSet: true };
    const page = await freshPage(browser, s.url);
    await page.waitFor(visible('app-view'), 'the app view');
    const where = 'Open the page at http://127.0.0.1:8089/ on this computer, or at http://192.168.1.20:8089/ from another computer.';
    s.world.refuseHost = where;
    await page.waitFor(visible('banner'), 'the banner');
    await page.waitFor(`${text('banner')} === ${JSON.stringify(where)}`, 'the refusal in the banner');
    s.world.refuseHost = null;
    await page.waitFor(`!(${visible('banner')})`, 'the banner to go');
  },

  async 'a media name with markup shows as text'(browser, s) {
    const name = '<img src=x id=injected><b>Song</b>';
    s.world.status = { ...s.world.status, tokenSet: true, readiness: [{ media_id: 'm1', media_name: name, state: 'ready' }] };
    s.world.logs = '12:00 INFO <script>bad()</script>';
    const page = await freshPage(browser, s.url);
    await page.waitFor(`document.querySelector('.media-name')`, 'the media row');
    assert.equal(await page.eval(`document.querySelector('.media-name').textContent`), name);
    assert.equal(await page.eval(`document.getElementById('injected') === null && document.querySelector('#media-list b') === null`), true);
    await page.waitFor(`document.querySelector('.log-line')`, 'the log line');
    assert.equal(await page.eval(`document.querySelector('#log-pane script') === null`), true);
    // An unchanged answer leaves the list's nodes alone (no flicker, no lost scroll).
    await page.eval(`document.querySelector('.media-name').dataset.keep = '1'`);
    const polls = s.world.requests.filter((r) => r.path === '/api/status').length;
    await until(() => s.world.requests.filter((r) => r.path === '/api/get-logs').length >= polls + 1, 'the next refresh');
    assert.equal(await page.eval(`document.querySelector('.media-name').dataset.keep`), '1');
  },

  async 'pairing shows a QR code that decodes to the pairing address'(browser, s) {
    s.world.status = { ...s.world.status, tokenSet: true };
    const page = await freshPage(browser, s.url);
    await page.waitFor(visible('link-row'), 'the link row');
    await page.eval(`document.getElementById('link-connect').click()`);
    await page.waitFor(`document.querySelector('#pair-link img.qr')`, 'the QR code');
    assert.equal(await page.eval(`document.querySelector('#pair-link .pair-code').textContent`), 'WXYZ-1234');
    const src = await page.eval(`document.querySelector('#pair-link img.qr').src`);
    const png = Buffer.from(src.replace(/^data:image\/png;base64,/, ''), 'base64');
    if (spawnSync('zbarimg', ['--version']).status !== 0) {
      console.log('  (zbarimg missing: QR not decoded)');
    } else {
      const dir = mkdtempSync(join(tmpdir(), 'lw-qr-'));
      try {
        writeFileSync(join(dir, 'qr.png'), png);
        const decoded = execFileSync('zbarimg', ['--quiet', '--raw', '-Sbinary', join(dir, 'qr.png')]).toString('utf8').replace(/\n$/, '');
        assert.equal(decoded, pairingAddress(s.world.provisionStart.verification_uri_complete, 'xschedule-connector'));
      } finally {
        rmSync(dir, { recursive: true, force: true });
      }
    }
    s.world.provisionStatus = { state: 'succeeded', display_name: 'Porch', connector_name: 'conn-9' };
    await page.waitFor(`document.querySelector('#pair-link')?.textContent.includes('Connected as Porch')`, 'the approved result');
    assert.equal(await page.eval(text('link-title')), 'Linked to Porch');
  },

  async 'settings form refuses port 80, saves, and waits through the restart'(browser, s) {
    s.world.status = { ...s.world.status, tokenSet: true };
    const page = await freshPage(browser, s.url);
    await page.waitFor(visible('player-form'), 'the player settings form');
    await page.eval(`window.__marker = 1; document.getElementById('pf-port').value = '80'; document.getElementById('pf-save').click()`);
    await page.waitFor(`document.getElementById('toasts').textContent.includes('The port is a number from 1024 to 65535.')`, 'the port toast');
    assert.equal(s.world.requests.filter((r) => r.method === 'POST' && r.path === '/api/config').length, 0, 'no request for port 80');
    s.world.config = { ...s.world.config, restart_required: true };
    await page.eval(`document.getElementById('pf-port').value = '8089'; document.getElementById('pf-save').click()`);
    await page.waitFor(visible('pf-restart-now'), 'the restart row');
    const saved = s.world.requests.find((r) => r.method === 'POST' && r.path === '/api/config');
    assert.deepEqual(JSON.parse(saved.body), { player: 'xschedule', web_port: 8089, show_dir: '', media_dir: '' });
    await page.eval(`document.getElementById('pf-restart-now').click()`);
    await page.waitFor(`window.__marker === undefined && document.readyState === 'complete'`, 'the reload after the restart');
  },

  async 'a settings file made too long by hand: every save shows why, where and what to do'(browser, s) {
    s.world.status = { ...s.world.status, tokenSet: true };
    const reason = '/home/fpp/media/config/plugin.fpp-lumenweft was not changed: failed to read config: the file is longer than 1048576 bytes, too long for a configuration; shorten it by hand, or move it aside to start afresh, then save again';
    s.world.saveRefusal = { status: 413, message: reason };
    const page = await freshPage(browser, s.url);
    await page.waitFor(visible('player-form'), 'the player settings form');
    await page.eval(`document.getElementById('pf-save').click()`);
    await page.waitFor(`[...document.querySelectorAll('#toasts .toast-bad')].some((t) => t.textContent === ${JSON.stringify(reason)})`, 'the settings save’s reason');
    await page.eval(`(() => { const select = document.getElementById('log-level'); select.value = 'DEBUG'; select.dispatchEvent(new Event('change')); })()`);
    await page.waitFor(`[...document.querySelectorAll('#toasts .toast-bad')].some((t) => t.textContent === ${JSON.stringify(`Couldn’t change log level: ${reason}`)})`, 'the log level’s reason');
    await assertReadable(page, 'save refused');
  },

  async 'after a port change, the restart follows the connector to its new port'(browser, s, dist) {
    const next = await standIn(dist);
    try {
      next.world.status = { ...next.world.status, tokenSet: true };
      const newPort = Number(new URL(next.url).port);
      const oldPort = Number(new URL(s.url).port);
      s.world.status = { ...s.world.status, tokenSet: true };
      s.world.config = { ...s.world.config, web_port: newPort, web_port_in_use: oldPort, restart_required: true };
      const page = await freshPage(browser, s.url);
      await page.waitFor(visible('pf-restart-now'), 'the restart row');
      assert.equal(await page.eval(text('pf-port-note')), `Listening on ${oldPort} now.`);
      await page.eval(`document.getElementById('pf-restart-now').click()`);
      await page.waitFor(`location.port === '${newPort}' && document.readyState === 'complete'`, 'the page on the new port');
      await page.waitFor(visible('app-view'), 'the app view from the new port');
    } finally {
      next.server.closeAllConnections?.();
      next.server.close();
    }
  },

  async 'another program behind the address makes the page reload'(browser, s) {
    s.world.status = { ...s.world.status, tokenSet: true };
    const page = await freshPage(browser, s.url);
    await page.waitFor(visible('app-view'), 'the app view');
    await page.eval('window.__marker = 1');
    s.world.status = { service: 'classic-connector' };
    await page.waitFor(`window.__marker === undefined`, 'the reload');
    // A program that keeps answering so gets one reload per poll interval, not a loop.
    const loads = () => s.world.requests.filter((r) => r.path === '/').map((r) => r.at);
    await until(() => loads().length >= 4, 'two more reloads', 20000);
    const times = loads().slice(1);
    for (let i = 1; i < times.length; i++) assert.ok(times[i] - times[i - 1] >= 4500, `reloads ${times[i] - times[i - 1]} ms apart`);
  },

  async 'Windows first run: the player chooser saves the player and its show folder'(browser, s) {
    s.world.config = { ...s.world.config, player: undefined, detected: ['ezplayer'], show_dir_default: 'C:\\xLights' };
    s.world.status = { ...s.world.status, player_required: true, tokenSet: true, ezplayer: { state: 'open', open_folder: 'D:\\EZ' } };
    s.world.saveAnswer = { restart_required: false };
    const page = await freshPage(browser, s.url);
    await page.waitFor(visible('chooser'), 'the chooser');
    assert.equal(await page.eval(visible('setup-pairing')), false);
    assert.equal(await page.eval(`document.querySelector('input[name=chooser-player]:checked').value`), 'ezplayer');
    assert.equal(await page.eval(text('chooser-hint')), 'Leave empty to use the folder EZPlayer has open (D:\\EZ).');
    await page.eval(`window.__marker = 1; document.getElementById('chooser-show-dir').value = '  E:\\\\Show  '; document.getElementById('chooser-continue').click()`);
    await page.waitFor(`window.__marker === undefined`, 'the reload after the save');
    const saved = s.world.requests.find((r) => r.method === 'POST' && r.path === '/api/config');
    assert.deepEqual(JSON.parse(saved.body), { player: 'ezplayer', show_dir: 'E:\\Show' });
  },

  async 'refused link: card, retry, and a second retry told to wait'(browser, s) {
    s.world.status = { ...s.world.status, tokenSet: true, session: { state: 'backing_off', disconnect_reason: 'superseded:host-2', retry_delay_ms: 65000 } };
    const page = await freshPage(browser, s.url);
    await page.waitFor(visible('refusal'), 'the refusal card');
    assert.equal(await page.eval(text('refusal-title')), 'Another connector took over this display');
    assert.equal(await page.eval(text('refusal-countdown')), 'Otherwise it tries again by itself in 1:05.');
    assert.equal(await page.eval(text('pill-session')), 'Refused');
    await page.eval(`document.getElementById('refusal-retry').click()`);
    await page.waitFor(`document.getElementById('toasts').textContent.includes('Trying again now…')`, 'the first answer');
    await page.waitFor(`!document.getElementById('refusal-retry').disabled`, 'the button back');
    await page.eval(`document.getElementById('refusal-retry').click()`);
    // The link tried when asked and is parked again: the answer says so, and
    // when it can be asked again.
    await page.waitFor(`document.getElementById('toasts').textContent.includes('It tried again a moment ago — you can ask again in 9 s.')`, 'the 429 answer');
    assert.doesNotMatch(await page.eval(text('toasts')), /[Aa]lready retrying/);
    // A delay longer than any countdown: the card says it waits for the user.
    s.world.status = { ...s.world.status, session: { ...s.world.status.session, retry_delay_ms: 2 ** 64 - 1 } };
    await page.waitFor(`${text('refusal-countdown')} === 'It won’t try again by itself: press Retry now once that is done.'`, 'the card of a link that waits for the user');
    s.world.status = { ...s.world.status, session: { ...s.world.status.session, retry_delay_ms: 9_000_000 } };
    await page.waitFor(`${text('refusal-countdown')} === 'Otherwise it tries again by itself in 2 h 30 min.'`, 'hours, not minutes');
  },

  async 'a refused link counts down from when it parked, between polls and across them'(browser, s) {
    // Parked with 2:32 to wait, 20 s before the page opens.
    const retryAt = Date.now() + 132_000;
    s.world.status = { ...s.world.status, tokenSet: true, session: { state: 'backing_off', disconnect_reason: 'display_archived', retry_delay_ms: 152_000, retry_until: retryAt } };
    const page = await freshPage(browser, s.url);
    await page.waitFor(visible('refusal'), 'the refusal card');
    const secondsShown = async () => {
      const shown = await page.eval(text('refusal-countdown'));
      const m = /^Otherwise it tries again by itself in (\d+):(\d\d)\.$/.exec(shown ?? '');
      assert.ok(m, `a countdown: “${shown}”`);
      return Number(m[1]) * 60 + Number(m[2]);
    };
    const statusReads = () => s.world.requests.filter((r) => r.path === '/api/status').length;
    assert.ok(await secondsShown() <= 132, 'the time left, not the whole wait set when it parked');
    // Between two answers of the connector the card counts by itself.
    let countedAlone = false;
    for (const end = Date.now() + 20_000; !countedAlone && Date.now() < end;) {
      const reads = statusReads();
      const before = await secondsShown();
      await new Promise((r) => setTimeout(r, 300));
      countedAlone = (await secondsShown()) < before && statusReads() === reads;
    }
    assert.ok(countedAlone, 'the card counts down between polls');
    // Two polls on, it shows what is left: each answer sets it right, never
    // back to the wait it parked with.
    const readsNow = statusReads();
    await until(() => statusReads() >= readsNow + 2, 'two more status reads');
    const left = (retryAt - Date.now()) / 1000;
    const shown = await secondsShown();
    assert.ok(Math.abs(shown - left) <= 3, `shows ${shown} s with ${left.toFixed(1)} s left`);
    await assertReadable(page, 'countdown');
    await shoot(page, 'refused-countdown');
  },

  async 'a link that reconnects: pill and chip count the same seconds down, its last error in plain words beside its own'(browser, s) {
    s.world.status = { ...s.world.status, tokenSet: true, session: { state: 'backing_off', retry_delay_ms: 45_000, retry_until: Date.now() + 40_000, messages_sent: 0, last_error: 'ws error: End of file' } };
    const page = await freshPage(browser, s.url);
    await page.waitFor(`/^Backing off — retry in \\d+ s$/.test(${text('session-chip')})`, 'the session chip');
    const [pill, chip] = await page.eval(`[${text('pill-session')}, ${text('session-chip')}]`);
    const n = Number(/^Reconnecting in (\d+)s$/.exec(pill)?.[1]);
    assert.equal(chip, `Backing off — retry in ${n} s`, `the pill says ${pill}`);
    assert.ok(n <= 40, `the time left (${n} s), not the whole wait`);
    await page.waitFor(`Number(/(\\d+) s$/.exec(${text('session-chip')})?.[1]) <= ${n - 2}`, 'the chip counting down');
    const [pillLater, chipLater] = await page.eval(`[${text('pill-session')}, ${text('session-chip')}]`);
    assert.equal(/(\d+)s$/.exec(pillLater)?.[1], /(\d+) s$/.exec(chipLater)?.[1], `${pillLater} beside ${chipLater}`);
    assert.equal(await page.eval(text('session-error')), 'ws error: End of file');
    assert.equal(await page.eval(text('session-error-note')), 'The connection to Lumenweft dropped. The connector reconnects by itself.');
    await assertReadable(page, 'reconnecting');
    await shoot(page, 'reconnecting-countdown');
  },

  async 'a second “Retry now” once the link went on shows the connector’s sentence, not the status'(browser, s) {
    s.world.status = { ...s.world.status, tokenSet: true, session: { state: 'backing_off', disconnect_reason: 'not_designated_connector', retry_delay_ms: 65_000, retry_until: Date.now() + 65_000 } };
    s.world.secondRecheck = { status: 409, body: { error: 'this connector is not parked unlinked; there is nothing to re-check' } };
    const page = await freshPage(browser, s.url);
    await page.waitFor(visible('refusal'), 'the refusal card');
    assert.equal(await page.eval(visible('refusal-pair')), false);
    await page.eval(`document.getElementById('refusal-retry').click()`);
    await page.waitFor(`document.getElementById('toasts').textContent.includes('Trying again now…')`, 'the first answer');
    await page.waitFor(`!document.getElementById('refusal-retry').disabled`, 'the button back');
    await page.eval(`document.getElementById('refusal-retry').click()`);
    await page.waitFor(`document.getElementById('toasts').textContent.includes('This connector is not parked unlinked; there is nothing to re-check. It isn’t waiting after a refusal any more')`, 'the 409’s sentence');
    assert.doesNotMatch(await page.eval(text('toasts')), /409|Conflict/);
    await shoot(page, 'retry-409');
    // The link went on: the page reads it soon after an accepted retry, and
    // the card goes.
    s.world.status = { ...s.world.status, session: { state: 'connecting' } };
    await page.waitFor(`!(${visible('refusal')})`, 'the card to go');
  },

  async 'support upload refuses a bad address, rollback reports a failed site flip'(browser, s) {
    s.world.status = { ...s.world.status, tokenSet: true };
    s.world.switchState = { ...s.world.switchState, rollback_available: true };
    const page = await freshPage(browser, s.url);
    await page.waitFor(visible('rollback-row'), 'the rollback row');
    await page.eval(`document.getElementById('support-open').click(); document.getElementById('support-email').value = 'me@example'; document.getElementById('support-send').click()`);
    await page.waitFor(`document.getElementById('toasts').textContent.includes('Please enter a valid email address.')`, 'the address toast');
    assert.equal(s.world.requests.filter((r) => r.path === '/api/upload-support').length, 0);
    await page.eval(`document.getElementById('support-email').value = ' me@example.com '; document.getElementById('support-send').click()`);
    await page.waitFor(`!document.getElementById('support-dialog').open`, 'the dialog to close');
    assert.deepEqual(JSON.parse(s.world.requests.find((r) => r.path === '/api/upload-support').body), { email: 'me@example.com', message: '' });
    await page.eval(`document.getElementById('rollback-open').click(); document.getElementById('rollback-confirm').click()`);
    await page.waitFor(visible('rollback-note'), 'the rollback note');
    assert.match(await page.eval(text('rollback-note')), /^Switching back — but we could not reach Lumenweft/);
  },

  async 'log pane follows the tail until the user scrolls up'(browser, s) {
    s.world.status = { ...s.world.status, tokenSet: true };
    s.world.logs = Array.from({ length: 200 }, (_, i) => `line ${i} INFO something`).join('\n');
    const page = await freshPage(browser, s.url);
    await page.waitFor(`document.querySelectorAll('.log-line').length === 200`, 'the log lines');
    const atEnd = `(() => { const p = document.getElementById('log-pane'); return p.scrollHeight - p.clientHeight - p.scrollTop <= 1; })()`;
    await page.waitFor(atEnd, 'the pane at its end');
    await page.eval(`(async () => { const p = document.getElementById('log-pane'); await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))); p.scrollTop = 0; })()`);
    await page.waitFor(`!document.getElementById('log-follow').checked`, 'follow turned off');
    s.world.logs += '\nline 200 WARN new';
    await page.waitFor(`document.getElementById('log-pane').textContent.includes('line 200 WARN new')`, 'the new line');
    assert.equal(await page.eval(`document.getElementById('log-pane').scrollTop`), 0, 'the position stays');
    await page.eval(`document.getElementById('log-follow').click()`);
    await page.waitFor(atEnd, 'back at the end');
  },
};

async function live(browser, url) {
  const u = new URL(url);
  if (!/^(127\.\d+\.\d+\.\d+|\[::1\]|localhost)$/.test(u.hostname)) throw new Error('loopback addresses only');
  const page = await freshPage(browser, url);
  await page.waitFor(`${visible('setup-view')} || ${visible('app-view')}`, 'a view');
  assert.equal(await page.eval(visible('banner')), false);
  assert.equal(await page.eval('document.title'), 'Lumenweft Connector');
  assert.deepEqual(page.exceptions, []);
}

async function main() {
  const binary = findChromium();
  if (!binary) {
    console.log('SKIP: no Chromium found (install the chromium package)');
    process.exit(77);
  }
  const browser = await Browser.launch(binary);
  let failed = 0;
  try {
    if (process.argv[2]) {
      await live(browser, process.argv[2]);
      console.log('ok - live server');
      return;
    }
    const dist = mkdtempSync(join(tmpdir(), 'lw-page-dist-'));
    try {
      execFileSync(join(root, 'build.sh'), [dist], { stdio: 'inherit' });
      const only = process.env.LW_SCENARIOS ? new RegExp(process.env.LW_SCENARIOS) : null;
      for (const [name, run] of Object.entries(scenarios)) {
        if (only && !only.test(name)) continue;
        const s = await standIn(dist);
        try {
          openPages.length = 0;
          await run(browser, s, dist);
          assert.deepEqual(openPages.flatMap((p) => p.exceptions), [], 'no script errors in the page');
          for (const page of openPages) await assertReadable(page, 'at the end');
          const posts = s.world.requests.filter((r) => r.method === 'POST');
          assert.ok(posts.every((r) => r.type === 'application/json'), 'every POST sends the JSON content type');
          assert.ok(s.world.requests.filter((r) => r.path.startsWith('/api/')).every((r) => r.site === 'same-origin'), 'same-origin requests only');
          console.log(`ok - ${name}`);
        } catch (e) {
          failed++;
          console.log(`not ok - ${name}\n  ${e.stack?.split('\n').slice(0, 12).join('\n  ')}`);
        } finally {
          s.server.closeAllConnections?.();
          s.server.close();
        }
      }
    } finally {
      rmSync(dist, { recursive: true, force: true });
    }
  } finally {
    await browser.close();
  }
  process.exit(failed ? 1 : 0);
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
