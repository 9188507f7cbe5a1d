#!/bin/sh
# Runs the binary (through an emulator, when one is named after it) in a
# private network namespace with only loopback up, and passes once
# GET /health answers 200 on 127.0.0.1 and on ::1 with nothing written to
# standard error, and the health-check command PROBE (through the same
# emulator) passes against it. Exits 77 (skipped) when no network namespace
# can be made.
#   answers_health.sh BINARY PROBE [EMULATOR [ARGS...]]
set -u
if [ "${1:-}" != --inside ]; then
  [ $# -ge 2 ] || { echo "usage: $0 BINARY PROBE [EMULATOR...]" >&2; exit 2; }
  command -v curl >/dev/null || { echo "skipped: no curl" >&2; exit 77; }
  if [ "$(id -u)" -eq 0 ]; then how=-n; else how=-rn; fi
  if ! unshare "$how" true 2>/dev/null; then
    echo "skipped: no private network namespace (unshare $how)" >&2
    exit 77
  fi
  exec unshare "$how" sh "$0" --inside "$@"
fi
shift
binary=$1 probe=$2
shift 2
if command -v ip >/dev/null; then ip link set lo up; else echo "skipped: no ip command" >&2; exit 77; fi
log=$(mktemp)
"$@" "$binary" 2>"$log" &
pid=$!
status=1
tries=0
# Generous: the machine is shared, and under emulation start-up is slower.
while [ $tries -lt 300 ]; do
  if curl -fsS --max-time 5 -o /dev/null http://127.0.0.1:8080/health 2>/dev/null; then
    status=0
    break
  fi
  kill -0 "$pid" 2>/dev/null || break
  tries=$((tries + 1))
  sleep 0.1
done
if [ $status -eq 0 ]; then
  curl -fsS --max-time 5 -o /dev/null 'http://[::1]:8080/health' || { echo "no 200 on ::1" >&2; status=1; }
  "$@" "$probe" || { echo "$probe did not pass" >&2; status=1; }
else
  echo "no 200 reply to GET /health on 127.0.0.1 within 30 s" >&2
fi
kill -KILL "$pid" 2>/dev/null
wait "$pid" 2>/dev/null
if [ -s "$log" ]; then
  echo "standard error was not empty:" >&2
  cat "$log" >&2
  status=1
fi
rm -f "$log"
[ $status -eq 0 ] && echo "GET /health: 200 on 127.0.0.1 and ::1, and $probe passed ($binary${1:+ under $*})"
exit $status
