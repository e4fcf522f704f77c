#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause-Patent
# Installs the build into a fresh prefix (cmake --install BUILD --prefix DIR) and checks the
# layout: the tools in bin/, the firmware (images, symbol files, link maps, FFS files, volume)
# in share/orvelle-quarl/firmware/, the scenario examples in share/orvelle-quarl/examples/,
# README, LICENSE, CHANGELOG, INTEGRATION.md and platform-contract.json in share/doc/orvelle-quarl/; then runs the installed tools on the
# installed files.
#   Install.sh BUILD SOURCE VERSION
set -euo pipefail
build=$1
source=$2
version=$3
prefix=$(mktemp -d "${TMPDIR:-/tmp}/fw-install-XXXXXX")
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
status=0
need() { [ -f "$prefix/$1" ] || { echo "not installed: $1" >&2; status=1; }; }
for tool in fwsim devpath fwpack; do
  need "bin/$tool"
  [ -x "$prefix/bin/$tool" ] || { echo "bin/$tool is not executable" >&2; status=1; }
done
fw=share/orvelle-quarl/firmware
for f in OrvelleDxe.efi OrvelleDxe.pdb OrvelleDxe.map OrvelleDxe.ffs \
         QuarlSmm.efi QuarlSmm.pdb QuarlSmm.map QuarlSmm.ffs OrvelleQuarl.fv; do
  need "$fw/$f"
  cmp -s "$build/images/$f" "$prefix/$fw/$f" || { echo "$fw/$f is not the built file" >&2; status=1; }
done
for f in "$source"/Examples/*; do need "share/orvelle-quarl/examples/$(basename "$f")"; done
for f in README.md LICENSE CHANGELOG.md INTEGRATION.md platform-contract.json; do need "share/doc/orvelle-quarl/$f"; done
# Nothing else: no test executables, objects or build scripts.
extra=$(cd "$prefix" && find . -type f | grep -v -E '^\./(bin/(fwsim|devpath|fwpack)|share/orvelle-quarl/(firmware|examples)/[^/]+|share/doc/orvelle-quarl/(README\.md|LICENSE|CHANGELOG\.md|INTEGRATION\.md|platform-contract\.json))$' || true)
[ -z "$extra" ] || { echo "installed besides the layout: $extra" >&2; status=1; }
[ "$status" = 0 ] || exit 1
# The installed tools work on the installed files.
[ "$("$prefix/bin/fwpack" --version)" = "fwpack $version" ] || { echo "fwpack --version is not $version" >&2; exit 1; }
report=$("$prefix/bin/fwsim" --images "$prefix/$fw")
grep -q "not visible" <<<"$report" && { echo "the installed link maps were not taken as the images' own" >&2; exit 1; }
"$prefix/bin/fwsim" --fv "$prefix/$fw/OrvelleQuarl.fv" >/dev/null
"$prefix/bin/fwsim" --scenario "$prefix/share/orvelle-quarl/examples/default.json" >/dev/null
# The installed fwsim carries the contract the installed guide comes with.
"$prefix/bin/fwsim" --print-platform-contract | cmp -s - "$prefix/share/doc/orvelle-quarl/platform-contract.json" ||
  { echo "fwsim --print-platform-contract is not the installed platform-contract.json" >&2; exit 1; }
