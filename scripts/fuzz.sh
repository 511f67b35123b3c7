#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (build-fuzz/) and runs each on its seed corpus for the given
# number of seconds (default 60), or until RUNS executions when a second argument is given. Prints
# executions, coverage and findings per target; a finding keeps its input below build-fuzz/findings/
# and fails the run. The seeds in tests/fuzz/corpus/ are not changed: new inputs go to a scratch corpus
# (kept in $TAVREL_FUZZ_KEEP when set). TAVREL_FUZZ_PARALLEL runs that many targets at once;
# TAVREL_WERROR=ON makes a compiler warning fail the build.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
runs=${2:--1}
build=${TAVREL_FUZZ_BUILD:-build-fuzz}
jobs=${TAVREL_JOBS:-$(nproc)}
parallel=${TAVREL_FUZZ_PARALLEL:-1}
# The build's output is shown only when it fails, and then whole.
mkdir -p "$build"
if ! { CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTAVREL_FUZZ=ON \
  -DTAVREL_LLD=ON -DTAVREL_WERROR="${TAVREL_WERROR:-OFF}" &&
  cmake --build "$build" -j "$jobs" --target fuzz_targets; } >"$build/build.log" 2>&1; then
  cat "$build/build.log"
  echo "the fuzz build failed" >&2
  exit 1
fi

scratch=${TAVREL_FUZZ_KEEP:-}
if [ -z "$scratch" ]; then
  scratch=$(mktemp -d)
  trap 'rm -rf "$scratch"' EXIT
fi
mkdir -p "$build/findings" "$scratch"

run_target() {
  local program=$1 name
  name=$(basename "$program" _fuzz)
  mkdir -p "$scratch/$name"
  if ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 "$program" -max_total_time="$seconds" -runs="$runs" \
      -timeout=30 -rss_limit_mb=4096 -print_final_stats=1 -artifact_prefix="$build/findings/$name-" \
      "$scratch/$name" "tests/fuzz/corpus/$name" >"$scratch/$name.log" 2>&1; then
    echo clean >"$scratch/$name.status"
  else
    echo FINDING >"$scratch/$name.status"
  fi
}
export -f run_target
export scratch seconds runs build
ls "$build"/tests/fuzz/*_fuzz | xargs -P "$parallel" -I{} bash -c 'run_target {}'

clean=0
found=0
for program in "$build"/tests/fuzz/*_fuzz; do
  name=$(basename "$program" _fuzz)
  log="$scratch/$name.log"
  status=$(cat "$scratch/$name.status")
  executions=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || echo 0)
  coverage=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | grep -o '[0-9]*' || echo 0)
  features=$(grep -o 'ft: [0-9]*' "$log" | tail -1 | grep -o '[0-9]*' || echo 0)
  printf '%-12s %-8s executions %-10s coverage %-6s features %s\n' "$name" "$status" "${executions:-0}" \
    "${coverage:-0}" "${features:-0}"
  if [ "$status" = FINDING ]; then
    found=$((found + 1))
    grep -E 'ERROR|SUMMARY|#[0-9]+ 0x.* in ' "$log" | head -n 30 || true
  else
    clean=$((clean + 1))
  fi
done
echo "fuzz targets: $clean clean, $found with findings (inputs in $build/findings)"
[ "$found" -eq 0 ]
