import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import { mkdtempSync, writeFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { encodeQr, penalty, qrPixels } from '../src/qr.mjs';
import { encodePng } from '../tools/png.mjs';

const haveZbar = spawnSync('zbarimg', ['--version']).status === 0;
const haveQrencode = spawnSync('qrencode', ['--version']).status === 0;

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

// libqrencode picks masks by a scoring of its own, so the comparison uses its
// mask: everything else (data, error correction, placement, format and version
// bits) must match module for module.
function reference(text) {
  const out = execFileSync('qrencode', ['-8', '-l', 'M', '-t', 'ASCII', '-m', '0', text]).toString('utf8');
  return out.trimEnd().split('\n').map((line) => line.match(/../g).map((c) => c === '##'));
}
const sameModules = (ref, qr) => ref.length === qr.size && ref.every((row, y) => row.every((v, x) => v === qr.modules[y][x]));

test('QR: symbols match libqrencode under its mask, versions 1 to 10', { skip: haveQrencode ? false : 'qrencode missing: install the qrencode package' }, () => {
  const versions = new Set();
  for (let length = 1; length <= 213; length += 6) {
    const text = `https://lumenweft.com/c?x=${'Ab9-'.repeat(60)}`.slice(0, length);
    const ref = reference(text);
    const match = [0, 1, 2, 3, 4, 5, 6, 7].find((mask) => sameModules(ref, encodeQr(text, mask)));
    assert.notEqual(match, undefined, `length ${length}`);
    versions.add(encodeQr(text).version);
  }
  assert.equal(versions.size, 10);
});

const light = (n) => Array.from({ length: n }, () => new Array(n).fill(false));
const checker = (n) => Array.from({ length: n }, (_, y) => Array.from({ length: n }, (_, x) => (x + y) % 2 === 0));
const penaltyCases = [
  // 42 lines with one run of 21 (19 each), 400 two-by-two blocks (3 each), no dark at all (90).
  ['all light', light(21), 42 * 19 + 400 * 3 + 90],
  ['checkerboard', checker(21), 0],
];
for (const [name, matrix, want] of penaltyCases) {
  test(`QR penalty: ${name}`, () => assert.equal(penalty(matrix), want));
}
