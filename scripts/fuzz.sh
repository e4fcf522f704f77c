#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause-Patent
# Builds the fuzz targets (in build-fuzz/) and runs them for SECONDS seconds in all (default
# 60): the device path text fuzzer three eighths of it, from the seeds in Fuzz/corpus/; the SMM
# driver's HOB list and S3 save table fuzzers a quarter each, from Fuzz/corpus-hob/ and
# Fuzz/corpus-s3/; the firmware volume reader and dispatcher an eighth, from Fuzz/corpus-fv/. Fails on any crash, sanitizer report or failed check; the input that
# failed is left in build-fuzz/fuzz-artifacts/.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
"$root/scripts/setup.sh"
build="$root/build-fuzz"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
      -DFW_FUZZ=ON -DFW_IMAGES=OFF -DFW_BENCH=OFF >/dev/null
cmake --build "$build" --target DevicePathTextFuzzer HobListFuzzer S3TableFuzzer FirmwareVolumeFuzzer -j "$(nproc)"
artifacts="$build/fuzz-artifacts"
mkdir -p "$artifacts"

# run NAME SEEDS DICT MAX_LEN SECONDS: new inputs go to the working corpus; the seeds in the
# source tree stay as they are.
run() {
  local corpus="$build/fuzz-corpus/$1"
  mkdir -p "$corpus"
  "$build/bin/$1Fuzzer" "$corpus" "$2" -dict="$3" -max_total_time="$(($5 > 0 ? $5 : 1))" \
      -max_len="$4" -timeout=10 -rss_limit_mb=2048 -artifact_prefix="$artifacts/$1-" \
      -print_final_stats=1
}
run DevicePathText "$root/Fuzz/corpus" "$root/Fuzz/DevicePathText.dict" 4096 $((seconds * 3 / 8))
run HobList "$root/Fuzz/corpus-hob" "$root/Fuzz/HobList.dict" 4096 $((seconds / 4))
# 16500: room for a table block of 0x4004 bytes after the control bytes and widths.
run S3Table "$root/Fuzz/corpus-s3" "$root/Fuzz/S3Table.dict" 16500 $((seconds / 4))
run FirmwareVolume "$root/Fuzz/corpus-fv" "$root/Fuzz/FirmwareVolume.dict" 8192 $((seconds / 8))
