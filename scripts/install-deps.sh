#!/usr/bin/env bash
# Installs, by Debian package name, what building and testing qel needs.
# Does nothing when everything is already there.
set -euo pipefail

packages=(cmake make g++ clang llvm libclang-rt-14-dev libgtest-dev libgmock-dev libbenchmark-dev
          pkg-config python3 binutils)
optional=(libsimdjson-dev)

missing=()
for p in "${packages[@]}" "${optional[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps: missing ${missing[*]}; run as root to install them" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq "${packages[@]}" >/dev/null
# The simdjson baseline of the benchmarks is welcome but not needed.
apt-get install -y -qq "${optional[@]}" >/dev/null 2>&1 || echo "install-deps: ${optional[*]} not installed (benchmarks build without it)"
