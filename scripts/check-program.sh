#!/usr/bin/env bash
# Checks a built connector program the way a show computer meets it, on this
# machine or (an ARM build) under qemu-user:
#   scripts/check-program.sh build/dist/armhf/lumenweft-connector
# - `--version` runs;
# - with a media folder holding a 3 GiB sparse video beside two small files,
#   the catalogue lists all three ("media catalog updated items=3"): a file
#   over 2 GiB is not lost where off_t has 32 bits, and the hash cache holds
#   its exact size and digest;
# - SIGTERM ends the program with exit status 0.
# Every service address points at a closed loopback port; the configuration,
# state and logs live in a temporary folder, removed at the end. Prints how
# long each step took. Exit status 0 when all holds.
set -euo pipefail

program=$(realpath "$1")
machine=$(readelf -h "$program" | sed -n 's/^ *Machine: *//p')
case "$machine" in
  ARM) emulator=(qemu-arm -L /) ;;
  AArch64) emulator=(qemu-aarch64 -L /) ;;
  *) emulator=() ;;
esac
[ "$(uname -m)" = aarch64 ] && [ "$machine" = AArch64 ] && emulator=()

work=$(mktemp -d)
pid=
cleanup() {
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then kill -KILL "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

failed=0
fail() { echo "FAIL: $*"; failed=1; }
now() { date +%s.%N; }
since() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.1f", b - a }'; }

echo "== $program ($machine${emulator:+, under ${emulator[0]}})"
"${emulator[@]}" "$program" --version || fail "--version"

media="$work/media"
mkdir -p "$media" "$work/home"
mkdir -m 700 -p "$work/config/lumenweft"
truncate -s 3G "$media/show.mp4"
head -c 1048576 /dev/urandom > "$media/intro.mp4"
head -c 65536 /dev/urandom > "$media/song.mp3"
touch -d '2024-01-01 00:00:00' "$media"/*
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
config="$work/config/lumenweft/plugin.fpp-lumenweft"
cat > "$config" <<EOF
[v2]
player = xschedule
media_dir = $media
web_port = $port
site_url = http://127.0.0.1:1
bootstrap_url = http://127.0.0.1:1
support_url = http://127.0.0.1:1/support-upload
fpp_api_url = http://127.0.0.1:1/api
switch_call_home = false
EOF
chmod 600 "$config"

log="$work/out.log"
started=$(now)
HOME="$work/home" XDG_CONFIG_HOME="$work/config" SPDLOG_LEVEL=info \
  "${emulator[@]}" "$program" --config "$config" > "$log" 2>&1 &
pid=$!

# Hashing 3 GiB under the emulator takes minutes.
deadline=$((SECONDS + 1800))
until grep -q 'media catalog updated.*items=3' "$log"; do
  if ! kill -0 "$pid" 2>/dev/null; then break; fi
  if ((SECONDS > deadline)); then break; fi
  sleep 2
done
if grep -q 'media catalog updated.*items=3' "$log"; then
  echo "catalogue: $(grep -o 'media catalog updated.*' "$log" | tail -1) after $(since "$started") s"
else
  fail "no catalogue of all three files; last catalogue: $(grep -o 'media catalog updated.*' "$log" | tail -1)"
fi

if kill -0 "$pid" 2>/dev/null; then
  stopping=$(now)
  kill -TERM "$pid"
  status=0
  wait "$pid" || status=$?
  pid=
  echo "SIGTERM: exit status $status after $(since "$stopping") s"
  [ "$status" -eq 0 ] || fail "exit status $status after SIGTERM"
else
  fail "the program ended before SIGTERM"
  wait "$pid" || true
  pid=
fi

# The hash cache the run saved holds the large file with its exact size and
# the SHA-256 of its 3 GiB of zero bytes (as sha256sum gives it).
cache=$(find "$work" -name hash_cache.json | head -1)
zeros_3gib=305b66a59d15b252092fbda9d09711230c429f351897cbd430e7b55a35fd3b97
if [ -n "$cache" ] && grep -q '"fileSize": 3221225472' "$cache" && grep -q "\"fullHash\": \"$zeros_3gib\"" "$cache"; then
  echo "hash cache: show.mp4 with its 3221225472 bytes and sha256sum's digest"
else
  fail "the hash cache ${cache:-(none)} does not hold show.mp4's 3221225472 bytes and digest"
fi

if ((failed)); then
  echo "--- the program's output:"
  cat "$log"
  exit 1
fi
echo "OK"
