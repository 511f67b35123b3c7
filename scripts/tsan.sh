#!/usr/bin/env bash
# Builds the test programs of the folders whose code starts threads with ThreadSanitizer (build-tsan/)
# and runs their tests; a data race or other finding fails the test it shows in. Not part of the CI
# run: the build and the run under the race detector are slow. Further ctest arguments (such as
# -R PATTERN) narrow the run.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${TAVREL_TSAN_BUILD:-build-tsan}
jobs=${TAVREL_JOBS:-$(nproc)}
folders=(winapi rivlet airprint service)
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTAVREL_TSAN=ON -DTAVREL_BENCH=OFF >/dev/null
cmake --build "$build" -j "$jobs" --target "${folders[@]/#/tests_}"

# Races inside the system's libraries are left to their suppressions file, which says why for each.
export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}:suppressions=$PWD/scripts/tsan-suppressions.txt"
# Tests that cannot run under the race detector, each with why.
left_out=(
  # About 1,100 refused logins through PAM, slowed by the detector, outlast the 10 s its client waits
  # for an answer.
  ServiceApiLogin.AFloodOfFreshNamesLeavesAnAccountsFailuresCounted
)
echo "tsan.sh: left out under the race detector (the script says why): ${left_out[*]}"
label="^($(IFS='|'; echo "${folders[*]}"))\$"
excluded="^($(IFS='|'; echo "${left_out[*]//./\\.}"))\$"
ctest --test-dir "$build" --output-on-failure -j "$jobs" -L "$label" -E "$excluded" "$@"
