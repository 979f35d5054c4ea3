#!/usr/bin/env bash
# The test command: builds with warnings as errors and runs the whole suite,
# once normally and once under AddressSanitizer + UndefinedBehaviorSanitizer;
# builds the product for Windows (scripts/windows-build.sh); then builds the
# fuzz targets with clang and runs each briefly.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$jobs"
(cd build && ctest --output-on-failure -j"$jobs")

# The product built for Windows, our Windows headers checked against the
# cross toolchain's, and the tools run under Wine against the Linux build.
bash scripts/windows-build.sh

cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DTESSORA_SANITIZE=ON -DTESSORA_BENCH=OFF >/dev/null
cmake --build build-asan -j"$jobs"
(cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --output-on-failure -j"$jobs")

CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTESSORA_FUZZ=ON \
  -DTESSORA_TESTS=OFF -DTESSORA_BENCH=OFF >/dev/null
cmake --build build-fuzz -j"$jobs" --target fuzz_targets
bash scripts/fuzz-smoke.sh build-fuzz "${FUZZ_SECONDS:-10}"
