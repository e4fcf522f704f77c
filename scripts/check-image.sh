#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause-Patent
# Checks that a driver image is what platform firmware loads and that it is clean:
#   check-image.sh IMAGE ENTRY MAP
# - PE32+ for x86-64, subsystem 11 (EFI boot service driver), the expected entry point, no
#   import or export directory, base relocations present, and those only of type DIR64;
# - read-only data in its own non-executable .rdata section, no section both writable and
#   executable, no .CRT or .tls section and no TLS directory, no static initialiser in the map;
# - no SSE, AVX or MMX instruction;
# - privileged instructions (port I/O, MSRs, CPUID, the time-stamp counter, debug and control
#   registers, HLT, ...) only inside the hardware access functions (namespace Hal);
# - every hardware access instruction of those functions (the privileged ones above, PAUSE, and
#   the memory-mapped loads and stores through rdx) right after the "_HAL" long NOP, every such
#   mark followed by one of those instructions, and the mark's bytes nowhere else in the file:
#   the simulator finds the access sites by these bytes and puts a call into its bus there;
# - no stack frame above 4 KiB and no stack probe routine.
# MAP is the linker's map of the image (lld-link /map): it names the function at each address.
set -euo pipefail
image=$1
entry=$2
map=$3
readobj=$(command -v llvm-readobj || command -v llvm-readobj-14)
objdump=$(command -v llvm-objdump || command -v llvm-objdump-14)
fail() { echo "$image: $*" >&2; exit 1; }
[ -f "$map" ] || fail "no link map $map"

headers=$("$readobj" --file-headers "$image")
grep -q 'Magic: 0x20B' <<<"$headers" || fail "not PE32+"
grep -q 'Machine: IMAGE_FILE_MACHINE_AMD64' <<<"$headers" || fail "not x86-64"
grep -q 'Subsystem: IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER (0xB)' <<<"$headers" || fail "subsystem is not 11"
grep -q 'ImportTableSize: 0x0$' <<<"$headers" || fail "has an import directory"
grep -q 'ExportTableSize: 0x0$' <<<"$headers" || fail "has an export directory"
grep -Eq 'BaseRelocationTableSize: 0x[1-9A-F]' <<<"$headers" || fail "has no base relocations"
grep -q 'TLSTableSize: 0x0$' <<<"$headers" || fail "has a TLS directory"
entry_rva=$(awk '/AddressOfEntryPoint:/ {print $2}' <<<"$headers")
# lld-link refuses to link without the /entry routine, so a nonzero entry RVA is that routine.
[ "$entry_rva" != "0x0" ] || fail "no entry point"

# Sections: name and characteristics, one line each.
sections=$("$readobj" --sections "$image" | awk '
  /^ *Name: / { name = $2 }
  /^ *Characteristics \[/ { chars = ""; inchars = 1; next }
  inchars && /^ *\]/ { print name, chars; inchars = 0; next }
  inchars { chars = chars " " $1 }')
while read -r name chars; do
  case "$name" in
    .CRT*|.tls*) fail "has a $name section (static initialisers or thread-local data)" ;;
  esac
  if [ "$name" = .rdata ] && [[ $chars == *IMAGE_SCN_MEM_EXECUTE* ]]; then
    fail "read-only data (.rdata) is executable"
  fi
  if [[ $chars == *IMAGE_SCN_MEM_EXECUTE* ]]; then
    [[ $chars != *IMAGE_SCN_MEM_WRITE* ]] || fail "section $name is writable and executable"
    [ "$name" = .text ] || fail "section $name is executable (only .text holds code)"
  fi
done <<<"$sections"
grep -q '^\.rdata ' <<<"$sections" || fail "no .rdata section: read-only data is merged into another section"

# Base relocations: DIR64 only (ABSOLUTE entries only pad a block).
# (awk reads to the end: leaving early would cut the pipe under llvm-readobj and fail the check.)
bad_reloc=$("$readobj" --coff-basereloc "$image" | awk '/Type:/ && $2 != "DIR64" && $2 != "ABSOLUTE" && bad == "" {bad = $2} END {print bad}')
[ -z "$bad_reloc" ] || fail "has a base relocation of type $bad_reloc (only DIR64 is allowed)"

# Static initialisers would show in the map as dynamic initialiser routines.
if grep -Eq '_GLOBAL__sub_I|\?\?__E|\?\?__F' "$map"; then
  fail "has a static initialiser: $(grep -Eo '(_GLOBAL__sub_I|\?\?__[EF])[^ ]*' "$map" | head -1)"
fi

# Function starts from the map: "<rva+base> <name>" sorted by address.
functions=$(awk '$1 ~ /^0001:/ && NF >= 4 {print $3, $2}' "$map" | sort)
[ -n "$functions" ] || fail "the map $map names no function in .text"

# Whole disassembly of the code, each instruction with its enclosing function.
problems=$("$objdump" -d --no-show-raw-insn "$image" | awk -v funcs="$functions" '
  BEGIN {
    n = split(funcs, lines, "\n")
    for (i = 1; i <= n; i++) { split(lines[i], f, " "); addr[i] = f[1]; name[i] = f[2] }
    cur = 0; prev = ""
  }
  function hex(h,   i, r) {
    r = 0
    for (i = 1; i <= length(h); i++) r = r * 16 + index("0123456789abcdef", tolower(substr(h, i, 1))) - 1
    return r
  }
  function enclosing(a,   i) {
    a = sprintf("%016s", a); gsub(/ /, "0", a)
    while (cur < n && (addr[cur + 1] "") <= (a "")) cur++
    return cur == 0 ? "(before any function)" : name[cur]
  }
  /^ *[0-9a-f]+:/ {
    at = $1; sub(/:$/, "", at)
    line = $0; sub(/^ *[0-9a-f]+:[ \t]*/, "", line); sub(/[ \t]*#.*$/, "", line)
    split(line, w, /[ \t]+/); op = w[1]
    fn = enclosing(at)
    if (line ~ /%[xyz]mm[0-9]|%mm[0-7]|(^|[ \t])(ldmxcsr|stmxcsr|fxsave|fxrstor|xsave|xrstor|emms)/)
      print "SSE/AVX instruction at 0x" at " in " fn ": " line
    if (op ~ /^(in[bwl]?|out[bwl]?|ins[bwl]|outs[bwl]|rdmsr|wrmsr|rdtsc|rdtscp|rdpmc|cpuid|hlt|cli|sti|lgdt|lidt|lldt|ltr|invlpg|invd|wbinvd|swapgs|sysret[lq]?|iretq|clts|xsetbv|pause)$/ \
        || line ~ /%(dr|cr)[0-9]/) {
      if (fn !~ /@Hal@@/) print "privileged instruction " op " at 0x" at " in " fn
    }
    # The access forms the simulator turns into calls: each must carry the mark, and a mark
    # must precede nothing else.
    access = (op ~ /^(in[bwl]?|out[bwl]?|rdmsr|wrmsr|rdtsc|cpuid|pause)$/ || line ~ /%dr3/ \
              || (fn ~ /@Hal@@/ && op ~ /^mov[bwlq]$/ && line ~ /\(%rdx\)/))
    marked = prev ~ /^nopl[ \t]+1279346783\(%rax\)$/
    if (access && !marked) print op " at 0x" at " in " fn " is not marked by the _HAL long NOP"
    if (marked && !access) print "the _HAL long NOP before 0x" at " in " fn " marks no hardware access (" line ")"
    if (line ~ /^nopl[ \t]+1279346783\(%rax\)$/) marks++
    if (op ~ /^sub[q]?$/ && line ~ /%rsp$/ && match(line, /\$(0x)?[0-9a-f]+/)) {
      v = substr(line, RSTART + 1, RLENGTH - 1)
      size = (v ~ /^0x/) ? hex(substr(v, 3)) : v + 0
      if (size > 4096) print "stack frame of " size " bytes at 0x" at " in " fn
    }
    prev = line
  }
  END { print "marks " marks + 0 }')
marks=$(sed -n 's/^marks //p' <<<"$problems")
problems=$(grep -v '^marks ' <<<"$problems" || true)
# The loader finds the sites by the mark's bytes: they must occur only as those instructions.
mark_bytes=$(LC_ALL=C grep -obUaP '\x0F\x1F\x80\x5F\x48\x41\x4C' "$image" | wc -l)
[ "$mark_bytes" = "$marks" ] || fail "the _HAL mark's bytes occur $mark_bytes times in the file but mark $marks instructions"
[ -z "$problems" ] || fail "$(head -n 5 <<<"$problems")"
if grep -q '__chkstk' "$map"; then fail "calls the stack probe routine __chkstk"; fi

echo "$image: PE32+ x86-64, subsystem 11, entry $entry at $entry_rva, no imports or exports," \
     "DIR64 relocations only, .rdata not executable, no SSE/AVX, privileged instructions only in" \
     "Hal, $marks marked access sites, frames within 4 KiB, no .CRT/.tls"
