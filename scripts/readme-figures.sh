#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause-Patent
# Every figure of README.md that a command produces, produced here from a build. Each sits in
# README.md between <!-- figures:NAME --> and <!-- /figures:NAME -->.
#   scripts/readme-figures.sh [BUILD]          rewrites those places in README.md (runs the
#                                              benchmarks for the timing figures: a minute)
#   scripts/readme-figures.sh --check [BUILD]  exit 1, with the difference, when README.md does not
#                                              hold the exact figures this build gives: image and
#                                              section sizes, addresses, access counts and the
#                                              exit-status table (timing figures are not compared:
#                                              the machine is shared and noisy)
# The exit-status table is checked against the tools themselves: each status it names is the
# status of a command run here, or this script fails.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
check=0
if [ "${1:-}" = --check ]; then
  check=1
  shift
fi
build=$(cd "${1:-$root/build}" && pwd)
bin=$build/bin
images=$build/images
readme=$root/README.md
for need in "$bin/fwsim" "$bin/fwpack" "$bin/devpath" "$images/OrvelleDxe.efi" "$images/QuarlSmm.efi"; do
  [ -e "$need" ] || { echo "readme-figures: $need is missing: build first (scripts/build.sh)" >&2; exit 2; }
done
command -v jq >/dev/null || { echo "readme-figures: jq is missing (scripts/setup.sh installs it)" >&2; exit 2; }
work=$(mktemp -d "${TMPDIR:-/tmp}/readme-figures-XXXXXX")
trap 'rm -rf "$work"' EXIT

# Numbers as the README writes them.
thousands() { local n=$1 out=""; while [ "${#n}" -gt 3 ]; do out=",${n: -3}$out"; n=${n:0:${#n}-3}; done; echo "$n$out"; }
hex() { printf '0x%X' "$1"; }
kb() { awk -v b="$1" 'BEGIN { printf "%.1f KB", b / 1000 }'; }
# Accesses in round words: "56 thousand", "11.0 million".
words() {
  awk -v n="$1" 'BEGIN { if (n >= 1e6) printf "%.1f million", n / 1e6; else printf "%d thousand", (n + 500) / 1000 }'
}

# The JSON of a host run of an example (NAME.json under Examples/, or "built-in default"), made
# once: each scenario runs once however many figures read it.
run_json() {  # NAME
  local file="$work/run-${1// /-}.json"
  if [ ! -e "$file" ]; then
    local args=()
    [ "$1" = "built-in default" ] || args=(--scenario "$root/Examples/$1")
    "$bin/fwsim" "${args[@]}" --json "$file.new" >/dev/null 2>&1 || true
    mv "$file.new" "$file"
  fi
  cat "$file"
}
# The accesses of a run: fwsim's JSON.
accesses() { run_json "${1:-built-in default}" | jq '.total_accesses'; }

# ---- figures:images: each image's file and section sizes, and what takes its code ----
section_size() {  # IMAGE SECTION -> VirtualSize in bytes
  local size
  size=$(llvm-readobj --sections "$1" | awk -v s="$2" '$1 == "Name:" { name = $2 } $1 == "VirtualSize:" && name == s { print $2 }')
  printf '%d\n' "$size"
}
# The code of an image by source file and its largest routine, from its link map (each symbol of
# section 1 runs to the next one, the last to the end of the section).
contributors() {  # IMAGE
  local map=${1%.efi}.map text
  text=$(section_size "$1" .text)
  # Publics and static symbols both list a routine: one line per address, in address order.
  awk '$1 ~ /^0001:/ { split($1, a, ":"); print a[2], $2, $NF }' "$map" | sort -u -k1,1 |
  awk -v end="$text" '
    function hex(h,   v, i) { v = 0; h = toupper(h); for (i = 1; i <= length(h); i++) v = v * 16 + index("0123456789ABCDEF", substr(h, i, 1)) - 1; return v }
    { at[n] = hex($1); sym[n] = $2; obj[n] = $3; n++ }
    END {
      for (i = 0; i < n; i++) {
        size = (i + 1 < n ? at[i + 1] : end) - at[i]
        file = obj[i]; sub(/\.obj$/, "", file); sub(/^.*_/, "", file)
        bytes[file] += size
        name = sym[i]; if (name ~ /^\?/) { name = substr(name, 2); sub(/@.*/, "", name) }
        if (size > biggest) { biggest = size; routine = name }
      }
      for (f in bytes) printf "%d %s\n", bytes[f], f
      printf "routine %d %s\n", biggest, routine
    }' | {
    local files=() routine=""
    while read -r a b c; do
      if [ "$a" = routine ]; then routine="largest routine \`$c\` $(kb "$b")"; else files+=("$a $b"); fi
    done
    local top
    top=$(printf '%s\n' "${files[@]}" | sort -rn | head -4 | while read -r b f; do printf '`%s` %s, ' "$f" "$(kb "$b")"; done)
    echo "code by source file: ${top%, }; $routine"
  }
}
figure_images() {
  echo "| Image | File | \`.text\` | \`.rdata\` | \`.data\`/\`.bss\` | \`.reloc\` | What takes the code |"
  echo "|---|---|---|---|---|---|---|"
  for image in OrvelleDxe QuarlSmm; do
    local f=$images/$image.efi
    echo "| \`$image.efi\` | $(thousands "$(stat -c %s "$f")") bytes | $(thousands "$(section_size "$f" .text)") |" \
      "$(thousands "$(section_size "$f" .rdata)") | $(thousands "$(section_size "$f" .data)") |" \
      "$(thousands "$(section_size "$f" .reloc)") | $(contributors "$f") |"
  done
}

# ---- figures:smram: where the SMM image's block moves SMRAM addresses under --images ----
figure_smram() {
  local size place host image s3_host s3_image heap_host heap_image
  size=$(llvm-readobj --file-headers "$images/QuarlSmm.efi" | awk '$1 == "SizeOfImage:" { print $2 }')
  # Whole pages plus the page the SMRAM pool needs to put the block on a page boundary.
  place=$(((size + 4095) / 4096 * 4096 + 4096))
  host=$(run_json "built-in default")
  image=$("$bin/fwsim" --images "$images" --json - 2>/dev/null)
  local q='.events[] | select(.name == "QuarlSmm entry") | .details'
  s3_host=$(jq "$q.s3_library.pcd_540" <<<"$host")
  s3_image=$(jq "$q.s3_library.pcd_540" <<<"$image")
  heap_host=$(jq "$q.heap_list.buffers[0].address" <<<"$host")
  heap_image=$(jq "$q.heap_list.buffers[0].address" <<<"$image")
  echo "Addresses under \`--images\` and \`--fv\`: the SMM image's block is the first thing taken from"
  echo "SMRAM, so every SMRAM address the driver allocates later lies higher by that block than in the"
  echo "host build, whose driver is not in SMRAM: its \`SizeOfImage\` in whole pages plus the page the"
  echo "SMRAM pool needs to put it on a page boundary, $(hex "$place") for this build's \`QuarlSmm.efi\`"
  echo "($(hex "$size") bytes). In the default run the S3 table is at $(hex "$s3_host") in the host build and at"
  echo "$(hex "$s3_image") under \`--images\`, the heap buffers at $(hex "$heap_host") and $(hex "$heap_image"), and the hazards"
  echo "of ready-to-boot move with them; the trace is the same access for access."
}

# ---- figures:no-pm-timer: what share of the delays asked runs without a PM timer ----
figure_no_pm_timer() {
  run_json no-pm-timer.json |
    jq -r '[.events[].delay_total] | (map(.measured_ns) | add) / (map(.asked_us) | add) / 10 | round | "\(.)%"'
}

# ---- the default run's 0xB3 and picture, and the longest event of a run whose SMU never answers ----
figure_b3_delays() {
  run_json "built-in default" | jq -r '.events[] | select(.name == "software SMI 0xB3") |
    "\(.delay_total.measured_ns / 1e5 | round / 10) ms in delays of its \(.duration_ns / 1e5 | round / 10) ms"'
}
figure_default_width() {
  "$bin/fwsim" --svg - 2>/dev/null | grep -o -m1 '<svg[^>]* width="[0-9.]*"' | sed -E 's/.*width="([0-9]+).*/\1/' |
    { read -r w; thousands "$w"; }
}
figure_never_answer_accesses() {
  words "$(run_json smu-and-commands-never-answer.json |
    jq '[.events[] | select(.name | startswith("entry to")) | .accesses.total] | max')"
}

# ---- a run that passes its bound: the halt it repeats and the report's last line ----
figure_halt_repeats() {
  "$bin/fwsim" --scenario "$root/Examples/smu-asserts-debug.json" 2>/dev/null | grep -o -m1 '0x[0-9A-F]* x [0-9]*' |
    sed -E 's/.*/`&`/' || true
}
figure_bound_text() {
  "$bin/fwsim" --scenario "$root/Examples/smu-asserts-debug.json" 2>/dev/null | grep -m1 '^The run was ended' |
    sed -E 's/.*/`&`/' || true
}

# ---- figures:devpath-guesses: what devpath says of the parser's guesses ----
figure_devpath_guesses() {
  local texts=('PciRot(0x0)/Pci(0x100,0x1)' 'IPv4(999.1.1.1)' 'Dns()')
  echo '```sh'
  echo "\$ build/bin/devpath $(printf "'%s' " "${texts[@]}" | sed 's/ $//')"
  "$bin/devpath" "${texts[@]}" 2>&1 || true
  echo '```'
}

# ---- figures:exit-statuses: the table, each status witnessed by a command ----
statuses_failed=0
witness() {  # STATUS TOOL COMMAND...: the command must end with STATUS
  local want=$1 tool=$2
  shift 2
  local got=0
  (cd "$work" && "$@") >/dev/null 2>&1 </dev/null || got=$?
  if [ "$got" != "$want" ]; then
    echo "readme-figures: the table says $tool exits $want, but '$*' exits $got" >&2
    statuses_failed=1
  fi
}
# DIR: this build's images, OrvelleDxe.efi's entry made an invalid opcode (UD2), as a crashing
# driver. The entry's file offset is read from the PE headers: the section that holds its RVA.
crashing_images() {
  local dir=$1 image=$1/OrvelleDxe.efi
  mkdir -p "$dir"
  cp "$images/OrvelleDxe.efi" "$images/QuarlSmm.efi" "$dir/"
  u() { od -An -t"u$2" -j "$1" -N "$2" "$image" | tr -d ' '; }
  local pe entry sections optional table i va size raw offset=""
  pe=$(u 60 4)
  entry=$(u $((pe + 40)) 4)
  sections=$(u $((pe + 6)) 2)
  optional=$(u $((pe + 20)) 2)
  table=$((pe + 24 + optional))
  for ((i = 0; i < sections; i++)); do
    size=$(u $((table + 40 * i + 8)) 4)
    va=$(u $((table + 40 * i + 12)) 4)
    raw=$(u $((table + 40 * i + 20)) 4)
    if [ "$entry" -ge "$va" ] && [ "$entry" -lt $((va + size)) ]; then offset=$((entry - va + raw)); fi
  done
  [ -n "$offset" ] || { echo "readme-figures: no section holds OrvelleDxe.efi's entry" >&2; return 1; }
  printf '\x0f\x0b' | dd of="$image" bs=1 seek="$offset" conv=notrunc status=none
}
figure_exit_statuses() {
  local f=$bin/fwsim d=$bin/devpath p=$bin/fwpack
  echo '{"limits": {"max_accesses": 1000}}' >"$work/bound.json"
  witness 0 fwsim "$f"
  witness 1 fwsim "$f" --json /dev/full
  witness 2 fwsim "$f" --scenario "$work/no-such-file.json"
  witness 3 fwsim "$f" --scenario "$work/bound.json"
  crashing_images "$work/crash"
  witness 4 fwsim "$f" --images "$work/crash"
  # The copy of QuarlSmm with a fault planted that the test suite builds (beside this build's images).
  mkdir -p "$work/findings"
  witness 5 fwsim "$f" attack --runs 3 --seed 4 --actions-per-run 24 --images "$images/../planted/index-registers-restored" --findings "$work/findings"
  witness 0 devpath "$d" 'PciRoot(0x0)/Pci(0x8,0x1)'
  witness 1 devpath "$d" 'Pci(0x100,0x1)'
  witness 1 devpath sh -c "'$d' 'Pci(1,2)' >/dev/full"
  witness 2 devpath "$d" --no-such-option
  witness 0 fwpack "$p" ffs OrvelleDxe "$images/OrvelleDxe.efi" "$work/o.ffs"
  witness 1 fwpack "$p" ffs OrvelleDxe "$images/OrvelleDxe.efi" /dev/full
  witness 2 fwpack "$p" ffs OrvelleDxe "$images/QuarlSmm.efi" "$work/q.ffs"
  witness 2 fwpack "$p" ffs OrvelleDxe "$images/OrvelleDxe.efi" "$images/OrvelleDxe.efi"
  [ "$statuses_failed" = 0 ] || return 1
  cat <<'EOF'
| Status | `fwsim` | `devpath` | `fwpack` |
|---|---|---|---|
| 0 | done | done, every text converted whole | done |
| 1 | an output cannot be written (checked before the run: no report), or a write failed (standard output included) | a text could not be read, lost part of itself or was read otherwise than written (each named on standard error), or standard output could not be written | an output cannot be written (standard output included) |
| 2 | bad input: arguments (an output on an input included), scenario, volume or images | bad input: usage error, or standard input that cannot be read | bad input: arguments (an output on an input included), or an image, file or volume it refuses (the message names the fault) |
| 3 | the run passed the simulator's bound on accesses or virtual time | — | — |
| 4 | a driver image crashed or hung (`--images`, `--fv`): the report names the exception, the address and the routine | — | — |
| 5 | `fwsim attack` found a broken invariant: the verdict names each finding and its scenario file | — | — |
EOF
}

# ---- timing figures: the benchmarks' tables (regenerated only; their accesses are checked) ----
examples=("built-in default" chipset-bus-0.json commands-never-complete.json controller-off.json failed-entry.json
          no-pm-timer.json pool-exhausted.json smu-and-commands-never-answer.json smu-asserts-debug.json smu-asserts.json)
scenario_accesses() {  # NAME: the accesses of that example (or the built-in default)
  accesses "$1"
}
figure_fwsim_cost_rows() {  # the first two columns of each row
  echo "| default scenario | $(words "$(accesses)") |"
  echo "| SMU and commands never answer | $(words "$(scenario_accesses smu-and-commands-never-answer.json)") |"
}
figure_fwsim_cost() {
  "$build/Bench/FwsimBench" --benchmark_filter='^BM_(DefaultScenario|SmuAndCommandsNeverAnswer)(/.*)?$' --benchmark_format=json 2>/dev/null >"$work/bench.json"
  echo "| run | accesses | CPU time | accesses per second | peak memory |"
  echo "|---|---|---|---|---|"
  local rows
  mapfile -t rows < <(figure_fwsim_cost_rows)
  local i=0
  jq -r '.benchmarks[] | [.cpu_time, .time_unit, .accesses, .peak_MiB] | @tsv' "$work/bench.json" |
    while IFS=$'\t' read -r cpu unit rate peak; do
      local time
      time=$(awk -v t="$cpu" -v u="$unit" 'BEGIN { ms = u == "ms" ? t : u == "us" ? t / 1000 : t / 1e6;
        if (ms >= 1000) printf "%.1f s", ms / 1000; else printf "%.1f ms", ms }')
      echo "${rows[$i]} $time | $(awk -v r="$rate" 'BEGIN { printf "%d million", r / 1e6 + 0.5 }') | $(awk -v p="$peak" 'BEGIN { printf "%.1f MiB", p }') |"
      i=$((i + 1))
    done
}
figure_image_speed_rows() {
  for e in "${examples[@]}"; do
    local name=$e
    [ "$e" = "built-in default" ] || name="\`$e\`"
    echo "| $name | $(thousands "$(scenario_accesses "$e")") |"
  done
}
figure_image_speed() {
  "$build/Bench/ImageSpeedBench" "$images" "$root/Examples" "$bin/fwsim" >"$work/speed.txt"
  echo "| scenario | accesses | host run | image run | ratio | \`fwsim\` | \`--images\` | ratio | \`--fv\` | ratio |"
  echo "|---|---|---|---|---|---|---|---|---|---|"
  local e
  figure_image_speed_rows | while IFS= read -r row; do
    e=$(sed -E 's/^\| `?([^|`]*)`? \|.*/\1/' <<<"$row")
    awk -v e="$e" -v row="$row" -F'|' '
      { name = substr($0, 1, 36); gsub(/ +$/, "", name) }
      name == e { split($2, r, " +"); split($3, c, " +")
        printf "%s %s | %s | %s | %s | %s | %s | %s | %s |\n", row, r[2], r[3], r[4], c[2], c[3], c[4], c[5], c[6] }' \
      "$work/speed.txt"
  done
}

# ---- putting the figures in place ----
# replace NAME TEXT FILE: the text between NAME's markers becomes TEXT (a block when TEXT spans
# lines, else inline).
replace() {
  local name=$1 file=$3
  grep -q "<!-- figures:$name -->" "$file" || { echo "readme-figures: README.md has no place for figures:$name" >&2; exit 2; }
  FIGURE=$2 NAME=$name perl -0pi -e '
    my ($n, $t) = ($ENV{NAME}, $ENV{FIGURE});
    my $sep = $t =~ /\n/ ? "\n" : "";
    s/(<!-- figures:\Q$n\E -->).*?(<!-- \/figures:\Q$n\E -->)/$1$sep$t$sep$2/s' "$file"
}
# The first columns of the table between NAME's markers, as many as ROWS has.
table_heads() {  # NAME FILE
  awk -v n="$1" '
    index($0, "<!-- figures:" n " -->") { on = 1; next }
    index($0, "<!-- /figures:" n " -->") { on = 0 }
    on && /^\| / && !/^\|---/ { print }' "$2" | tail -n +2 | awk -F'|' '{ printf "|%s|%s|\n", $2, $3 }'
}

exact=$work/README.exact
cp "$readme" "$exact"
replace images "$(figure_images)" "$exact"
replace smram "$(figure_smram)" "$exact"
replace no-pm-timer "$(figure_no_pm_timer)" "$exact"
replace exit-statuses "$(figure_exit_statuses)" "$exact"
replace b3-delays "$(figure_b3_delays)" "$exact"
replace devpath-guesses "$(figure_devpath_guesses)" "$exact"
replace halt-repeats "$(figure_halt_repeats)" "$exact"
replace bound-text "$(figure_bound_text)" "$exact"
replace default-width "$(figure_default_width)" "$exact"
replace never-answer-accesses "$(figure_never_answer_accesses)" "$exact"

if [ "$check" = 1 ]; then
  status=0
  if ! diff -u "$readme" "$exact" >"$work/diff"; then
    echo "README.md does not hold this build's figures (scripts/readme-figures.sh rewrites them):" >&2
    cat "$work/diff" >&2
    status=1
  fi
  for timing in fwsim-cost image-speed; do
    want=$("figure_${timing//-/_}_rows" | sed -E 's/ *$//')
    have=$(table_heads "$timing" "$readme" | sed -E 's/ *\|$/ |/')
    if [ "$want" != "$have" ]; then
      echo "README.md's $timing table names other scenarios or access counts than this build gives:" >&2
      diff -u <(echo "$have") <(echo "$want") >&2 || true
      status=1
    fi
  done
  exit "$status"
fi
[ -x "$build/Bench/FwsimBench" ] && [ -x "$build/Bench/ImageSpeedBench" ] ||
  { echo "readme-figures: the benchmarks are missing (a build with FW_BENCH)" >&2; exit 2; }
# The picture: a short example, so that its labels read at page width (about 1,000 pixels).
"$bin/fwsim" --scenario "$root/Examples/pm-timer-stopped.json" --svg "$work/timeline.svg" >/dev/null
rsvg-convert "$work/timeline.svg" -o "$root/fwsim-timeline.png"
replace fwsim-cost "$(figure_fwsim_cost)" "$exact"
replace image-speed "$(figure_image_speed)" "$exact"
replace image-speed-worst "$(sed -nE 's/^highest ratio: run ([0-9.]+), command ([0-9.]+)/\1 for the run and \2 for the whole command/p' "$work/speed.txt")" "$exact"
cp "$exact" "$readme"
echo "README.md: figures rewritten from $build"
