#!/usr/bin/env bash
# Builds qel and runs its whole test suite: scripts/test.sh [BUILD_DIR] [cmake options...]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
shift || true
jobs=$(nproc)
# The Node.js FFI client's one dependency, when npm is there.
if command -v npm >/dev/null 2>&1 && [ ! -d tests/ffi/node/node_modules/koffi ]; then
  (cd tests/ffi/node && npm ci --no-audit --no-fund --loglevel=error) || echo "test.sh: koffi not installed; the Node.js FFI test is skipped"
fi
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release "$@" >/dev/null
cmake --build "$build" -j "$jobs"
ctest --test-dir "$build" --output-on-failure -j "$jobs"
