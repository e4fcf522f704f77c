#!/usr/bin/env bash
# Builds the fuzz targets (in build-fuzz/) and runs the device path text fuzzer for SECONDS
# seconds (default 60), starting from the seed corpus in Fuzz/corpus/. Fails on any crash,
# sanitizer report or failed check; the input that failed is left in build-fuzz/fuzz-artifacts/.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
"$root/scripts/setup.sh"
build="$root/build-fuzz"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
      -DFW_FUZZ=ON -DFW_IMAGES=OFF -DFW_BENCH=OFF >/dev/null
cmake --build "$build" --target DevicePathTextFuzzer -j "$(nproc)"
corpus="$build/fuzz-corpus/DevicePathText"
artifacts="$build/fuzz-artifacts"
mkdir -p "$corpus" "$artifacts"
# New inputs go to the working corpus; the seeds in the source tree stay as they are.
"$build/bin/DevicePathTextFuzzer" "$corpus" "$root/Fuzz/corpus" \
    -dict="$root/Fuzz/DevicePathText.dict" -max_total_time="$seconds" -max_len=4096 \
    -timeout=10 -rss_limit_mb=2048 -artifact_prefix="$artifacts/" -print_final_stats=1
