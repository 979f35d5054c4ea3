#!/usr/bin/env bash
# The test command: builds with warnings as errors and runs the whole suite,
# once normally (gcc) and once under AddressSanitizer +
# UndefinedBehaviorSanitizer (clang, a build that also holds the fuzz
# targets, each then run briefly); builds the product for Windows
# (scripts/windows-build.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
# Most tests wait on the network, on processes and on clocks: run more at
# once than there are processors (tests that play in real time run alone,
# tests/realtime_tests.cmake).
test_jobs=$((jobs * 2))
gen=()
if command -v ninja >/dev/null; then gen=(-G Ninja); fi
# lld links the many test programs faster than ld.bfd.
lld=()
if command -v ld.lld >/dev/null; then
  lld=(-DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=lld -DCMAKE_SHARED_LINKER_FLAGS=-fuse-ld=lld
    -DCMAKE_MODULE_LINKER_FLAGS=-fuse-ld=lld)
fi

# Optimised as released; no debug information, which nothing here reads. The
# test programs' own files are compiled -O1: it saves a third of their compile
# time, and the code under test is in the libraries.
cmake -S . -B build "${gen[@]}" "${lld[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -DNDEBUG" \
  -DTESSORA_TEST_COMPILE_OPTIONS=-O1 >/dev/null
cmake --build build -j"$jobs"
(cd build && ctest --output-on-failure -j"$test_jobs")

# The product built for Windows, our Windows headers checked against the
# cross toolchain's, and the tools run under Wine against the Linux build.
# It runs beside the sanitizer build below, which has the processors to
# itself otherwise: much of it waits on one thread (the header tables'
# generator, the links, Wine), and no test runs meanwhile.
windows_log=$(mktemp)
bash scripts/windows-build.sh >"$windows_log" 2>&1 &
windows_pid=$!

# One clang build with AddressSanitizer + UndefinedBehaviorSanitizer runs the
# whole suite again and also builds the fuzz targets (every library they link
# carries libFuzzer's coverage); line tables are all a report needs to name
# files and lines.
CC=clang CXX=clang++ cmake -S . -B build-asan "${gen[@]}" "${lld[@]}" -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_CXX_FLAGS_DEBUG="-O0 -gline-tables-only" -DCMAKE_C_FLAGS_DEBUG="-O0 -gline-tables-only" \
  -DTESSORA_SANITIZE=ON -DTESSORA_FUZZ=ON -DTESSORA_BENCH=OFF >/dev/null
cmake --build build-asan -j"$jobs"
windows_status=0
wait "$windows_pid" || windows_status=$?
cat "$windows_log"
rm -f "$windows_log"
[ "$windows_status" -eq 0 ] || exit "$windows_status"
(cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --output-on-failure -j"$test_jobs")
bash scripts/fuzz-smoke.sh build-asan "${FUZZ_SECONDS:-10}"
