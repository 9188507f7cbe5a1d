#!/usr/bin/env bash
# Builds the static binary a second time, from a second checkout of the same
# commit in another directory, some time after the first build, and checks
# that the binary, the .deb and the .tar.gz come out byte for byte the same
# as those of build/static (which must be built already). Both packages are
# dated with the commit (SOURCE_DATE_EPOCH, which CMake takes from git) and
# no path of either tree may reach any artifact. Uncommitted changes to
# tracked files are carried over to the second checkout, so that the two
# trees hold the same sources.
#   scripts/check-reproducible.sh [PRESET]      (default: static)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
preset=${1:-static}
first=build/$preset
[[ -x $first/vantrel ]] || { echo "check-reproducible: build $first first" >&2; exit 1; }

scratch=$(mktemp -d /tmp/vantrel-rebuild.XXXXXX)
trap '[[ -n ${KEEP:-} ]] || rm -rf "$scratch"' EXIT
# A longer path than the first tree's, so that a path that leaks also
# shifts every offset after it.
second=$scratch/a/second/checkout/of/vantrel
git clone --quiet --shared --no-checkout "$root" "$second"
git -C "$second" checkout --quiet "$(git rev-parse HEAD)"
git diff HEAD --binary >"$scratch/changes.diff"
[[ -s $scratch/changes.diff ]] && git -C "$second" apply "$scratch/changes.diff"
sleep 1  # the clock has moved on, so a build time that leaks shows

cmake -S "$second" --preset "$preset" >/dev/null
# The executables that ship: the targets named vantrel or vantrel-*.
targets=$(cmake --build "$second/build/$preset" --target help | sed -n 's/^\.\.\. \(vantrel\(-[a-z]*\)*\)$/\1/p')
# shellcheck disable=SC2086  # one target per word
cmake --build "$second/build/$preset" -j"$(nproc)" --target $targets >/dev/null

pack() { # build_dir out_dir
  mkdir -p "$2"
  (cd "$1" && cpack -B "$2" >"$2/cpack.log" 2>&1) || { cat "$2/cpack.log" >&2; exit 1; }
  rm -rf "$2/_CPack_Packages" "$2/cpack.log"
}
pack "$root/$first" "$scratch/packages-1"
pack "$second/build/$preset" "$scratch/packages-2"

different=0
compare() { # name file1 file2
  if cmp -s "$2" "$3"; then
    echo "check-reproducible: same bytes: $1 ($(wc -c <"$2") bytes, sha256 $(sha256sum "$2" | cut -c1-16)...)"
  else
    echo "check-reproducible: DIFFERENT: $1" >&2
    different=1
  fi
}
for target in $targets; do
  compare "$target" "$first/$target" "$second/build/$preset/$target"
done
for package in "$scratch"/packages-1/*; do
  name=$(basename "$package")
  [[ -f $scratch/packages-2/$name ]] || { echo "check-reproducible: the second build made no $name" >&2; different=1; continue; }
  compare "$name" "$package" "$scratch/packages-2/$name"
done
# No path of either tree in any file: the binary, and every file packed.
unpacked() { # artifact: its bytes, packed files unpacked
  case $1 in
    *.deb) dpkg-deb --fsys-tarfile "$1"; dpkg-deb --ctrl-tarfile "$1" ;;
    *.tar.gz) zcat "$1" ;;
    *) cat "$1" ;;
  esac
}
for artifact in "$first/vantrel" "$scratch"/packages-1/*; do
  for tree in "$root" "$second"; do
    if unpacked "$artifact" | grep -aqF "$tree"; then
      echo "check-reproducible: $(basename "$artifact") names the build tree $tree" >&2
      different=1
    fi
  done
done
exit "$different"
