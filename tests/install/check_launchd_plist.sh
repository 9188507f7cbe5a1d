#!/bin/sh
# The launchd property list must parse, and must keep the keys without which
# the daemon would not start at boot, would not be restarted, or would lose
# the fatal line.
# Usage: check_launchd_plist.sh PLIST
set -u
plist=$1

if command -v plutil >/dev/null 2>&1 && ! plutil -lint "$plist"; then
  echo "FAIL: plutil -lint"
  exit 1
fi

if command -v python3 >/dev/null 2>&1; then
  exec python3 - "$plist" <<'PY'
import os, plistlib, sys

path = sys.argv[1]
with open(path, "rb") as f:
    job = plistlib.load(f)

problems = []
label = os.path.basename(path)[: -len(".plist")]
if job.get("Label") != label:
    problems.append(f"Label is {job.get('Label')!r}, the file name says {label!r}")
args = job.get("ProgramArguments")
if not (isinstance(args, list) and args and str(args[0]).endswith("/vantrel")):
    problems.append(f"ProgramArguments does not start the vantrel binary: {args!r}")
for key in ("RunAtLoad", "KeepAlive"):
    if job.get(key) is not True:
        problems.append(f"{key} is not true")
log = job.get("StandardErrorPath")
if not (isinstance(log, str) and log.startswith("/")):
    problems.append(f"StandardErrorPath is not an absolute path: {log!r}")

for problem in problems:
    print("FAIL:", problem)
if problems:
    sys.exit(1)
print("ok:", path)
PY
fi

if command -v xmllint >/dev/null 2>&1; then
  xmllint --noout "$plist" || { echo "FAIL: not well-formed XML"; exit 1; }
  echo "ok: well-formed (python3 is missing, so its keys were not checked)"
  exit 0
fi
echo "SKIP: neither python3 nor xmllint is installed on this host"
exit 77
