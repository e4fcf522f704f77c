#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause-Patent
# Proves the firmware deliverables depend on the sources only: a second checkout of the tree, at
# another path and built in another directory, makes the same objects, images, symbol files,
# link maps, firmware files and volume byte for byte, and none of them holds a path of either
# tree. Then the same again with the other time stamp setting (SOURCE_DATE_EPOCH set if this
# build had none, unset if it had one), between that checkout and a third one at yet another
# path.
#   Reproducible.sh SOURCE BUILD FWPACK [SOURCE_DATE_EPOCH of BUILD]
# Only the image targets are built in the checkouts; the firmware files and the volume are made
# from their images with this build's fwpack. The checkouts' compiles do not go through ccache:
# a cached object, made in this tree, would hide a path a fresh compile writes.
set -euo pipefail
source=$(cd "$1" && pwd)
build=$(cd "$2" && pwd)
fwpack=$3
epoch=${4:-}
tmp=$(mktemp -d "${TMPDIR:-/tmp}/fw-reproducible-XXXXXX")
trap 'rm -rf "$tmp"' EXIT
export CCACHE_DISABLE=1

# A checkout of the tree as it stands: a clone of its commit with the working tree's changes,
# new files and deletions on top (or, outside git, a copy of the tree without build folders).
checkout() {
  local to=$1
  mkdir -p "$(dirname "$to")"
  if git -C "$source" rev-parse --verify -q HEAD >/dev/null 2>&1 &&
     [ "$(git -C "$source" rev-parse --show-toplevel)" = "$source" ]; then
    git clone -q --shared --no-checkout "$source" "$to"
    git -C "$to" checkout -q --detach "$(git -C "$source" rev-parse HEAD)"
    (cd "$source" && git ls-files -z --cached --others --exclude-standard) |
      (cd "$source" && while IFS= read -r -d '' f; do [ -e "$f" ] && printf '%s\0' "$f"; done) |
      tar -C "$source" --null -T - -cf - | tar -C "$to" -xf -
    (cd "$source" && git ls-files -z --deleted) | (cd "$to" && xargs -0 -r rm -f --)
  else
    mkdir -p "$to"
    tar -C "$source" --exclude='./build*' --exclude="./$(basename "$build")" -cf - . | tar -C "$to" -xf -
  fi
}

# Builds the images of checkout $1 in $2 with SOURCE_DATE_EPOCH $3 (empty: unset), then their
# firmware files and volume.
make_images() {
  local src=$1 dir=$2 stamp=$3
  local -a env_setting=(-u SOURCE_DATE_EPOCH)
  [ -n "$stamp" ] && env_setting=(SOURCE_DATE_EPOCH="$stamp")
  {
    env "${env_setting[@]}" cmake -S "$src" -B "$dir" -G Ninja -DCMAKE_C_COMPILER=clang \
        -DCMAKE_CXX_COMPILER=clang++ -DFW_BENCH=OFF &&
    cmake --build "$dir" --target OrvelleDxe_efi QuarlSmm_efi &&
    for d in OrvelleDxe QuarlSmm; do "$fwpack" ffs $d "$dir/images/$d.efi" "$dir/images/$d.ffs"; done &&
    "$fwpack" fv "$dir/images/OrvelleQuarl.fv" "$dir/images/OrvelleDxe.ffs" "$dir/images/QuarlSmm.ffs"
  } >"$tmp/log" 2>&1 || { cat "$tmp/log" >&2; echo "the images of $src could not be made" >&2; exit 1; }
}

status=0
files="OrvelleDxe.efi QuarlSmm.efi OrvelleDxe.pdb QuarlSmm.pdb OrvelleDxe.map QuarlSmm.map
       OrvelleDxe.ffs QuarlSmm.ffs OrvelleQuarl.fv"
# Requires build trees $1 and $2 to hold the same deliverables; $3... are the paths that must
# not appear in them.
compare() {
  local a=$1 b=$2
  shift 2
  local objects
  # The shipped images' objects (a test's variant image built from a copy in the build tree is none).
  objects=$(cd "$a" && find efi-obj/OrvelleDxe efi-obj/QuarlSmm -name '*.obj' | sort)
  [ -n "$objects" ] || { echo "no object in $a/efi-obj" >&2; status=1; }
  [ "$objects" = "$(cd "$b" && find efi-obj/OrvelleDxe efi-obj/QuarlSmm -name '*.obj' | sort)" ] ||
    { echo "$a and $b hold different objects" >&2; status=1; }
  for f in $objects; do
    cmp -s "$a/$f" "$b/$f" || { echo "$f differs between $a and $b" >&2; status=1; }
  done
  for f in $files; do
    [ -f "$b/images/$f" ] || { echo "$f was not made in $b" >&2; status=1; continue; }
    cmp "$a/images/$f" "$b/images/$f" >&2 || { echo "$f differs between $a and $b" >&2; status=1; }
    for path in "$@"; do
      if grep -qaF "$path" "$a/images/$f" "$b/images/$f"; then
        echo "$f holds the path $path" >&2
        status=1
      fi
    done
  done
}

# This build's setting, in a checkout at another path.
second="$tmp/elsewhere/second checkout"
checkout "$second"
make_images "$second" "$tmp/out/build-two" "$epoch"
compare "$build" "$tmp/out/build-two" "$source" "$build" "$second" "$tmp"

# The other setting: the second checkout again, and a third one at another depth.
other_epoch=1700000000
[ -n "$epoch" ] && other_epoch=
make_images "$second" "$tmp/out/build-two" "$other_epoch"
cmp -s "$build/images/QuarlSmm.efi" "$tmp/out/build-two/images/QuarlSmm.efi" &&
  { echo "the time stamp setting changed nothing in QuarlSmm.efi" >&2; status=1; }
third="$tmp/a/third/checkout"
checkout "$third"
make_images "$third" "$tmp/b/build-three" "$other_epoch"
compare "$tmp/out/build-two" "$tmp/b/build-three" "$source" "$build" "$second" "$third" "$tmp"
exit $status
