#!/usr/bin/env bash
# Unpacks Debian's ngtcp2 example server (package ngtcp2-server, with the
# libev it needs) into a cache folder for lw-net's interop test, without
# installing either package:
#   scripts/fetch-gtlsserver.sh [folder]
# The folder defaults to ${XDG_CACHE_HOME:-$HOME/.cache}/lumenweft/ngtcp2-server;
# the test looks there too (or in $LW_GTLSSERVER_ROOT). It then holds the
# unpacked tree and a `gtlsserver` launcher. Idempotent.
set -euo pipefail

root="${1:-${XDG_CACHE_HOME:-$HOME/.cache}/lumenweft/ngtcp2-server}"
if [ -x "$root/gtlsserver" ]; then
  exit 0
fi
mkdir -p "$root/debs"
(cd "$root/debs" && apt-get download ngtcp2-server libev4)
for deb in "$root"/debs/*.deb; do
  dpkg -x "$deb" "$root/tree"
done
server="$root/tree/usr/sbin/gtlsserver"
if [ ! -x "$server" ]; then
  echo "fetch-gtlsserver: $server not found in the package" >&2
  exit 1
fi
libs=$(find "$root/tree" -name 'libev.so*' -printf '%h\n' | sort -u | paste -sd:)
cat > "$root/gtlsserver" <<LAUNCHER
#!/bin/sh
LD_LIBRARY_PATH="$libs\${LD_LIBRARY_PATH:+:\$LD_LIBRARY_PATH}" exec "$server" "\$@"
LAUNCHER
chmod +x "$root/gtlsserver"
echo "gtlsserver unpacked into $root"
