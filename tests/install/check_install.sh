#!/usr/bin/env bash
# Installs the build to a temporary prefix, then builds and runs a small C host
# against it twice: once with CMake's find_package(qel), once with pkg-config.
set -euo pipefail
build=$1
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cmake --install "$build" --prefix "$work/prefix" >/dev/null
libdir=$(dirname "$(find "$work/prefix" -name 'libqel.so.1' | head -n 1)")

cmake -S "$here/consumer" -B "$work/with-cmake" -DCMAKE_PREFIX_PATH="$work/prefix" >/dev/null
cmake --build "$work/with-cmake" >/dev/null
LD_LIBRARY_PATH=$libdir "$work/with-cmake/consumer"

export PKG_CONFIG_PATH=$libdir/pkgconfig
cc -o "$work/with-pkg-config" "$here/consumer/consumer.c" $(pkg-config --cflags --libs qel)
LD_LIBRARY_PATH=$libdir "$work/with-pkg-config"
echo "installed use: find_package and pkg-config consumers ran"
