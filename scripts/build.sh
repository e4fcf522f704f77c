#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause-Patent
# Configures and builds everything: the firmware images and the host build (simulator, tools,
# tests, benchmarks). With --sanitize the host build uses ASan and UBSan (in build-sanitize/).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
build="$root/build"
extra=()
for a in "$@"; do
  case "$a" in
    --sanitize) build="$root/build-sanitize"; extra+=(-DFW_SANITIZE=ON -DFW_IMAGES=OFF -DFW_BENCH=OFF) ;;
    --fuzz) build="$root/build-fuzz"; extra+=(-DFW_FUZZ=ON -DFW_IMAGES=OFF -DFW_BENCH=OFF) ;;
    *) echo "unknown option $a" >&2; exit 2 ;;
  esac
done
# ccache shares compiled objects between checkouts and between the plain and sanitizer builds.
if command -v ccache >/dev/null; then
  export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
  extra+=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ "${extra[@]}" >/dev/null
cmake --build "$build" -j "$(nproc)"
echo "$build"
