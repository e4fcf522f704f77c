#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause-Patent
# The tools' outputs as a shell hands them over, run as real processes: a character device
# (/dev/full: status 1, and it stays the device), a named pipe (written through, still a pipe),
# /dev/stdout (into a pipe and into a file), a process substitution (/dev/fd/N), an output that
# is an input however it is spelt (a link, "..", a hard link: status 2, the input intact), a
# reader that goes away (status 1, not a signal), and a failed write beside a regular output
# (that file untouched, no temporary left). Nothing outside the named outputs changes.
#   ToolOutputs.sh fwsim|fwpack|devpath BIN_DIR [IMAGE_DIR]
set -uo pipefail
tool=$1
bin=$(cd "$2" && pwd)
images=${3:+$(cd "$3" && pwd)}
work=$(mktemp -d "${TMPDIR:-/tmp}/tool-outputs-XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
# expect STATUS WHAT COMMAND...: runs the command, its status must be STATUS.
expect() {
  local want=$1 what=$2
  shift 2
  "$@"
  local got=$?
  [ "$got" = "$want" ] || fail "$what: status $got, expected $want"
}
# The nodes of /dev these cases name, and anything beside them a writer could leave (a
# temporary ".full.XXXXXX"), with their types and device numbers: none may change.
dev_listing() { find /dev -maxdepth 1 \( -name '*full*' -o -name '*null*' -o -name '*std*' \) -printf '%p %y %l\n' | sort; stat -c '%n %F %t:%T' /dev/full /dev/null; }
dev_before=$(dev_listing)
folder_listing() { find . -printf '%p %s\n' | sort; }

# Runs a command whose standard output is a pipe nobody reads any more: the reader has gone
# before the command starts. Its status must be 1 (a failed write), not death by SIGPIPE.
reader_gone() {
  local what=$1
  shift
  { sleep 0.3; "$@" 2>/dev/null; echo $? >status.txt; } | { exec 0<&-; }
  [ "$(cat status.txt)" = 1 ] || fail "$what into a pipe whose reader has gone: status $(cat status.txt), expected 1"
}
# Writes through a named pipe: a reader copies what arrives into the file $2.
through_fifo() {
  local fifo=$1 got=$2
  shift 2
  rm -f "$fifo"
  mkfifo "$fifo"
  cat "$fifo" >"$got" &
  local reader=$!
  "$@"
  local status=$?
  # A command that never opened the pipe leaves the reader waiting for a writer.
  sleep 0.2
  kill "$reader" 2>/dev/null
  wait "$reader"
  [ -p "$fifo" ] || fail "the named pipe $fifo is no longer a named pipe"
  return "$status"
}

case "$tool" in
fwsim)
  f="$bin/fwsim"
  "$f" --json reference.json >/dev/null || fail "the reference run"
  "$f" --trace reference.trace >/dev/null || fail "the reference trace"
  # A device: written where it is, the failed write is status 1, the device stays.
  expect 1 "--json /dev/full" "$f" --json /dev/full >/dev/null 2>err.txt
  grep -q "writing /dev/full failed" err.txt || fail "--json /dev/full: $(cat err.txt)"
  [ -c /dev/full ] || fail "/dev/full is no longer a character device"
  # A failed device write beside a regular output: the regular file is not replaced.
  echo old >kept.json
  expect 1 "--json kept.json --svg /dev/full" "$f" --json kept.json --svg /dev/full >/dev/null 2>/dev/null
  [ "$(cat kept.json)" = old ] || fail "kept.json was replaced although another output failed"
  # A named pipe.
  expect 0 "--json FIFO" through_fifo pipe.json got.json "$f" --json pipe.json >/dev/null
  cmp -s got.json reference.json || fail "the JSON through a named pipe differs from the JSON in a file"
  # /dev/stdout into a file and into a pipe: the output alone on standard output, the report
  # on standard error.
  expect 0 "--json /dev/stdout > file" "$f" --json /dev/stdout >stdout.json 2>report.txt
  cmp -s stdout.json reference.json || fail "--json /dev/stdout into a file differs from the JSON in a file"
  grep -q "^Mode: host build" report.txt || fail "--json /dev/stdout: the report did not go to standard error"
  "$f" --json /dev/stdout 2>/dev/null | cat >piped.json
  [ "${PIPESTATUS[0]}" = 0 ] || fail "--json /dev/stdout into a pipe: status ${PIPESTATUS[0]}"
  cmp -s piped.json reference.json || fail "--json /dev/stdout into a pipe differs from the JSON in a file"
  # A process substitution (/dev/fd/N).
  "$f" --trace >(cat >substituted.trace) >/dev/null
  status=$?
  wait $!
  [ "$status" = 0 ] || fail "--trace >(...): status $status"
  cmp -s substituted.trace reference.trace || fail "the trace through a process substitution differs"
  # An output that is an input, however spelt: refused before anything runs.
  mkdir sub
  echo '{"description": "input"}' >in.json
  cp in.json in.copy
  ln -s in.json link.json
  ln in.json hard.json
  for spelling in in.json ./sub/../in.json link.json hard.json "$work/in.json"; do
    expect 2 "--scenario in.json --json $spelling" "$f" --scenario in.json --json "$spelling" >/dev/null 2>err.txt
    grep -q "would destroy the input" err.txt || fail "--json $spelling over the scenario: $(cat err.txt)"
    cmp -s in.json in.copy || fail "--json $spelling changed the scenario"
  done
  # A reader that goes away: status 1, no signal, no temporary file left beside an output.
  echo old >kept.svg
  reader_gone "--trace /dev/stdout --svg kept.svg" "$f" --trace /dev/stdout --svg kept.svg
  [ "$(cat kept.svg)" = old ] || fail "kept.svg was replaced although standard output failed"
  # --version and --help on a full device.
  expect 1 "--version > /dev/full" "$f" --version >/dev/full 2>/dev/null
  expect 1 "--help > /dev/full" "$f" --help >/dev/full 2>/dev/null
  ;;
fwpack)
  p="$bin/fwpack"
  [ -f "$images/OrvelleDxe.efi" ] || { echo "no images in '$images'" >&2; exit 1; }
  cp "$images/OrvelleDxe.efi" od.efi
  cp "$images/OrvelleDxe.map" od.map  # fwpack ffs tells the driver by the link map beside the image
  cp "$images/OrvelleDxe.ffs" "$images/QuarlSmm.ffs" .
  cp od.efi od.copy
  cp OrvelleDxe.ffs ffs.copy
  expect 1 "ffs ... /dev/full" "$p" ffs OrvelleDxe od.efi /dev/full 2>err.txt
  grep -q "cannot write /dev/full" err.txt || fail "fwpack ffs ... /dev/full: $(cat err.txt)"
  [ -c /dev/full ] || fail "/dev/full is no longer a character device"
  expect 0 "ffs ... FIFO" through_fifo pipe.ffs got.ffs "$p" ffs OrvelleDxe od.efi pipe.ffs
  cmp -s got.ffs "$images/OrvelleDxe.ffs" || fail "the FFS file through a named pipe differs"
  expect 0 "ffs ... /dev/stdout" "$p" ffs OrvelleDxe od.efi /dev/stdout >stdout.ffs
  cmp -s stdout.ffs "$images/OrvelleDxe.ffs" || fail "ffs ... /dev/stdout differs"
  expect 0 "fv - ..." "$p" fv - OrvelleDxe.ffs QuarlSmm.ffs >dash.fv
  cmp -s dash.fv "$images/OrvelleQuarl.fv" || fail "fv - differs from the build's volume"
  [ ! -e ./- ] || fail "fwpack wrote a file named '-'"
  "$p" ffs OrvelleDxe od.efi >(cat >substituted.ffs)
  status=$?
  wait $!
  [ "$status" = 0 ] || fail "ffs ... >(...): status $status"
  cmp -s substituted.ffs "$images/OrvelleDxe.ffs" || fail "the FFS file through a process substitution differs"
  mkdir sub
  ln -s od.efi link.efi
  ln od.efi hard.efi
  for spelling in od.efi ./sub/../od.efi link.efi hard.efi "$work/od.efi"; do
    expect 2 "ffs OrvelleDxe od.efi $spelling" "$p" ffs OrvelleDxe od.efi "$spelling" 2>err.txt
    grep -q "would destroy the input" err.txt || fail "ffs over the image as $spelling: $(cat err.txt)"
    cmp -s od.efi od.copy || fail "ffs over the image as $spelling changed it"
  done
  expect 2 "fv OrvelleDxe.ffs OrvelleDxe.ffs ..." "$p" fv OrvelleDxe.ffs QuarlSmm.ffs OrvelleDxe.ffs 2>err.txt
  cmp -s OrvelleDxe.ffs ffs.copy || fail "fv over one of its files changed it"
  # A folder as input: a clear refusal, status 2, never an abort.
  expect 2 "ffs with a folder as image" "$p" ffs OrvelleDxe sub out.ffs 2>err.txt
  grep -q "cannot read sub: it is a folder" err.txt || fail "a folder as image: $(cat err.txt)"
  expect 2 "fv with a folder as file" "$p" fv out.fv sub 2>err.txt
  grep -q "cannot read sub: it is a folder" err.txt || fail "a folder as file: $(cat err.txt)"
  [ ! -e out.ffs ] && [ ! -e out.fv ] || fail "a refused run left an output"
  reader_gone "ffs ... /dev/stdout" "$p" ffs OrvelleDxe od.efi /dev/stdout
  reader_gone "fv - ..." "$p" fv - OrvelleDxe.ffs QuarlSmm.ffs
  expect 1 "--version > /dev/full" "$p" --version >/dev/full 2>/dev/null
  expect 1 "--help > /dev/full" "$p" --help >/dev/full 2>/dev/null
  ;;
devpath)
  d="$bin/devpath"
  expect 1 "TEXT > /dev/full" "$d" 'Pci(1,2)' >/dev/full 2>/dev/null
  expect 1 "--version > /dev/full" "$d" --version >/dev/full 2>/dev/null
  expect 1 "--help > /dev/full" "$d" --help >/dev/full 2>/dev/null
  [ "$(echo 'Pci(1,2)' | "$d" -)" = "01 01 06 00 02 01 7F FF 04 00" ] || fail "devpath - did not read standard input"
  reader_gone "devpath TEXT" "$d" 'Pci(1,2)'
  ;;
*)
  echo "unknown tool $tool" >&2
  exit 2
  ;;
esac

# Nothing changed in /dev, and nothing but the named outputs appeared here (no temporaries).
[ "$(dev_listing)" = "$dev_before" ] || fail "/dev changed: $(diff <(echo "$dev_before") <(dev_listing))"
leftovers=$(find . -name '.*.??????' -print)
[ -z "$leftovers" ] || fail "temporary files left: $leftovers"
[ "$failures" = 0 ] || exit 1
echo "$tool: every output case holds"
