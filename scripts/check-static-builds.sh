#!/usr/bin/env bash
# The static binaries that ship, checked: x86-64 against its process and
# install tests (the real binary, an empty root directory, the .tar.gz);
# aarch64, cross-built, against its unit, wire and install tests and a GET
# /health to the binary itself, all under qemu-user; and the container image
# of each. Only what these need is built.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

cmake --preset static >/dev/null
cmake --build --preset static -j"$jobs" --target vantrel vantrel-probe process_tests
ctest --preset static -L 'process|install'

cmake --preset static-aarch64 >/dev/null
cmake --build --preset static-aarch64 -j"$jobs" --target vantrel vantrel-probe unit_tests wire_tests alloc_tests
ctest --preset static-aarch64

scripts/check-image.sh build/static/vantrel
scripts/check-image.sh build/static-aarch64/vantrel arm64
