#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause-Patent
# Builds the fuzz targets (in build-fuzz/) and runs them for SECONDS seconds in all (default
# 60): the device path text fuzzer a quarter of it, from the seeds in Fuzz/corpus/; the SMM
# driver's HOB list and S3 save table fuzzers three sixteenths each, from Fuzz/corpus-hob/ and
# Fuzz/corpus-s3/; the firmware volume reader and dispatcher an eighth, from Fuzz/corpus-fv/;
# the hostile-OS runs against the SMM driver (the campaign's actions drawn from the fuzzer's
# bytes) a quarter, from Fuzz/corpus-attack/. Fails on any crash, sanitizer report, failed
# check or broken invariant; the input that failed is left in build-fuzz/fuzz-artifacts/.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
"$root/scripts/setup.sh"
build="$root/build-fuzz"
extra=()
# ccache shares the simulator's and fwsim's objects with the plain build (the attack target
# links them).
if command -v ccache >/dev/null; then
  export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
  extra+=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
      -DFW_FUZZ=ON -DFW_IMAGES=OFF -DFW_BENCH=OFF "${extra[@]}" >/dev/null
cmake --build "$build" --target DevicePathTextFuzzer HobListFuzzer S3TableFuzzer FirmwareVolumeFuzzer \
      AttackFuzzer -j "$(nproc)"
artifacts="$build/fuzz-artifacts"
mkdir -p "$artifacts"

# run NAME SEEDS DICT MAX_LEN SECONDS [OPTION...]: new inputs go to the working corpus; the
# seeds in the source tree stay as they are.
run() {
  local corpus="$build/fuzz-corpus/$1"
  mkdir -p "$corpus"
  local dict=()
  [ -n "$3" ] && dict=(-dict="$3")
  "$build/bin/$1Fuzzer" "$corpus" "$2" "${dict[@]}" -max_total_time="$(($5 > 0 ? $5 : 1))" \
      -max_len="$4" -timeout=10 -rss_limit_mb=2048 -artifact_prefix="$artifacts/$1-" \
      -print_final_stats=1 "${@:6}"
}
run DevicePathText "$root/Fuzz/corpus" "$root/Fuzz/DevicePathText.dict" 4096 $((seconds / 4))
run HobList "$root/Fuzz/corpus-hob" "$root/Fuzz/HobList.dict" 4096 $((seconds * 3 / 16))
# 16500: room for a table block of 0x4004 bytes after the control bytes and widths.
run S3Table "$root/Fuzz/corpus-s3" "$root/Fuzz/S3Table.dict" 16500 $((seconds * 3 / 16))
run FirmwareVolume "$root/Fuzz/corpus-fv" "$root/Fuzz/FirmwareVolume.dict" 8192 $((seconds / 8))
# 256: the longest run (32 actions at six bytes each) with room to spare for its values. A run
# whose devices answer late polls for seconds of CPU time (the bus bounds every run, so a slow
# run is the simulator's cost, not a hang): the attack runs get two minutes each.
run Attack "$root/Fuzz/corpus-attack" "" 256 $((seconds / 4)) -timeout=120
