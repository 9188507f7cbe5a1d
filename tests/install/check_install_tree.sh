#!/bin/sh
# Installs the build into a fresh private prefix and checks that the operator's
# files are where an operator looks for them, naming the installed binary,
# and that every relative link in the installed documents leads to a file
# installed beside them.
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
# Compressed on Linux, as Debian has them; as written on macOS.
gz=.gz
[ "$expect_unit" = no ] && gz=
man="$prefix/share/man/man8/vantrel.8$gz"
probe_man="$prefix/share/man/man1/vantrel-probe.1$gz"
doc="$prefix/share/doc/vantrel"

[ -x "$binary" ] || fail "no executable $binary"
[ -x "$probe" ] || fail "no executable $probe"
[ -f "$man" ] || fail "no manual page $man"
[ -f "$probe_man" ] || fail "no manual page $probe_man"
if [ -n "$gz" ]; then
  for page in "$man" "$probe_man"; do
    [ -f "$page" ] && ! gzip -t "$page" && fail "$page is not gzip data"
  done
fi
for file in README.md LICENSE copyright changelog.gz; do
  [ -f "$doc/$file" ] || fail "no $file under share/doc/vantrel"
done
grep -q '^License: Apache-2.0$' "$doc/copyright" || fail "the copyright file names no SPDX licence"
for page in $(find "$doc" -name '*.md'); do
  # [text](target) with a relative target; an anchor after # is not checked.
  for target in $(grep -o '](\([^)#:]*\)[)#]' "$page" | sed 's/^](//; s/[)#]$//' | sort -u); do
    [ -z "$target" ] && continue
    [ -e "$(dirname "$page")/$target" ] || fail "${page#"$doc"/} links to $target, which is not installed"
  done
done
if [ "$expect_unit" = no ]; then
  [ -f "$plist" ] || fail "no property list $plist"
  if [ -f "$plist" ] && ! grep -q "<string>$binary</string>" "$plist"; then
    fail "the property list does not run $binary"
  fi
else
  [ -e "$plist" ] && fail "a launchd property list on a host without launchd: $plist"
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
