#!/usr/bin/env bash
# Builds qel and runs the qel tool on the bundled examples.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j "$(nproc)" --target qel_tool
./build/qel demo
