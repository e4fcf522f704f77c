#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause-Patent
# Builds everything and runs the whole test suite. --sanitize runs it under ASan and UBSan.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build"
for a in "$@"; do
  [ "$a" = --sanitize ] && build="$root/build-sanitize"
done
"$root/scripts/build.sh" "$@" | tail -n 5
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
cd "$build"
ctest --output-on-failure -j "$(nproc)"
