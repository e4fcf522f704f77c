#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause-Patent
# Builds everything, then runs fwsim on its built-in default platform.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
mkdir -p "$root/build"
log="$root/build/build.log"
if ! "$root/scripts/build.sh" >"$log" 2>&1; then
  tail -n 40 "$log"
  echo "build failed (whole log: $log)" >&2
  exit 1
fi
echo "Build finished (log: $log)."
echo "Firmware images (PE32+ x86-64 EFI boot service drivers):"
for image in "$root"/build/images/*.efi; do
  echo "  $image  $(stat -c %s "$image") bytes"
done
echo "Firmware files (FFS, with dependency expressions) and the firmware volume holding both:"
for file in "$root"/build/images/*.ffs "$root"/build/images/*.fv; do
  if [ -e "$file" ]; then echo "  $file  $(stat -c %s "$file") bytes"; fi
done
echo "Tools: $root/build/bin/fwsim, $root/build/bin/devpath, $root/build/bin/fwpack"
echo
exec "$root/build/bin/fwsim" "$@"
