#!/usr/bin/env bash
# Cross-builds vantrel for macOS on 64-bit Arm, and the unit, wire and process
# tests with it (GoogleTest built from Debian's sources with the same
# toolchain), and checks that the results are such executables. Nothing is
# run: this proves that the macOS code paths (kqueue, the host differences in
# server/process/platform.cpp) and every test source compile and link there.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

VANTREL_ZIG="$(scripts/install-zig.sh)"
export VANTREL_ZIG

if ! command -v file >/dev/null; then
  echo "macos-cross-build: installing file" >&2
  apt-get update -qq >&2 && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq file >&2
fi

gtest_source="${VANTREL_GTEST_SOURCE:-/usr/src/googletest}"
if [[ ! -f "$gtest_source/googletest/src/gtest-all.cc" ]]; then
  echo "macos-cross-build: no GoogleTest sources in $gtest_source (Debian: libgtest-dev)" >&2
  exit 1
fi

cmake --preset macos-cross -DVANTREL_ZIG="$VANTREL_ZIG" \
  -DVANTREL_TESTS=ON -DVANTREL_GTEST_SOURCE="$gtest_source"
cmake --build --preset macos-cross -j "$(nproc)"

# One unit test binary per room, then the wire, process and allocation ones.
binaries=(build/macos-cross/vantrel build/macos-cross/vantrel-probe build/macos-cross/tests/unit_*_tests
  build/macos-cross/tests/{wire,process,alloc}_tests)
for binary in "${binaries[@]}"; do
  kind="$(file -b "$binary")"
  echo "macos-cross-build: $binary: ${kind%%,*}"
  if [[ "$kind" != "Mach-O 64-bit arm64 executable"* ]]; then
    echo "macos-cross-build: $binary is not a Mach-O 64-bit arm64 executable" >&2
    exit 1
  fi
done
