// Headless Chromium's own WebTransport client against a loopback server:
//   node webtransport_echo.mjs <https URL> <certificate SHA-256, hex>
// Opens the session with the certificate pinned by hash, sends one 8-byte
// probe as a datagram and prints the first datagram that comes back as JSON
// ({"ok":true,"reply":[...bytes]} or {"ok":false,"error":"..."}).
// Exit status 0 on a reply, 1 on a failure, 77 when no Chromium is found.
import { createServer } from 'node:http';
import { Browser, findChromium } from '../../../lw-webui/frontend/tests/browser/cdp.mjs';

const [url, hashHex] = process.argv.slice(2);
if (!url || !/^[0-9a-f]{64}$/.test(hashHex ?? '')) {
  console.error('usage: webtransport_echo.mjs <url> <sha256 hex>');
  process.exit(2);
}
const binary = findChromium();
if (!binary) {
  console.log(JSON.stringify({ ok: false, error: 'chromium not found' }));
  process.exit(77);
}

// Runs inside the page; the whole exchange is bounded by its own timer.
const script = `(async () => {
  const hash = new Uint8Array(${JSON.stringify(hashHex)}.match(/../g).map((h) => parseInt(h, 16)));
  const transport = new WebTransport(${JSON.stringify(url)}, {
    serverCertificateHashes: [{ algorithm: 'sha-256', value: hash }],
  });
  const timeout = new Promise((_, reject) => setTimeout(() => reject(new Error('no echo within 10 s')), 10000));
  const started = performance.now();
  const timings = {};
  const exchange = (async () => {
    await transport.ready;
    timings.ready_ms = Math.round(performance.now() - started);
    const writer = transport.datagrams.writable.getWriter();
    const reader = transport.datagrams.readable.getReader();
    const probe = new Uint8Array([1, 2, 3, 4, 5, 6, 7, 8]);
    // Datagrams may be lost even on loopback: resend until a reply arrives.
    let resend = setInterval(() => writer.write(probe), 500);
    await writer.write(probe);
    try {
      const { value } = await reader.read();
      timings.echo_ms = Math.round(performance.now() - started);
      return Array.from(value);
    } finally {
      clearInterval(resend);
    }
  })();
  try {
    return { ok: true, reply: await Promise.race([exchange, timeout]), timings };
  } catch (e) {
    return { ok: false, error: String(e && e.message ? e.message : e) };
  } finally {
    try { transport.close({ closeCode: 0, reason: 'done' }); } catch {}
  }
})()`;

// WebTransport exists only in secure contexts: an empty page from a
// loopback origin is one.
const pageServer = createServer((req, res) => {
  res.writeHead(200, { 'Content-Type': 'text/html' });
  res.end('<!doctype html><title>webtransport interop</title>');
});
await new Promise((resolve) => pageServer.listen(0, '127.0.0.1', resolve));

const launched = Date.now();
const browser = await Browser.launch(binary);
let result;
try {
  const page = await browser.newPage();
  await page.goto(`http://127.0.0.1:${pageServer.address().port}/`);
  await page.waitFor('document.readyState === "complete" && window.isSecureContext', 'the page');
  result = await page.eval(script);
  if (!result.ok && page.exceptions.length) result.page = page.exceptions;
} catch (e) {
  result = { ok: false, error: String(e.message ?? e), chromium: browser.stderr.slice(-1500) };
} finally {
  await browser.close();
  pageServer.close();
}
result.total_ms = Date.now() - launched;
console.log(JSON.stringify(result));
process.exit(result.ok ? 0 : 1);
