// The real page reached as FPP's plugin page reaches it: through a proxy on
// another port, below a path prefix, with the Host rewritten to the
// connector's own address and the browser's Origin kept.
//
//   node proxied_page.mjs http://127.0.0.1:PORT/
//
// Starts the proxy on a loopback port of its own, opens
// http://localhost:PROXY/plugin/lumenweft/ in headless Chromium, waits for
// the app view, and sets the log level to DEBUG through the page's own
// control. Exits 0 when the page said the level was saved and every request
// went through the prefix and was answered without a refusal; 1 otherwise;
// 77 (skipped) without Chromium.
import { createServer, request as forward } from 'node:http';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import assert from 'node:assert/strict';

const here = dirname(fileURLToPath(import.meta.url));
const { Browser, findChromium } = await import(join(here, '..', '..', 'frontend', 'tests', 'browser', 'cdp.mjs'));

const PREFIX = '/plugin/lumenweft/';

function startProxy(target) {
  const seen = [];
  const server = createServer((req, res) => {
    if (!req.url.startsWith(PREFIX)) {
      seen.push({ path: req.url, status: 404 });
      res.writeHead(404, { 'content-type': 'text/plain' });
      res.end('not below the prefix');
      return;
    }
    const headers = { ...req.headers, host: target.host };
    const upstream = forward({ host: target.hostname, port: target.port, method: req.method, path: `/${req.url.slice(PREFIX.length)}`, headers }, (answer) => {
      seen.push({ path: req.url, method: req.method, status: answer.statusCode, origin: req.headers.origin });
      res.writeHead(answer.statusCode, answer.headers);
      answer.pipe(res);
    });
    upstream.on('error', () => {
      seen.push({ path: req.url, status: 502 });
      res.writeHead(502);
      res.end();
    });
    req.pipe(upstream);
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve({ server, seen })));
}

const visible = (id) => `(() => { const n = document.getElementById('${id}'); return !!n && n.offsetParent !== null; })()`;

async function main() {
  const target = new URL(process.argv[2] ?? '');
  if (!/^127\.\d+\.\d+\.\d+$/.test(target.hostname)) throw new Error('a loopback connector address only');
  const binary = findChromium();
  if (!binary) {
    console.log('SKIP: no Chromium found (install the chromium package)');
    process.exit(77);
  }
  const { server, seen } = await startProxy(target);
  const browser = await Browser.launch(binary);
  try {
    const page = await browser.newPage();
    const url = `http://localhost:${server.address().port}${PREFIX}`;
    await page.goto(url);
    await page.waitFor(visible('app-view'), 'the app view', 20000);
    await page.eval(`(() => { const s = document.getElementById('log-level'); s.value = 'DEBUG'; s.dispatchEvent(new Event('change')); })()`);
    await page.waitFor(`[...document.querySelectorAll('.toast')].some((t) => t.textContent.includes('Log level set to DEBUG'))`, 'the saved toast', 20000);
    const api = seen.filter((r) => r.path.startsWith(`${PREFIX}api/`));
    assert.ok(api.some((r) => r.method === 'POST' && r.path === `${PREFIX}api/log-level` && r.status === 200), `the save went through the prefix: ${JSON.stringify(seen)}`);
    // (A route the test's connector lacks may answer 404; a refusal is 403.)
    assert.ok(api.every((r) => r.status !== 403 && r.status < 500), `no refusal: ${JSON.stringify(api)}`);
    // (The browser's own favicon request goes to the root, as it would on FPP.)
    const own = seen.filter((r) => r.path !== '/favicon.ico');
    assert.ok(own.every((r) => r.path.startsWith(PREFIX)), `every request below the prefix: ${JSON.stringify(seen)}`);
    console.log('ok - the page through a proxy below a path prefix saves a setting');
  } finally {
    await browser.close();
    server.close();
  }
}

main().catch((e) => {
  console.error(`not ok - ${e.stack ?? e}`);
  process.exit(1);
});
