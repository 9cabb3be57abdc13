import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import { mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync, mkdirSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const root = join(dirname(fileURLToPath(import.meta.url)), '..');
const haveEsbuild = spawnSync('esbuild', ['--version']).status === 0;

function build() {
  const out = mkdtempSync(join(tmpdir(), 'lw-page-'));
  // A stale hashed file from an earlier build must not survive.
  mkdirSync(join(out, 'assets'));
  writeFileSync(join(out, 'assets', 'index-OLD.js'), 'old');
  execFileSync(join(root, 'build.sh'), [out], { stdio: 'pipe' });
  return out;
}

test('the build writes the four files, and the page names its hashed assets by relative paths', { skip: haveEsbuild ? false : 'esbuild missing: install the esbuild package' }, () => {
  const out = build();
  try {
    const assets = readdirSync(join(out, 'assets')).sort();
    assert.equal(assets.length, 2, assets.join(','));
    const script = assets.find((a) => /^index-[A-Z0-9]+\.js$/.test(a));
    const style = assets.find((a) => /^index-[A-Z0-9]+\.css$/.test(a));
    assert.ok(script && style, assets.join(','));
    const html = readFileSync(join(out, 'index.html'), 'utf8');
    assert.ok(html.includes(`<script type="module" src="./assets/${script}"></script>`));
    assert.ok(html.includes(`<link rel="stylesheet" href="./assets/${style}">`));
    assert.ok(!html.includes('./src/'));
    assert.ok(html.includes('<title>Lumenweft Connector</title>'));
    const ico = readFileSync(join(out, 'favicon.ico'));
    assert.deepEqual([...ico.subarray(0, 6)], [0, 0, 1, 0, 1, 0]);
    assert.equal(ico[6], 32);
    assert.equal(ico.subarray(22, 26).toString('latin1'), '\x89PNG');
  } finally {
    rmSync(out, { recursive: true, force: true });
  }
});

test('the same sources build to the same names (cacheable for a year)', { skip: !haveEsbuild }, () => {
  const a = build();
  const b = build();
  try {
    assert.deepEqual(readdirSync(join(a, 'assets')).sort(), readdirSync(join(b, 'assets')).sort());
  } finally {
    rmSync(a, { recursive: true, force: true });
    rmSync(b, { recursive: true, force: true });
  }
});

// The page must never turn connector text into markup, nor carry inline
// handlers or absolute API paths (the page also runs below a path prefix).
const sources = ['index.html', ...readdirSync(join(root, 'src')).map((f) => join('src', f))];
const forbidden = [
  ['markup sinks', /\b(innerHTML|outerHTML|insertAdjacentHTML|document\.write)\b/],
  ['inline event handlers', /<[^>]*\son[a-z]+\s*=/i],
  ['absolute API paths', /['"`]\/api\//],
  ['eval-like calls', /\b(eval|new Function)\s*\(/],
];
for (const [what, pattern] of forbidden) {
  test(`no ${what} in the page sources`, () => {
    for (const f of sources) {
      assert.doesNotMatch(readFileSync(join(root, f), 'utf8'), pattern, f);
    }
  });
}

test('every request goes through the one helper that sets the JSON content type', () => {
  const main = readFileSync(join(root, 'src', 'main.mjs'), 'utf8');
  const fetches = main.match(/\bfetch\(/g) ?? [];
  // One in the JSON helper, one in the restart probe of a new port (a plain GET).
  assert.equal(fetches.length, 2);
  assert.match(main, /headers: \{ 'Content-Type': 'application\/json' \}, body: JSON\.stringify\(body \?\? \{\}\)/);
});
