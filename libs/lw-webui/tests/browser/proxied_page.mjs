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
//
//   node proxied_page.mjs http://127.0.0.1:PORT/ refused-names
//
// The names the connector does not answer to, with Chromium resolving every
// name to 127.0.0.1 (nothing leaves the machine): the page opened directly
// as http://show.example.com:PORT/ shows a banner that names that host; the
// page opened through the proxy as http://fpp.fritz.box.:PROXY/... (a
// final dot) reads, and a change is refused with a toast that names
// fpp.fritz.box and web_hosts. Exits as above.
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

const setLogLevel = `(() => { const s = document.getElementById('log-level'); s.value = 'DEBUG'; s.dispatchEvent(new Event('change')); })()`;

async function refusedNames(browser, target, proxyPort, seen) {
  const direct = await browser.newPage();
  await direct.goto(`http://show.example.com:${target.port}/`);
  const named = 'This connector does not answer to the name show.example.com, by which this page was opened';
  await direct.waitFor(`document.getElementById('banner')?.textContent.startsWith(${JSON.stringify(named)})`, 'the banner naming the refused host', 20000);
  const banner = await direct.eval(`document.getElementById('banner').textContent`);
  assert.match(banner, new RegExp(`Open the page at http://127\\.0\\.0\\.1:${target.port}/ on this computer`), banner);
  console.log(`ok - the page opened by a refused name says so, naming it: ${banner}`);

  const proxied = await browser.newPage();
  await proxied.goto(`http://fpp.fritz.box.:${proxyPort}${PREFIX}`);
  await proxied.waitFor(visible('app-view'), 'the app view through the proxy', 20000);
  await proxied.eval(setLogLevel);
  const origin = 'This connector does not answer to the name fpp.fritz.box, by which this page was opened, so it refused the change';
  await proxied.waitFor(`[...document.querySelectorAll('.toast')].some((t) => t.textContent.startsWith(${JSON.stringify(`Couldn’t change log level: ${origin}`)}))`, 'the refusal naming the host', 20000);
  const toast = await proxied.eval(`[...document.querySelectorAll('.toast')].map((t) => t.textContent).join(' | ')`);
  assert.match(toast, /add that name to web_hosts in the \[v2\] section/, toast);
  const saves = seen.filter((r) => r.method === 'POST' && r.path === `${PREFIX}api/log-level`);
  assert.ok(saves.length === 1 && saves[0].status === 403 && saves[0].origin === `http://fpp.fritz.box.:${proxyPort}`, `the save refused, from the name with its dot: ${JSON.stringify(saves)}`);
  console.log(`ok - a change from a name with a final dot is refused, naming it: ${toast}`);
}

async function main() {
  const target = new URL(process.argv[2] ?? '');
  if (!/^127\.\d+\.\d+\.\d+$/.test(target.hostname)) throw new Error('a loopback connector address only');
  const mode = process.argv[3] ?? 'saves';
  const binary = findChromium();
  if (!binary) {
    console.log('SKIP: no Chromium found (install the chromium package)');
    process.exit(77);
  }
  const { server, seen } = await startProxy(target);
  // Every name the browser looks up is this machine: the refused names
  // reach the test's own servers and nothing else.
  const browser = await Browser.launch(binary, mode === 'refused-names' ? ['--host-resolver-rules=MAP * 127.0.0.1'] : []);
  try {
    if (mode === 'refused-names') {
      await refusedNames(browser, target, server.address().port, seen);
      return;
    }
    const page = await browser.newPage();
    const url = `http://localhost:${server.address().port}${PREFIX}`;
    await page.goto(url);
    await page.waitFor(visible('app-view'), 'the app view', 20000);
    await page.eval(setLogLevel);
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
