#!/usr/bin/env bash
# Runs every fuzz target in a build folder for a few seconds each, starting
# from its seeds in fuzz/corpus/<target> when there are any. Any sanitizer
# report, undefined behaviour included, or an input that runs for more than
# 20 s (a hang) stops the run and fails.
set -euo pipefail
dir=$1; secs=${2:-10}
seeds="$(cd "$(dirname "$0")/.." && pwd)/fuzz/corpus"
export ASAN_OPTIONS="halt_on_error=1:abort_on_error=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
shopt -s nullglob
# One target per processor at a time: each still gets a whole processor for
# its seconds, and the smoke takes a fraction of the time.
slots=$(nproc)
failed=()
running=0
for t in "$dir"/fuzz/fuzz_*; do
  [ -x "$t" ] || continue
  name=$(basename "$t")
  # New inputs go to a scratch folder; the seeds in the repository stay as they are.
  work="$dir/$name.corpus"
  mkdir -p "$work"
  corpora=("$work")
  [ -d "$seeds/$name" ] && corpora+=("$seeds/$name")
  rm -f "$dir/$name.failed"
  if [ "$running" -ge "$slots" ]; then
    wait -n || true
    running=$((running - 1))
  fi
  echo "fuzzing $name for ${secs}s"
  ( "$t" -max_total_time="$secs" -timeout=20 -print_final_stats=0 "${corpora[@]}" >/dev/null 2>"$dir/$name.log" \
      || touch "$dir/$name.failed" ) &
  running=$((running + 1))
done
wait
for t in "$dir"/fuzz/fuzz_*; do
  name=$(basename "$t")
  if [ -e "$dir/$name.failed" ]; then
    echo "$name failed:"
    tail -50 "$dir/$name.log"
    failed+=("$name")
  fi
done
[ ${#failed[@]} -eq 0 ]
