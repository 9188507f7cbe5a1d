#!/usr/bin/env bash
# Runs the stress suite of the default build on two CPUs and records the
# figures it prints (its "stress:" lines) in bench/results/stress.txt, from
# which scripts/figures.py writes them into docs/reliability.md.
#   scripts/record-stress.sh [CPUS]      (default: 0,1)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
cpus=${1:-0,1}
out=bench/results/stress.txt
log=$(mktemp)
trap 'rm -f "$log"' EXIT
started=$(date +%s)
taskset -c "$cpus" ctest --preset default -L stress -V >"$log" 2>&1 || { tail -n 40 "$log" >&2; exit 1; }
{
  echo "# $(date -u '+%Y-%m-%d %H:%M UTC'), commit $(git rev-parse --short HEAD), RelWithDebInfo build, CPUs $cpus of $(nproc) ($(awk -F': ' '/^model name/ {print $2; exit}' /proc/cpuinfo)); the suite took $(($(date +%s) - started)) s"
  sed -n 's/^[0-9]*: \(stress: .*\)$/\1/p' "$log"
} >"$out"
echo "record-stress: $(($(wc -l <"$out") - 1)) figures in $out"
