#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause-Patent
# Builds everything, then runs fwsim on its built-in default platform (arguments go to fwsim).
# The build's progress and the banner go to standard error, so standard output holds fwsim's
# alone: scripts/run.sh --json - | jq . works.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
mkdir -p "$root/build"
log="$root/build/build.log"
echo "Building (a first build takes several minutes; the whole log goes to $log) ..." >&2
# Every line of the build is kept in the log; its progress lines ([n/N] ...) are shown as they come.
set +e
"$root/scripts/build.sh" 2>&1 | tee "$log" | grep --line-buffered -E '^\[[0-9]+/[0-9]+\]|^installing' >&2
built=${PIPESTATUS[0]}
set -e
if [ "$built" != 0 ]; then
  tail -n 40 "$log" >&2
  echo "build failed (whole log: $log)" >&2
  exit 1
fi
{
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
} >&2
exec "$root/build/bin/fwsim" "$@"
