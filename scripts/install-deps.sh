#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the benchmarks need.
# Idempotent and quick: apt is only touched when a package is missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache pkg-config git clang libclang-rt-14-dev mold
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libssl-dev libcurl4-openssl-dev ca-certificates openssl libicu-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  libre2-dev
  zlib1g-dev
  libngtcp2-dev libngtcp2-crypto-gnutls-dev libgnutls28-dev libnghttp3-dev
  chromium chromium-driver
  nodejs esbuild zbar-tools qrencode
  curl
  python3 python3-websockets
  mosquitto strace
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  sudo_cmd=()
  if [ "$(id -u)" != 0 ]; then sudo_cmd=(sudo); fi
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Debian's ngtcp2 example server for lw-net's QUIC interop test: unpacked
# into a cache folder, never installed. Best effort: the test skips without it.
"$(dirname "$0")/fetch-gtlsserver.sh" || echo "could not unpack gtlsserver; its interop test will be skipped"
