#!/bin/sh
# Installs the build into a fresh private prefix and checks that the operator's
# files are where an operator looks for them, naming the installed binary.
# Usage: check_install_tree.sh CMAKE BUILD_DIR CONFIG PREFIX EXPECT_UNIT(yes|no)
set -u
cmake=$1 build=$2 config=$3 prefix=$4 expect_unit=$5

rm -rf "$prefix"
if ! "$cmake" --install "$build" --config "$config" --prefix "$prefix" >"$prefix.log" 2>&1; then
  cat "$prefix.log"
  echo "FAIL: cmake --install failed"
  exit 1
fi

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

binary="$prefix/bin/vantrel"
probe="$prefix/bin/vantrel-probe"
unit="$prefix/lib/systemd/system/vantrel.service"
plist="$prefix/share/vantrel/launchd/org.vantrel.vantrel.plist"
man="$prefix/share/man/man8/vantrel.8"
probe_man="$prefix/share/man/man1/vantrel-probe.1"

[ -x "$binary" ] || fail "no executable $binary"
[ -x "$probe" ] || fail "no executable $probe"
[ -f "$man" ] || fail "no manual page $man"
[ -f "$probe_man" ] || fail "no manual page $probe_man"
[ -f "$prefix/share/doc/vantrel/README.md" ] || fail "no README under share/doc/vantrel"
[ -f "$plist" ] || fail "no property list $plist"
if [ -f "$plist" ] && ! grep -q "<string>$binary</string>" "$plist"; then
  fail "the property list does not run $binary"
fi
if [ "$expect_unit" = yes ]; then
  if [ ! -f "$unit" ]; then
    fail "no systemd unit $unit"
  elif [ "$(grep -c '^ExecStart=' "$unit")" -ne 1 ] || ! grep -qx "ExecStart=$binary" "$unit"; then
    fail "the unit's one ExecStart is not $binary"
  fi
fi

if [ "$failures" -ne 0 ]; then
  echo "installed tree:"
  find "$prefix" -print | sort
  exit 1
fi
echo "ok: installed tree under $prefix"
