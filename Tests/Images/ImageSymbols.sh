#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause-Patent
# Reads an image's functions back from its symbol file as a debugger would: the image's debug
# directory names the PDB (by file name only), the PDB is beside the image and carries the
# image's CodeView signature, and it has a procedure record at every function start the link
# map names in .text, the entry point and the named routines among them.
#   ImageSymbols.sh IMAGE_DIR IMAGE ENTRY [ROUTINE...]
set -euo pipefail
dir=$1
name=$2
entry=$3
shift 3
readobj=$(command -v llvm-readobj || command -v llvm-readobj-14)
pdbutil=$(command -v llvm-pdbutil || command -v llvm-pdbutil-14)
image="$dir/$name.efi"
fail() { echo "$name: $*" >&2; exit 1; }

debug=$("$readobj" --coff-debug-directory "$image")
pdb_name=$(awk '/PDBFileName:/ {print $2}' <<<"$debug")
[ "$pdb_name" = "$name.pdb" ] || fail "debug directory names '$pdb_name', not $name.pdb"
pdb="$dir/$pdb_name"
[ -f "$pdb" ] || fail "no symbol file $pdb beside the image"
# The signature the image carries is the PDB's own (a debugger refuses a PDB of another link).
image_guid=$(grep -o 'PDBGUID: ([0-9A-F ]*)' <<<"$debug" | sed 's/.*(//' | tr -dc '0-9A-F')
pdb_guid=$("$pdbutil" dump -summary "$pdb" | awk '/GUID:/ {print $2}' | tr -dc '0-9A-Fa-f' | tr a-f A-F)
[ -n "$image_guid" ] && [ -n "$pdb_guid" ] || fail "no CodeView signature to compare"
# The image shows the GUID's bytes in file order, the PDB its text form: compare as a set of
# the same 32 digits in the order of the text form's byte layout.
swap() { local g=$1; echo "${g:6:2}${g:4:2}${g:2:2}${g:0:2}${g:10:2}${g:8:2}${g:14:2}${g:12:2}${g:16:16}"; }
[ "$(swap "$image_guid")" = "$pdb_guid" ] || fail "image signature $image_guid is not the PDB's $pdb_guid"

# Function starts of .text in the map (hex offsets) and procedure records of the PDB (decimal).
map_starts=$(awk '$1 ~ /^0001:/ && NF >= 4 {split($1, a, ":"); print a[2]}' "$dir/$name.map" |
             while read -r hex; do echo $((16#$hex)); done | sort -n -u)
procs=$("$pdbutil" dump -symbols "$pdb")
pdb_starts=$(grep -o 'addr = 0001:[0-9]*, code size' <<<"$procs" | awk -F'[:,]' '{print $2 + 0}' | sort -n -u)
[ -n "$map_starts" ] || fail "the map names no function"
missing=$(comm -23 <(echo "$map_starts") <(echo "$pdb_starts"))
[ -z "$missing" ] || fail "no procedure record at .text offsets: $(tr '\n' ' ' <<<"$missing")"
for routine in "$entry" "$@"; do
  grep -Eq "S_[GL]PROC32 \[size = [0-9]+\] \`$routine\`" <<<"$procs" || fail "no procedure $routine in $pdb"
done
echo "$name: $(wc -l <<<"$map_starts") functions of the map found in $pdb_name"
