// Drives Debian's headless Chromium over its DevTools pipe (fd 3 in, fd 4 out,
// messages separated by NUL bytes), so no WebSocket client is needed.
import { spawn, spawnSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

export function findChromium() {
  for (const name of ['chromium', 'chromium-browser', 'google-chrome']) {
    if (spawnSync(name, ['--version']).status === 0) return name;
  }
  return null;
}

export class Browser {
  // `args`: more switches for Chromium (a test's --host-resolver-rules, say).
  static async launch(binary, args = []) {
    const profile = mkdtempSync(join(tmpdir(), 'lw-chromium-'));
    // Chromium keeps its singleton socket in a folder of the temporary folder
    // and leaves that behind when it is stopped: inside the profile, it goes
    // with it.
    const child = spawn(binary, [
      '--headless=new', '--no-sandbox', '--disable-gpu', '--no-first-run', '--no-default-browser-check',
      '--remote-debugging-pipe', `--user-data-dir=${profile}`, ...args, 'about:blank',
    ], { stdio: ['ignore', 'ignore', 'pipe', 'pipe', 'pipe'], env: { ...process.env, TMPDIR: profile } });
    const b = new Browser(child, profile);
    await b.call('Target.setDiscoverTargets', { discover: false });
    return b;
  }

  constructor(child, profile) {
    this.child = child;
    this.profile = profile;
    this.nextId = 1;
    this.pending = new Map();
    this.listeners = [];
    this.stderr = '';
    child.stderr.on('data', (d) => { this.stderr = (this.stderr + d).slice(-4000); });
    let buffer = '';
    child.stdio[4].on('data', (chunk) => {
      buffer += chunk.toString('utf8');
      let end;
      while ((end = buffer.indexOf('\0')) >= 0) {
        const msg = JSON.parse(buffer.slice(0, end));
        buffer = buffer.slice(end + 1);
        if (msg.id && this.pending.has(msg.id)) {
          const { resolve, reject } = this.pending.get(msg.id);
          this.pending.delete(msg.id);
          if (msg.error) reject(new Error(`${msg.error.message} ${msg.error.data ?? ''}`));
          else resolve(msg.result);
        } else {
          for (const l of this.listeners) l(msg);
        }
      }
    });
  }

  call(method, params = {}, sessionId = undefined) {
    const id = this.nextId++;
    const msg = { id, method, params };
    if (sessionId) msg.sessionId = sessionId;
    return new Promise((resolve, reject) => {
      this.pending.set(id, { resolve, reject });
      this.child.stdio[3].write(`${JSON.stringify(msg)}\0`);
    });
  }

  async newPage() {
    const { targetId } = await this.call('Target.createTarget', { url: 'about:blank' });
    const { sessionId } = await this.call('Target.attachToTarget', { targetId, flatten: true });
    const page = new Page(this, sessionId);
    await page.call('Page.enable');
    await page.call('Runtime.enable');
    await page.call('Log.enable');
    this.listeners.push((msg) => {
      if (msg.sessionId !== sessionId) return;
      if (msg.method === 'Runtime.exceptionThrown') {
        page.exceptions.push(msg.params.exceptionDetails?.exception?.description ?? msg.params.exceptionDetails?.text);
      }
      // Content-security-policy refusals are reported here.
      if (msg.method === 'Log.entryAdded' && msg.params.entry.source === 'security') {
        page.exceptions.push(msg.params.entry.text);
      }
    });
    return page;
  }

  async close() {
    try {
      await Promise.race([this.call('Browser.close'), new Promise((r) => setTimeout(r, 2000))]);
    } catch {
      // Already gone.
    }
    if (this.child.exitCode === null) {
      const exited = new Promise((r) => this.child.once('exit', r));
      this.child.kill();
      await exited;
    }
    // Helper processes may still write into the profile for a moment.
    for (let attempt = 0; ; attempt++) {
      try {
        rmSync(this.profile, { recursive: true, force: true });
        return;
      } catch (e) {
        if (attempt >= 10) throw e;
        await new Promise((r) => setTimeout(r, 200));
      }
    }
  }
}

export class Page {
  constructor(browser, sessionId) {
    this.browser = browser;
    this.sessionId = sessionId;
    this.exceptions = [];
  }

  call(method, params = {}) {
    return this.browser.call(method, params, this.sessionId);
  }

  // The window the page lays out in, in CSS pixels.
  async setViewport(width, height) {
    await this.call('Emulation.setDeviceMetricsOverride', { width, height, deviceScaleFactor: 1, mobile: false });
  }

  // A PNG of the whole page (not only the window), as a Buffer.
  async screenshot() {
    const { result } = await this.call('Runtime.evaluate', {
      expression: '[document.documentElement.clientWidth, Math.ceil(document.documentElement.scrollHeight)]',
      returnByValue: true,
    });
    const [width, height] = result.value;
    const { data } = await this.call('Page.captureScreenshot', {
      format: 'png', captureBeyondViewport: true,
      clip: { x: 0, y: 0, width, height, scale: 1 },
    });
    return Buffer.from(data, 'base64');
  }

  async goto(url) {
    await this.call('Page.navigate', { url });
  }

  // Evaluates an expression in the page (awaiting a promise) and returns its value.
  async eval(expression) {
    const r = await this.call('Runtime.evaluate', { expression, awaitPromise: true, returnByValue: true });
    if (r.exceptionDetails) throw new Error(`page: ${r.exceptionDetails.exception?.description ?? r.exceptionDetails.text}`);
    return r.result.value;
  }

  // Polls an expression until it is truthy; the deadline bounds real waiting
  // on the page's own 5 s poll.
  async waitFor(expression, what, timeoutMs = 15000) {
    const end = Date.now() + timeoutMs;
    for (;;) {
      let v;
      try {
        v = await this.eval(expression);
      } catch {
        v = undefined;
      }
      if (v) return v;
      if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
      await new Promise((r) => setTimeout(r, 100));
    }
  }
}
