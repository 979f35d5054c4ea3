#!/usr/bin/env bash
# Runs every fuzz target in a build folder for a few seconds each.
set -euo pipefail
dir=$1; secs=${2:-10}
shopt -s nullglob
for t in "$dir"/fuzz/fuzz_*; do
  [ -x "$t" ] || continue
  echo "fuzzing $(basename "$t") for ${secs}s"
  "$t" -max_total_time="$secs" -print_final_stats=0 >/dev/null 2>"$dir/$(basename "$t").log" || { tail -50 "$dir/$(basename "$t").log"; exit 1; }
done
