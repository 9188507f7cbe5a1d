#!/bin/sh
# Makes the .tar.gz of a static build with CPack into a scratch folder and
# checks what an operator unpacking it into /usr/local gets: one top folder,
# the static binaries (the service and its health-check command) for the
# build's architecture, stripped, and the unit naming /usr/local/bin/vantrel,
# beside the manual pages, the licence and the documents; nothing of macOS.
# Usage: check_archive.sh CPACK BUILD_DIR SCRATCH ARCH FILE_WORD
#   ARCH: x86_64 or aarch64 (in the name); FILE_WORD: what file(1) calls it
set -u
cpack=$1 build=$2 scratch=$3 arch=$4 word=$5

rm -rf "$scratch"
mkdir -p "$scratch"
if ! "$cpack" -G TGZ --config "$build/CPackConfig.cmake" -B "$scratch" >"$scratch/cpack.log" 2>&1; then
  cat "$scratch/cpack.log"
  echo "FAIL: cpack -G TGZ failed"
  exit 1
fi
top="vantrel-$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$build/CPackConfig.cmake")-linux-$arch"
archive="$scratch/$top.tar.gz"
[ -f "$archive" ] || { ls "$scratch"; echo "FAIL: no $top.tar.gz"; exit 1; }

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

tar -tzf "$archive" | sort >"$scratch/list"
if grep -v "^$top/" "$scratch/list" | grep -q .; then fail "entries outside $top/"; fi
for entry in bin/vantrel bin/vantrel-probe lib/systemd/system/vantrel.service \
    share/man/man8/vantrel.8.gz share/man/man1/vantrel-probe.1.gz \
    share/doc/vantrel/README.md share/doc/vantrel/LICENSE share/doc/vantrel/copyright; do
  grep -qx "$top/$entry" "$scratch/list" || fail "no $entry"
done
if grep -q 'launchd\|\.plist$' "$scratch/list"; then fail "macOS files in a Linux archive"; fi

mkdir -p "$scratch/unpacked"
tar -xzf "$archive" -C "$scratch/unpacked" --strip-components=1
tree="$scratch/unpacked"
for binary in bin/vantrel bin/vantrel-probe; do
  if command -v file >/dev/null; then
    kind=$(file -b "$tree/$binary")
    case $kind in *"$word"*) ;; *) fail "$binary is not for $word: $kind" ;; esac
    case $kind in *"statically linked"*|*"static-pie linked"*) ;; *) fail "$binary is not statically linked: $kind" ;; esac
    case $kind in *", stripped"*) ;; *) fail "$binary is not stripped: $kind" ;; esac
  fi
  [ -x "$tree/$binary" ] || fail "$binary is not executable"
done
command -v file >/dev/null || echo "note: no file(1) here: architecture and linking not checked"
[ "$(grep -c '^ExecStart=' "$tree/lib/systemd/system/vantrel.service")" -eq 1 ] &&
  grep -qx 'ExecStart=/usr/local/bin/vantrel' "$tree/lib/systemd/system/vantrel.service" ||
  fail "the unit's one ExecStart is not /usr/local/bin/vantrel"

if [ "$failures" -ne 0 ]; then
  cat "$scratch/list"
  exit 1
fi
echo "ok: $top.tar.gz ($(wc -c <"$archive") bytes; binary $(wc -c <"$tree/bin/vantrel") bytes, probe $(wc -c <"$tree/bin/vantrel-probe") bytes)"
