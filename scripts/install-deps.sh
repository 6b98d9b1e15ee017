#!/usr/bin/env bash
# Installs, by Debian package name, what building and testing qel needs.
# Does nothing when everything is already there.
set -euo pipefail

packages=(cmake make g++ clang llvm libclang-rt-14-dev libgtest-dev libgmock-dev libbenchmark-dev
          pkg-config python3 binutils)
optional=(libsimdjson-dev nodejs npm)

missing=()
for p in "${packages[@]}" libsimdjson-dev; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
command -v node >/dev/null 2>&1 && command -v npm >/dev/null 2>&1 || missing+=(nodejs npm)
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps: missing ${missing[*]}; run as root to install them" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq "${packages[@]}" >/dev/null
# The simdjson baseline of the benchmarks and the Node.js FFI test are welcome
# but not needed.
for p in "${optional[@]}"; do
  if [ "$p" != libsimdjson-dev ] && command -v node >/dev/null 2>&1 && command -v npm >/dev/null 2>&1; then continue; fi
  apt-get install -y -qq "$p" >/dev/null 2>&1 || echo "install-deps: $p not installed (the suite runs without it)"
done
