#!/bin/sh
# systemd's own check of the unit: syntax, known keys and values, and that the
# binary it starts exists. The copy checked runs the freshly built binary.
# Usage: verify_systemd_unit.sh UNIT BINARY WORK_DIR
set -u
unit=$1 binary=$2 work=$3

if ! command -v systemd-analyze >/dev/null 2>&1; then
  echo "SKIP: systemd-analyze is not installed on this host"
  exit 77
fi

rm -rf "$work" && mkdir -p "$work" || exit 1
copy="$work/vantrel.service"
sed "s|^ExecStart=/usr/bin/vantrel\$|ExecStart=$binary|" "$unit" >"$copy" || exit 1
if ! grep -qx "ExecStart=$binary" "$copy"; then
  echo "FAIL: $unit no longer starts /usr/bin/vantrel"
  exit 1
fi

# The manual page is not installed here, so its Documentation= link is not
# looked up. Output about other units of the host is not this unit's fault.
output=$(systemd-analyze verify --man=no "$copy" 2>&1)
status=$?
[ -n "$output" ] && echo "$output"
if [ "$status" -ne 0 ]; then
  echo "FAIL: systemd-analyze verify exited with $status"
  exit 1
fi
if echo "$output" | grep -q 'vantrel\.service'; then
  echo "FAIL: systemd-analyze verify complained about the unit"
  exit 1
fi
echo "ok: $unit"
