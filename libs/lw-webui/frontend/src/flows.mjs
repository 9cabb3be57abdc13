// The page's timed flows (the restart wait, the pairing panel), written against
// injected requests, timers and clock so that tests drive them in virtual time.

import { applyPairing, formatCountdown, pagePort, pairingResult, restartedRun, SITE } from './logic.mjs';

export const RESTART_LIMIT_MS = 60_000;
export const RESTART_STEP_MS = 1000;
export const PAIRING_POLL_MS = 2000;
export const COUNTDOWN_MS = 1000;

// Waits for the connector to come back after a restart request.
// env: {api(method, path, body), sleep(ms), now(), probe(url), location, reload(), go(url)}
// show(text) writes into the area the wait belongs to; toast(text) reports a
// failed request. Resolves to 'reloaded', 'moved', 'timeout' or 'failed'.
export async function restartWait(env, { show, clear, toast }, port = null) {
  const start = env.now();
  show('Restarting the connector…');
  let before;
  try {
    before = (await env.api('GET', 'api/status'))?.run_id;
  } catch {
    before = undefined;
  }
  try {
    await env.api('POST', 'api/restart', {});
  } catch (e) {
    clear();
    toast(`Couldn’t restart: ${e.message}`);
    return 'failed';
  }
  if (port !== null && port !== pagePort(env.location)) {
    const target = `${env.location.protocol}//${env.location.hostname}:${port}/`;
    await env.sleep(RESTART_STEP_MS);
    while (env.now() - start < RESTART_LIMIT_MS) {
      if (await env.probe(target)) {
        env.go(target);
        return 'moved';
      }
      await env.sleep(RESTART_STEP_MS);
    }
  } else {
    await env.sleep(RESTART_STEP_MS);
    while (env.now() - start < RESTART_LIMIT_MS) {
      let answered = false;
      let now;
      try {
        now = (await env.api('GET', 'api/status'))?.run_id;
        answered = true;
      } catch {
        answered = false;
      }
      if (answered && restartedRun(before, now)) {
        env.reload();
        return 'reloaded';
      }
      await env.sleep(RESTART_STEP_MS);
    }
  }
  show('The connector hasn’t come back yet — reload this page in a moment.');
  return 'timeout';
}

// One pairing flow shared by the panels that can start it; only one panel is in
// use at a time. view: {contacting(panel), code(panel, {code, uri, countdown}),
// countdown(panel, text), result(panel, result), clear(panel), linked(answer)}.
export class Pairing {
  constructor(env, view) {
    this.env = env;
    this.view = view;
    this.panel = null;
    this.code = null;
    this.expiry = 0;
    this.poll = null;
    this.tick = null;
    this.generation = 0;
  }

  stopTimers() {
    if (this.poll !== null) this.env.clearInterval(this.poll);
    if (this.tick !== null) this.env.clearInterval(this.tick);
    this.poll = null;
    this.tick = null;
  }

  // Starts pairing in panel; resolves with the start error (or null).
  async start(panel) {
    this.stopTimers();
    const generation = ++this.generation;
    if (this.panel !== null && this.panel !== panel) this.view.clear(this.panel);
    this.panel = panel;
    this.code = null;
    this.view.contacting(panel);
    let answer;
    try {
      answer = await this.env.api('POST', 'api/provision/start', {});
    } catch (e) {
      if (generation === this.generation) this.finish(pairingResult('failed', e.message));
      return e;
    }
    // A newer start replaced this one while its request ran.
    if (generation !== this.generation) return null;
    if (this.apply(answer)) return null;
    this.poll = this.env.setInterval(() => this.pollOnce(generation), PAIRING_POLL_MS);
    this.tick = this.env.setInterval(() => this.countdown(), COUNTDOWN_MS);
    return null;
  }

  async pollOnce(generation) {
    let answer;
    try {
      answer = await this.env.api('GET', 'api/provision/status');
    } catch {
      return;
    }
    if (generation === this.generation && this.poll !== null) this.apply(answer);
  }

  countdown() {
    if (this.code === null) return;
    const left = this.expiry - this.env.now();
    if (left <= 0) {
      this.finish(pairingResult('expired'));
      return;
    }
    this.view.countdown(this.panel, `expires in ${formatCountdown(left / 1000)}`);
  }

  finish(result) {
    this.stopTimers();
    this.code = null;
    this.view.result(this.panel, result);
  }

  // Applies one answer; true when the flow reached a result.
  apply(answer) {
    const step = applyPairing(answer, this.code, this.env.now());
    switch (step.kind) {
      case 'code':
        this.code = step.code;
        this.expiry = step.expiry;
        this.view.code(this.panel, {
          code: step.code,
          uri: step.uri,
          countdown: `expires in ${formatCountdown((step.expiry - this.env.now()) / 1000)}`,
        });
        return false;
      case 'result':
        this.finish(step.result);
        if (step.result.kind === 'succeeded') this.view.linked(step.answer);
        return true;
      case 'contacting':
        this.view.contacting(this.panel);
        return false;
      default:
        return false;
    }
  }
}

export const contactingText = `Contacting ${SITE}…`;
