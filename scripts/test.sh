#!/usr/bin/env bash
# The test command: builds with warnings as errors and runs the whole suite,
# once normally and once under AddressSanitizer + UndefinedBehaviorSanitizer;
# builds the product for Windows (scripts/windows-build.sh); then builds the
# fuzz targets with clang and runs each briefly.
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

# Optimised as released; no debug information, which nothing here reads.
cmake -S . -B build "${gen[@]}" "${lld[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -DNDEBUG" >/dev/null
cmake --build build -j"$jobs"
(cd build && ctest --output-on-failure -j"$test_jobs")

# The product built for Windows, our Windows headers checked against the
# cross toolchain's, and the tools run under Wine against the Linux build.
bash scripts/windows-build.sh

# Line tables are all a sanitizer's report needs to name files and lines.
cmake -S . -B build-asan "${gen[@]}" "${lld[@]}" -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O0 -g1" \
  -DCMAKE_C_FLAGS_DEBUG="-O0 -g1" -DTESSORA_SANITIZE=ON -DTESSORA_BENCH=OFF >/dev/null
cmake --build build-asan -j"$jobs"
(cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --output-on-failure -j"$test_jobs")

CC=clang CXX=clang++ cmake -S . -B build-fuzz "${gen[@]}" "${lld[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -gline-tables-only -DNDEBUG" \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -gline-tables-only -DNDEBUG" -DTESSORA_FUZZ=ON \
  -DTESSORA_TESTS=OFF -DTESSORA_BENCH=OFF >/dev/null
cmake --build build-fuzz -j"$jobs" --target fuzz_targets
bash scripts/fuzz-smoke.sh build-fuzz "${FUZZ_SECONDS:-10}"
