#!/usr/bin/env bash
# Runs every libFuzzer target of a fuzz build for a bounded time, starting
# from the committed seed corpus (copied, so the repository stays clean).
# Usage: scripts/run-fuzzers.sh BUILD_DIR SECONDS_PER_TARGET
set -euo pipefail
build=${1:-build/fuzz}
seconds=${2:-45}
root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
shopt -s nullglob
targets=("$build"/tests/fuzz/*_fuzz)
if ((${#targets[@]} == 0)); then
  echo "no fuzz targets found under $build/tests/fuzz" >&2
  exit 1
fi
for target in "${targets[@]}"; do
  name=$(basename "$target" _fuzz)
  corpus="$work/$name"
  mkdir -p "$corpus"
  [ -d "$root/tests/fuzz/corpus/$name" ] && cp -r "$root/tests/fuzz/corpus/$name/." "$corpus/"
  dict=()
  [ -f "$root/tests/fuzz/http.dict" ] && dict=(-dict="$root/tests/fuzz/http.dict")
  echo "fuzzing $name for ${seconds}s"
  "$target" "${dict[@]}" -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$work/$name-" \
    "$corpus" 2>"$work/$name.log" || { tail -50 "$work/$name.log"; echo "fuzz target $name failed" >&2; exit 1; }
  grep -E 'stat::number_of_executed_units|stat::peak_rss_mb' "$work/$name.log" | sed "s/^/  $name: /"
done
