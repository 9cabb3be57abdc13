import { test } from 'node:test';
import assert from 'node:assert/strict';
import { restartWait, Pairing } from '../src/flows.mjs';

// Virtual time: sleeping moves the clock at once; intervals fire on advance().
class VirtualTime {
  constructor(start = 1_800_000_000_000) {
    this.t = start;
    this.timers = new Map();
    this.next = 1;
  }
  now = () => this.t;
  sleep = async (ms) => { this.t += ms; };
  setInterval = (fn, ms) => { const id = this.next++; this.timers.set(id, { fn, ms, due: this.t + ms }); return id; };
  clearInterval = (id) => { this.timers.delete(id); };
  async advance(ms) {
    const end = this.t + ms;
    for (;;) {
      const due = [...this.timers.entries()].filter(([, v]) => v.due <= end).sort((a, b) => a[1].due - b[1].due)[0];
      if (!due) break;
      const [id, timer] = due;
      this.t = timer.due;
      timer.due += timer.ms;
      await timer.fn(id);
      await new Promise((r) => setImmediate(r));
    }
    this.t = end;
  }
}

const netError = () => Object.assign(new Error('Failed to fetch'), { status: undefined });

function restartEnv(time, { statusAnswers, restart = () => ({ status: 'restarting' }), probe = () => false, location }) {
  const calls = [];
  const env = {
    now: time.now,
    sleep: time.sleep,
    location: location ?? { protocol: 'http:', hostname: '127.0.0.1', port: '8089' },
    async api(method, path, body) {
      calls.push(`${method} ${path}`);
      if (path === 'api/restart') return restart(body);
      const next = statusAnswers.shift();
      if (next === undefined || next instanceof Error) throw next ?? netError();
      return next;
    },
    async probe(url) { calls.push(`probe ${url}`); return probe(url, time.now()); },
    reload() { calls.push('reload'); },
    go(url) { calls.push(`go ${url}`); },
  };
  return { env, calls };
}

function area() {
  const shown = [];
  const toasts = [];
  return { shown, toasts, show: (t) => shown.push(t), clear: () => shown.push(''), toast: (t) => toasts.push(t) };
}

test('restart wait reloads once the run id changes', async () => {
  const time = new VirtualTime();
  const { env, calls } = restartEnv(time, { statusAnswers: [{ run_id: 'a' }, netError(), { run_id: 'a' }, { run_id: 'b' }] });
  const a = area();
  assert.equal(await restartWait(env, a), 'reloaded');
  assert.deepEqual(calls, ['GET api/status', 'POST api/restart', 'GET api/status', 'GET api/status', 'GET api/status', 'reload']);
  assert.deepEqual(a.shown, ['Restarting the connector…']);
});

test('restart wait gives up after 60 s with the reload note', async () => {
  const time = new VirtualTime();
  const start = time.now();
  const { env, calls } = restartEnv(time, { statusAnswers: [{ run_id: 'a' }] });
  const a = area();
  assert.equal(await restartWait(env, a), 'timeout');
  assert.equal(time.now() - start, 60_000);
  assert.equal(calls.filter((c) => c === 'GET api/status').length, 1 + 59);
  assert.equal(a.shown.at(-1), 'The connector hasn’t come back yet — reload this page in a moment.');
});

test('restart wait without a run id before reloads at the first answer', async () => {
  const time = new VirtualTime();
  const { env, calls } = restartEnv(time, { statusAnswers: [netError(), { run_id: 'a' }] });
  assert.equal(await restartWait(env, area()), 'reloaded');
  assert.equal(calls.at(-1), 'reload');
});

test('a refused restart clears the area and says why', async () => {
  const time = new VirtualTime();
  const { env } = restartEnv(time, { statusAnswers: [{ run_id: 'a' }], restart: () => { throw Object.assign(new Error('x'), { message: '503 Service Unavailable' }); } });
  const a = area();
  assert.equal(await restartWait(env, a), 'failed');
  assert.deepEqual(a.toasts, ['Couldn’t restart: 503 Service Unavailable']);
  assert.equal(a.shown.at(-1), '');
});

test('restart wait follows the connector to its new port', async () => {
  const time = new VirtualTime();
  const start = time.now();
  const { env, calls } = restartEnv(time, { statusAnswers: [{ run_id: 'a' }], probe: (url, now) => now - start >= 5000 });
  assert.equal(await restartWait(env, area(), 9000), 'moved');
  assert.equal(calls.at(-1), 'go http://127.0.0.1:9000/');
  assert.equal(calls.filter((c) => c.startsWith('probe')).length, 5);
});

test('restart wait on the page\'s own port polls the status instead', async () => {
  const time = new VirtualTime();
  const { env, calls } = restartEnv(time, { statusAnswers: [{ run_id: 'a' }, { run_id: 'b' }], location: { protocol: 'http:', hostname: 'box', port: '' } });
  assert.equal(await restartWait(env, area(), 80), 'reloaded');
  assert.ok(!calls.some((c) => c.startsWith('probe')));
});

function pairingHarness(answers) {
  const time = new VirtualTime();
  const events = [];
  const env = {
    now: time.now,
    setInterval: time.setInterval,
    clearInterval: time.clearInterval,
    async api(method, path) {
      events.push(`${method} ${path}`);
      const next = answers.shift();
      if (next === undefined || next instanceof Error) throw next ?? netError();
      return next;
    },
  };
  const view = {
    contacting: (p) => events.push(`${p}: contacting`),
    code: (p, c) => events.push(`${p}: code ${c.code} ${c.countdown}`),
    countdown: (p, t) => events.push(`${p}: ${t}`),
    result: (p, r) => events.push(`${p}: ${r.title}`),
    clear: (p) => events.push(`${p}: cleared`),
    linked: (a) => events.push(`linked ${a.display_name}`),
  };
  return { time, events, pairing: new Pairing(env, view) };
}

test('pairing shows the code, counts down and ends approved', async () => {
  const h = pairingHarness([
    { state: 'requesting' },
    { state: 'awaiting_approval', user_code: 'AB12', expires_at: 1_800_000_300, verification_uri_complete: 'https://lumenweft.com/c' },
    { state: 'awaiting_approval', user_code: 'AB12' },
    { state: 'succeeded', display_name: 'Porch' },
  ]);
  assert.equal(await h.pairing.start('setup'), null);
  await h.time.advance(6000);
  assert.deepEqual(h.events, [
    'setup: contacting', 'POST api/provision/start', 'setup: contacting',
    // No code yet at the first tick: nothing counts down.
    'GET api/provision/status', 'setup: code AB12 expires in 4:58', 'setup: expires in 4:58',
    'setup: expires in 4:57',
    'GET api/provision/status', 'setup: expires in 4:56',
    'setup: expires in 4:55',
    'GET api/provision/status', 'setup: Approved', 'linked Porch',
  ]);
  assert.equal(h.time.timers.size, 0);
});

test('a code that expires while shown ends expired without the service saying so', async () => {
  const h = pairingHarness([
    { state: 'awaiting_approval', user_code: 'XY', expires_at: 1_800_000_003 },
  ]);
  await h.pairing.start('link');
  await h.time.advance(5000);
  assert.ok(h.events.includes('link: Expired'));
  assert.equal(h.time.timers.size, 0);
});

test('a failed start shows the failed result and starts no poll', async () => {
  const h = pairingHarness([Object.assign(new Error(), { status: 404, message: '404 Not Found' })]);
  const error = await h.pairing.start('link');
  assert.equal(error.status, 404);
  assert.deepEqual(h.events, ['link: contacting', 'POST api/provision/start', 'link: Failed']);
  assert.equal(h.time.timers.size, 0);
});

test('starting in another panel empties the first and stops its timers', async () => {
  const h = pairingHarness([
    { state: 'awaiting_approval', user_code: 'AAA' },
    { state: 'awaiting_approval', user_code: 'BBB' },
  ]);
  await h.pairing.start('setup');
  assert.equal(h.time.timers.size, 2);
  await h.pairing.start('link');
  assert.equal(h.time.timers.size, 2);
  assert.ok(h.events.includes('setup: cleared'));
  assert.equal(h.events.at(-1), 'link: code BBB expires in 10:00');
});

test('poll failures are ignored and denial ends the flow', async () => {
  const h = pairingHarness([
    { state: 'awaiting_approval', user_code: 'C1' },
    netError(),
    { state: 'failed', reason: 'user denied' },
  ]);
  await h.pairing.start('setup');
  await h.time.advance(4000);
  assert.equal(h.events.at(-1), 'setup: Denied');
  assert.equal(h.time.timers.size, 0);
});
