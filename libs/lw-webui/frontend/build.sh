#!/bin/sh
# Builds the page into OUT_DIR: index.html, favicon.ico and the hashed
# assets/index-HASH.js and assets/index-HASH.css that index.html names.
# Usage: build.sh OUT_DIR   (needs esbuild and node on PATH, or ESBUILD/NODE set)
set -eu
if [ $# -ne 1 ]; then
  echo "usage: $0 OUT_DIR" >&2
  exit 2
fi
here=$(cd "$(dirname "$0")" && pwd)
out=$1
esbuild=${ESBUILD:-esbuild}
node=${NODE:-node}
mkdir -p "$out"
out=$(cd "$out" && pwd)
# Old hashed files would otherwise be embedded beside the new ones.
rm -rf "$out/assets" "$out/index.html" "$out/favicon.ico"
meta=$(mktemp)
trap 'rm -f "$meta"' EXIT
"$esbuild" "$here/src/main.mjs" "$here/src/style.css" \
  --bundle --minify --format=esm --target=es2020,chrome90,firefox90,safari14 \
  --entry-names=assets/index-[hash] --outdir="$out" --metafile="$meta" \
  --log-level=warning --legal-comments=none
"$node" "$here/tools/finish.mjs" "$here" "$out" "$meta"
