import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import { mkdtempSync, writeFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { encodeQr, qrPixels } from '../src/qr.mjs';
import { encodePng } from '../tools/png.mjs';

const haveZbar = spawnSync('zbarimg', ['--version']).status === 0;

function decode(qr) {
  const dir = mkdtempSync(join(tmpdir(), 'lw-qr-'));
  try {
    const file = join(dir, 'qr.png');
    const pixels = qrPixels(qr).map((row) => row.map((d) => (d ? [0x11, 0x11, 0x11, 255] : [255, 255, 255, 255])));
    writeFileSync(file, encodePng(pixels));
    const out = execFileSync('zbarimg', ['--quiet', '--raw', '-Sbinary', file]);
    return out.toString('utf8').replace(/\n$/, '');
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

const cases = [
  { name: 'one character fits version 1', text: 'a', version: 1 },
  { name: 'version 1 holds 14 bytes at level M', text: 'x'.repeat(14), version: 1 },
  { name: 'the 15th byte needs version 2', text: 'x'.repeat(15), version: 2 },
  { name: 'a pairing address', text: 'https://lumenweft.com/dashboard/devices?code=ABCD-EFGH&utm_source=fpp-plugin&utm_medium=connector&utm_campaign=pairing', version: 7 },
  { name: 'version 7 carries version bits and holds 122 bytes', text: 'y'.repeat(122), version: 7 },
  { name: 'the 123rd byte needs version 8', text: 'y'.repeat(123), version: 8 },
  { name: 'version 9 is the last with an 8-bit count', text: 'z'.repeat(180), version: 9 },
  { name: 'version 10 uses a 16-bit count', text: 'q'.repeat(213), version: 10 },
  { name: 'non-ASCII text is sent as UTF-8', text: 'https://example.test/ä?name=Grüße', version: 3 },
];

for (const c of cases) {
  test(`QR: ${c.name}`, { skip: haveZbar ? false : 'zbarimg missing: install zbar-tools to decode the symbols' }, () => {
    const qr = encodeQr(c.text);
    assert.equal(qr.version, c.version);
    assert.equal(qr.size, c.version * 4 + 17);
    assert.equal(decode(qr), c.text);
  });
}

test('QR: every mask decodes (the chosen one is only the least penalised)', { skip: !haveZbar }, async () => {
  const seen = new Set();
  for (let i = 0; i < 16; i++) {
    const text = `https://example.test/p?i=${i}&pad=${'k'.repeat(i)}`;
    const qr = encodeQr(text);
    seen.add(qr.mask);
    assert.equal(decode(qr), text, `text ${i}`);
  }
  assert.ok(seen.size >= 3, `masks chosen: ${[...seen]}`);
});

test('QR: text beyond version 10 gets no symbol', () => {
  assert.equal(encodeQr('w'.repeat(214)), null);
  assert.notEqual(encodeQr('w'.repeat(213)), null);
});

test('QR: pixels are 4 per module with a quiet zone of 4 modules', () => {
  const qr = encodeQr('a');
  const px = qrPixels(qr);
  assert.equal(px.length, (21 + 8) * 4);
  assert.equal(px[0].length, (21 + 8) * 4);
  // The top-left finder's corner module is dark and starts after 16 light pixels.
  assert.equal(px[16][15], false);
  assert.equal(px[16][16], true);
  assert.equal(px[19][19], true);
});
