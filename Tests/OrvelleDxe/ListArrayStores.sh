#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause-Patent
# Checks the machine code that publishes the device list's new array, in the firmware object,
# in the host object and in the linked image: PublishListArray must be exactly one 64-bit
# store of the array pointer at record offset 16 followed by one byte store of the count at
# offset 8. A pointer written byte by byte (or the count raised first) lets a reader at a
# higher TPL see half a pointer or a count past the array.
#   ListArrayStores.sh FIRMWARE_OBJECT HOST_OBJECT IMAGE
set -euo pipefail
firmware_obj=$1
host_obj=$2
image=$3
objdump=$(command -v llvm-objdump || command -v llvm-objdump-14)
fail() { echo "$*" >&2; exit 1; }

# Disassembly of the routine (one instruction per line, raw bytes shown), up to its end.
routine() {
  "$objdump" -d -C "$1" | awk '/<.*PublishListArray.*>:$/ {on=1; next} /^$/ {on=0} on'
}

# The routine's instructions apart from padding, the return and the frame pointer's set-up and
# release (the host build keeps frame pointers) must be exactly the two stores.
check_stores() {
  local code instructions
  code=$(routine "$1")
  [ -n "$code" ] || fail "$1: no PublishListArray routine"
  instructions=$(sed -E 's/^ *[0-9a-f]+:[[:space:]]+([0-9a-f]{2} )+[[:space:]]*//' <<<"$code" |
                 grep -Ev '^(retq|ret|nop[lwq]?|int3)\b' | sed -E 's/[[:space:]]+/ /g' |
                 grep -Ev '^(pushq %rbp|movq %rsp, %rbp|popq %rbp) ?$')
  local array_store='^movq %[a-z0-9]+, 16\(%[a-z0-9]+\)$' count_store='^movb %[a-z0-9]+, 8\(%[a-z0-9]+\)$'
  if [ "$(wc -l <<<"$instructions")" -ne 2 ] ||
     ! [[ "$(sed -n 1p <<<"$instructions")" =~ $array_store ]] ||
     ! [[ "$(sed -n 2p <<<"$instructions")" =~ $count_store ]]; then
    fail "$1: PublishListArray is not one 64-bit array store then one count store:
$instructions"
  fi
}

check_stores "$firmware_obj"
check_stores "$host_obj"

# The image holds the firmware object's routine byte for byte.
bytes=$(routine "$firmware_obj" | awk '!done {print} /\tretq?$/ {done=1}' |
        sed -E 's/^ *[0-9a-f]+:[[:space:]]+(([0-9a-f]{2} )+).*/\1/' | tr -d ' \n')
image_hex=$(od -An -tx1 -v "$image" | tr -d ' \n')
found=no
while read -r offset; do
  [ $((offset % 2)) -eq 0 ] && found=yes
done < <(grep -ob "$bytes" <<<"$image_hex" | cut -d: -f1)
[ "$found" = yes ] || fail "$image: does not contain PublishListArray's code ($bytes)"
echo "PublishListArray: one 64-bit array store, then the count store (objects and image)"
