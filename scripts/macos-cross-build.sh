#!/usr/bin/env bash
# Cross-builds vantrel for macOS on 64-bit Arm and checks that the result is
# such an executable. Nothing is run: this proves that the macOS code paths
# (kqueue, the host differences in server/process/platform.cpp) compile and link.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

VANTREL_ZIG="$(scripts/install-zig.sh)"
export VANTREL_ZIG

if ! command -v file >/dev/null; then
  echo "macos-cross-build: installing file" >&2
  apt-get update -qq >&2 && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq file >&2
fi

cmake --preset macos-cross -DVANTREL_ZIG="$VANTREL_ZIG"
cmake --build --preset macos-cross --target vantrel -j "$(nproc)"

binary="build/macos-cross/vantrel"
kind="$(file -b "$binary")"
echo "macos-cross-build: $binary: $kind"
if [[ "$kind" != "Mach-O 64-bit arm64 executable"* ]]; then
  echo "macos-cross-build: $binary is not a Mach-O 64-bit arm64 executable" >&2
  exit 1
fi
