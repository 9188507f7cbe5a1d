#!/usr/bin/env bash
# The packages that ship, checked as an operator meets them, after
# scripts/check-static-builds.sh has built the static binaries:
# - the release binary is built, and a .deb is made of it and of each static
#   binary (x86-64, aarch64); lintian passes on each with no error and no
#   warning;
# - every Linux binary that ships, as built and as packed, is hardened
#   (scripts/check-hardening.sh);
# - the .debs of this architecture install, remove and purge with the
#   effects Debian's convention gives a service (scripts/check-deb-scripts.sh);
# - a second static build from another directory gives the same bytes
#   (scripts/check-reproducible.sh).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
jobs=$(nproc)

# The executables that ship are the targets named vantrel or vantrel-*.
executables() { cmake --build "$1" --target help | sed -n 's/^\.\.\. \(vantrel\(-[a-z]*\)*\)$/\1/p'; }
cmake --preset release >/dev/null
for preset in release static static-aarch64; do
  # shellcheck disable=SC2046  # one target per word
  cmake --build "build/$preset" -j"$jobs" --target $(executables "build/$preset") >/dev/null
done

scratch=$(mktemp -d /tmp/vantrel-packages.XXXXXX)
trap 'rm -rf "$scratch"' EXIT
debs=()
for preset in release static static-aarch64; do
  [[ -x build/$preset/vantrel ]] || { echo "check-packages: build/$preset/vantrel is not built" >&2; exit 1; }
  out=$scratch/$preset
  mkdir -p "$out"
  (cd "build/$preset" && cpack -G DEB -B "$out" >"$out/cpack.log" 2>&1) || { cat "$out/cpack.log" >&2; exit 1; }
  deb=$(echo "$out"/*.deb)
  depends=$(dpkg-deb -f "$deb" Depends)
  echo "check-packages: $preset: $(basename "$deb"), Depends: ${depends:-nothing}"
  # lintian refuses nothing as root, but says so on every run.
  lintian --fail-on error,warning --info "$deb" 2> >(grep -v 'running with root privileges' >&2)
  echo "check-packages: lintian: no error or warning in $(basename "$deb") ($preset)"
  dpkg-deb -x "$deb" "$out/tree"
  # As built (the image takes the static one from there) and as packed.
  built=()
  for target in $(executables "build/$preset"); do built+=("build/$preset/$target"); done
  scripts/check-hardening.sh "build/$preset" "${built[@]}" "$out"/tree/usr/bin/*
  [[ $(dpkg-deb -f "$deb" Architecture) == "$(dpkg --print-architecture)" ]] && debs+=("$deb")
done

scripts/check-deb-scripts.sh "${debs[@]}"
scripts/check-reproducible.sh static
