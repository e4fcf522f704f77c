#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause-Patent
# Installs the build into a fresh prefix (cmake --install BUILD --prefix DIR) and checks the
# layout: the tools in bin/, the firmware (images, symbol files, link maps, FFS files, volume)
# in share/orvelle-quarl/firmware/, the scenario examples in share/orvelle-quarl/examples/,
# README, LICENSE, CHANGELOG, INTEGRATION.md and platform-contract.json in share/doc/orvelle-quarl/;
# then runs the installed tools on the installed files, and moves the installation: the tools
# still find their firmware beside themselves, never through a path of the build.
#   Install.sh BUILD SOURCE VERSION
set -euo pipefail
build=$1
source=$2
version=$3
prefix=$(mktemp -d "${TMPDIR:-/tmp}/fw-install-XXXXXX")
moved=$(mktemp -d "${TMPDIR:-/tmp}/fw-moved-XXXXXX")
trap 'rm -rf "$prefix" "$moved"' EXIT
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

# --images without a folder runs the installed images beside bin/, found from the executable's
# own place: after the whole installation is moved elsewhere, it still finds them there (and the
# link maps), not the build's.
rmdir "$moved"
mv "$prefix" "$moved"
mkdir "$prefix"
report=$("$moved/bin/fwsim" --images) || { echo "the moved installation's fwsim --images failed" >&2; exit 1; }
grep -qx "Mode: images $moved/$fw" <<<"$report" || { echo "fwsim --images did not run the images beside it: $(grep '^Mode:' <<<"$report")" >&2; exit 1; }
grep -q "not visible" <<<"$report" && { echo "the moved installation's link maps were not found" >&2; exit 1; }
"$moved/bin/fwsim" --fv "$moved/$fw/OrvelleQuarl.fv" | grep -q "not visible" && { echo "--fv did not find the moved link maps" >&2; exit 1; }
# --help names the moved installation's firmware and examples.
help=$("$moved/bin/fwsim" --help)
grep -qx "Images beside this fwsim: $moved/$fw" <<<"$help" || { echo "fwsim --help does not name the images beside it" >&2; exit 1; }
grep -q "^Scenario examples: $moved/share/orvelle-quarl/examples " <<<"$help" || { echo "fwsim --help does not name the examples beside it" >&2; exit 1; }
"$moved/bin/fwsim" --scenario "$moved/share/orvelle-quarl/examples/no-hub.json" >/dev/null
# A fwsim with no firmware beside it says where it looked, with status 2.
mkdir -p "$moved/alone/bin"
cp "$moved/bin/fwsim" "$moved/alone/bin/fwsim"
set +e
message=$("$moved/alone/bin/fwsim" --images 2>&1 >/dev/null)
status=$?
set -e
[ "$status" = 2 ] || { echo "fwsim --images with no firmware beside it: status $status, expected 2" >&2; exit 1; }
grep -q "name the folder: --images DIR" <<<"$message" || { echo "fwsim --images with no firmware: $message" >&2; exit 1; }
exit 0
