// Completes a bundle written by esbuild: points index.html at the hashed script
// and style sheet and writes the site icon. Usage: node finish.mjs SRC OUT META
import { readFileSync, writeFileSync } from 'node:fs';
import { join, relative } from 'node:path';
import { encodeIco } from './png.mjs';

const [src, out, metaFile] = process.argv.slice(2);
const meta = JSON.parse(readFileSync(metaFile, 'utf8'));
const outputs = Object.keys(meta.outputs).map((p) => relative(out, p).split('\\').join('/'));
const script = outputs.find((p) => p.endsWith('.js'));
const style = outputs.find((p) => p.endsWith('.css'));
if (!script || !style) throw new Error(`bundle incomplete: ${outputs.join(', ')}`);

let html = readFileSync(join(src, 'index.html'), 'utf8');
const replaceOnce = (from, to) => {
  if (!html.includes(from)) throw new Error(`index.html lacks ${from}`);
  html = html.replace(from, to);
};
replaceOnce('<link rel="stylesheet" href="./src/style.css">', `<link rel="stylesheet" href="./${style}">`);
replaceOnce('<script type="module" src="./src/main.mjs"></script>', `<script type="module" src="./${script}"></script>`);
writeFileSync(join(out, 'index.html'), html);

// A 32 x 32 icon: the brand's round mark on a transparent background.
const size = 32;
const pixels = [];
for (let y = 0; y < size; y++) {
  const row = [];
  for (let x = 0; x < size; x++) {
    const dx = x + 0.5 - size / 2;
    const dy = y + 0.5 - size / 2;
    const inside = dx * dx + dy * dy <= (size / 2 - 1) ** 2;
    const t = (x + y) / (2 * size);
    row.push(inside ? [Math.round(0x7c + t * (0xc7 - 0x7c)), Math.round(0x9c - t * (0x9c - 0x7d)), 0xff, 255] : [0, 0, 0, 0]);
  }
  pixels.push(row);
}
writeFileSync(join(out, 'favicon.ico'), encodeIco(pixels));
