#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause-Patent
# Makes the firmware images, their symbol files, the firmware files and the volume again in a
# second tree at another path (with the build's own commands, rebuild-images.sh) and requires
# every file to equal this build's byte for byte; neither tree's path may appear in them.
#   Reproducible.sh IMAGE_DIR
set -euo pipefail
images=$(cd "$1" && pwd)
tmp=$(mktemp -d "${TMPDIR:-/tmp}/fw-reproducible-XXXXXX")
trap 'rm -rf "$tmp"' EXIT
other="$tmp/elsewhere/another-build"
sh "$images/rebuild-images.sh" "$other" >"$tmp/log" 2>&1 || { cat "$tmp/log" >&2; exit 1; }
status=0
for f in OrvelleDxe.efi QuarlSmm.efi OrvelleDxe.pdb QuarlSmm.pdb OrvelleDxe.ffs QuarlSmm.ffs OrvelleQuarl.fv; do
  [ -f "$other/images/$f" ] || { echo "$f was not made again" >&2; status=1; continue; }
  cmp "$images/$f" "$other/images/$f" >&2 || { echo "$f differs between the two trees" >&2; status=1; }
done
build=$(dirname "$images")
for f in OrvelleDxe.efi QuarlSmm.efi OrvelleDxe.ffs QuarlSmm.ffs OrvelleQuarl.fv OrvelleDxe.pdb QuarlSmm.pdb; do
  for path in "$build" "$other"; do
    if grep -qaF "$path" "$images/$f" "$other/images/$f"; then
      echo "$f holds the build path $path" >&2
      status=1
    fi
  done
done
exit $status
