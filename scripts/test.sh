#!/usr/bin/env bash
# Installs what is needed, builds everything with AddressSanitizer and UndefinedBehaviorSanitizer
# (a compiler warning fails the build), runs the fuzz targets briefly, and runs every test. Any
# sanitizer finding fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh tests

build=${TAVREL_TEST_BUILD:-build-test}
jobs=${TAVREL_JOBS:-$(nproc)}
# The benchmarks are only compiled here (they run from a Release build); the toolkit's and the test
# framework's headers are precompiled once per target, and each test program compiles its sources eight
# to a unit.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTAVREL_SANITIZE=ON -DTAVREL_BENCH_LINK=OFF \
  -DTAVREL_PCH=ON -DTAVREL_UNITY=8 -DTAVREL_WERROR=ON -DTAVREL_LLD=ON
cmake --build "$build" -j "$jobs"
# Eight sources to a unit let one use what a neighbour included: each test source is compiled once more
# on its own, syntax only, and one that needs a neighbour fails the run here.
python3 scripts/compile-alone.py "$build" "$jobs"

# Every reader of outside input under libFuzzer for a short while, so that a regression shows; one
# target per core at a time.
TAVREL_WERROR=ON TAVREL_FUZZ_PARALLEL=${TAVREL_FUZZ_PARALLEL:-$jobs} bash scripts/fuzz.sh "${TAVREL_FUZZ_SECONDS:-10}"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
ctest --test-dir "$build" --output-on-failure -j "$jobs" --no-tests=error
