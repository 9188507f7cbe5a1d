#!/usr/bin/env bash
# Checks that a shipped Linux binary is hardened, in two parts:
#
# 1. hardening-check (devscripts) on the binary itself: PIE, stack
#    protector, RELRO, immediate binding, fortified calls, stack-clash probes.
#    Two of its tests cannot see what is there and are replaced by the exact
#    ones of part 2:
#    - control-flow protection: it looks for the IBT/SHSTK note on the
#      executable, which the linker writes only when every object linked in
#      carries it, and Debian 12's C start files (crt1.o, crti.o) and libc.a
#      carry none; every object of this project does;
#    - in a static executable it looks for the stack protector and the
#      fortified calls among the symbols imported from shared libraries,
#      and a static executable imports none.
#    Fortified calls of the dynamic build are also taken from part 2: where
#    the compiler proves a copy in bounds, or cannot know the buffer's size
#    (the read buffers come from a pool), it calls the plain function, and
#    hardening-check, seeing only plain calls, calls that unprotected.
# 2. The build's own objects, from its compile_commands.json and object
#    files: each translation unit of the service was compiled with the
#    protections, and each object carries the control-flow note of its
#    architecture.
#
#   scripts/check-hardening.sh BUILD_DIR [BINARY...]
# BINARY defaults to BUILD_DIR/vantrel; it may be a copy (from a package).
set -euo pipefail
build=${1:?usage: check-hardening.sh BUILD_DIR [BINARY...]}
shift
if (($# > 1)); then
  for binary; do "$0" "$build" "$binary"; done
  exit 0
fi
binary=${1:-$build/vantrel}
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
fail() { echo "check-hardening: $binary: $*" >&2; exit 1; }

command -v hardening-check >/dev/null || fail "no hardening-check here (Debian: devscripts)"
[[ -f $build/compile_commands.json ]] || fail "no $build/compile_commands.json"

kind=$(file -b "$binary")
skip=(--nocfprotection)
case $kind in
  *static-pie*) skip+=(--nostackprotector --nofortify) ;;
  *"statically linked"*) fail "a static executable that is not position-independent: $kind" ;;
  *) skip+=(--nofortify) ;;
esac
case $kind in
  *x86-64*) note='x86 feature: IBT, SHSTK' cf=-fcf-protection=full ;;
  *aarch64*) note='AArch64 feature: BTI, PAC' cf=-mbranch-protection=standard ;;
  *) fail "unexpected architecture: $kind" ;;
esac
# hardening-check disassembles with the objdump it finds first: for
# another architecture that is the cross toolchain's.
if [[ $kind == *aarch64* && $(uname -m) != aarch64 ]] && command -v aarch64-linux-gnu-objdump >/dev/null; then
  tools=$(mktemp -d)
  trap 'rm -rf "$tools"' EXIT
  ln -s "$(command -v aarch64-linux-gnu-objdump)" "$tools/objdump"
  PATH=$tools:$PATH
fi
hardening-check "${skip[@]}" "$binary" || fail "hardening-check failed"

# The service's own translation units: everything but tests and benchmarks.
commands=$(python3 - "$build/compile_commands.json" "$root" <<'PY'
import json, sys, os
root = os.path.realpath(sys.argv[2])
for entry in json.load(open(sys.argv[1])):
    source = os.path.relpath(os.path.realpath(entry["file"]), root)
    if source.split(os.sep)[0] in ("server", "router", "logging", "cmd"):
        command = entry.get("command") or " ".join(entry["arguments"])
        print(source + "\t" + command)
PY
)
[[ -n $commands ]] || fail "no translation unit of the service in $build/compile_commands.json"
units=0
while IFS=$'\t' read -r source command; do
  units=$((units + 1))
  for flag in -fstack-protector-strong -fstack-clash-protection "$cf" -D_FORTIFY_SOURCE=3; do
    [[ " $command " == *" $flag "* ]] || fail "$source was compiled without $flag"
  done
done <<<"$commands"
objects=0 protector=0
while IFS= read -r -d '' object; do
  objects=$((objects + 1))
  readelf -n "$object" | grep -q "$note" || fail "$object carries no '$note' note"
  nm -u "$object" | grep -qw __stack_chk_fail && protector=$((protector + 1))
done < <(find "$build/CMakeFiles" -path '*/vantrel*.dir/*' -name '*.o' -print0)
((objects > 0)) || fail "no object files of the service under $build/CMakeFiles"
((protector > 0)) || fail "no object calls the stack protector's __stack_chk_fail"
echo "check-hardening: $binary: hardening-check passed; $units translation units with every protection, $objects objects with '$note', $protector with stack-protected functions"
