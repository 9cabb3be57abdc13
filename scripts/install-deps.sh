#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the benchmarks need.
# Idempotent and quick: apt is only touched when a package is missing.
#
#   scripts/install-deps.sh                      the native (amd64) build
#   scripts/install-deps.sh --cross armhf arm64  also the cross builds for
#       these architectures (Debian multiarch): the architecture added to dpkg,
#       its cross toolchain, qemu-user to run its tests, and the libraries the
#       build links as :<arch> (cmake/toolchains/<arch>.cmake uses them)
set -euo pipefail

cross=()
while (($#)); do
  case "$1" in
    --cross)
      shift
      while (($#)) && [[ "$1" != --* ]]; do cross+=("$1"); shift; done
      ((${#cross[@]})) || cross=(armhf arm64)
      ;;
    *) echo "install-deps.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done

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

# What the program and its tests link, for each cross architecture.
target_libraries=(
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libssl-dev libcurl4-openssl-dev libicu-dev
  libgtest-dev libgmock-dev
  libre2-dev zlib1g-dev
  libngtcp2-dev libngtcp2-crypto-gnutls-dev libgnutls28-dev libnghttp3-dev
)

sudo_cmd=()
if [ "$(id -u)" != 0 ]; then sudo_cmd=(sudo); fi
export DEBIAN_FRONTEND=noninteractive

refresh=0
for arch in "${cross[@]}"; do
  case "$arch" in
    armhf | arm64) ;;
    *) echo "install-deps.sh: no cross build for $arch (armhf, arm64)" >&2; exit 2 ;;
  esac
  if ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
    "${sudo_cmd[@]}" dpkg --add-architecture "$arch"
    refresh=1
  fi
  packages+=("crossbuild-essential-$arch" qemu-user)
  for p in "${target_libraries[@]}"; do packages+=("$p:$arch"); done
done

# One query for all: a package of the native architecture may be listed with
# or without its ":amd64".
native=$(dpkg --print-architecture)
declare -A installed=()
while IFS=$'\t' read -r name status; do
  [ "$status" = "install ok installed" ] && installed["$name"]=1
done < <(dpkg-query -W -f='${binary:Package}\t${Status}\n' "${packages[@]}" 2>/dev/null || true)
missing=()
for p in "${packages[@]}"; do
  [ -n "${installed[$p]:-}" ] || [ -n "${installed[$p:$native]:-}" ] || [ -n "${installed[${p%:"$native"}]:-}" ] ||
    missing+=("$p")
done

if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
elif ((refresh)); then
  "${sudo_cmd[@]}" apt-get update -qq
fi

# Debian's ngtcp2 example server for lw-net's QUIC interop test: unpacked
# into a cache folder, never installed. Best effort: the test skips without it.
"$(dirname "$0")/fetch-gtlsserver.sh" || echo "could not unpack gtlsserver; its interop test will be skipped"
