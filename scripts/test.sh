#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause-Patent
# Builds everything and runs the test suite: every test but those labelled "slow" (the second
# and third builds of the images that prove them reproducible, and the check of the README's
# figures, which takes minutes). --slow runs those instead, --all runs both; .ci/run runs the
# suite and then --slow, so CI runs every test. --sanitize runs it under ASan and UBSan.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build"
labels=(-LE slow)
build_args=()
for a in "$@"; do
  case "$a" in
    --sanitize) build="$root/build-sanitize"; build_args+=("$a") ;;
    --slow) labels=(-L slow) ;;
    --all) labels=() ;;
    *) build_args+=("$a") ;;
  esac
done
"$root/scripts/build.sh" "${build_args[@]}" | tail -n 5
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
cd "$build"
ctest --output-on-failure -j "$(nproc)" "${labels[@]}"
