#!/usr/bin/env bash
# Builds everything, then runs fwsim on its built-in default platform.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/build.sh" | tail -n 20
echo
echo "Firmware images:"
ls -l "$root"/build/images/*.efi
echo
exec "$root/build/bin/fwsim" "$@"
