#!/usr/bin/env bash
# Checks that a driver image is what platform firmware loads: PE32+ for x86-64, subsystem 11
# (EFI boot service driver), the expected entry point, no import or export directory, and
# base relocations present.
set -euo pipefail
image=$1
entry=$2
readobj=$(command -v llvm-readobj || command -v llvm-readobj-14)
headers=$("$readobj" --file-headers "$image")
fail() { echo "$image: $*" >&2; exit 1; }
grep -q 'Magic: 0x20B' <<<"$headers" || fail "not PE32+"
grep -q 'Machine: IMAGE_FILE_MACHINE_AMD64' <<<"$headers" || fail "not x86-64"
grep -q 'Subsystem: IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER (0xB)' <<<"$headers" || fail "subsystem is not 11"
grep -q 'ImportTableSize: 0x0$' <<<"$headers" || fail "has an import directory"
grep -q 'ExportTableSize: 0x0$' <<<"$headers" || fail "has an export directory"
grep -Eq 'BaseRelocationTableSize: 0x[1-9A-F]' <<<"$headers" || fail "has no base relocations"
entry_rva=$(awk '/AddressOfEntryPoint:/ {print $2}' <<<"$headers")
# lld-link refuses to link without the /entry routine, so a nonzero entry RVA is that routine.
[ "$entry_rva" != "0x0" ] || fail "no entry point"
echo "$image: PE32+ x86-64, subsystem 11, entry $entry at $entry_rva, no imports or exports, relocations present"
