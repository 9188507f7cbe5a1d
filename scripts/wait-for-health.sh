#!/bin/sh
# Waits until GET /health on port 8080 answers 200 on 127.0.0.1 and on ::1,
# or, with --gone, until nothing answers on port 8080 any more. Fails after
# SECONDS (default 30). For the checks of an installed service.
#   wait-for-health.sh [--gone] [SECONDS]
set -u
gone=no
if [ "${1:-}" = --gone ]; then
  gone=yes
  shift
fi
seconds=${1:-30}
tries=$((seconds * 5))
answers() { curl -fsS --max-time 5 -o /dev/null "http://$1:8080/health" 2>/dev/null; }
while [ "$tries" -gt 0 ]; do
  if [ "$gone" = yes ]; then
    if ! curl -sS --max-time 5 -o /dev/null http://127.0.0.1:8080/ 2>/dev/null; then
      echo "port 8080: nothing answers"
      exit 0
    fi
  elif answers 127.0.0.1 && answers '[::1]'; then
    echo "GET /health: 200 on 127.0.0.1 and ::1"
    exit 0
  fi
  tries=$((tries - 1))
  sleep 0.2
done
if [ "$gone" = yes ]; then
  echo "port 8080 still answers after ${seconds} s" >&2
else
  echo "no 200 reply to GET /health on both 127.0.0.1 and ::1 within ${seconds} s" >&2
fi
exit 1
