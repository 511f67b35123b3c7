#!/usr/bin/env bash
# Installs what the service needs, builds it and its print task, and runs TavrelService in this console
# with its data (database, spool folder, settings) below ./data. Ctrl+C stops it. The settings window
# (build/desktop/Tavrel without arguments) is built meanwhile, beside the running service.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh service

build=${TAVREL_BUILD:-build}
# A built tree is configured once; the build itself configures again when a CMake file changed.
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVREL_TESTS=OFF -DTAVREL_BENCH=OFF
fi
cmake --build "$build" -j "$(nproc)" --target TavrelService Tavrel

mkdir -p data
export ProgramData="$PWD/data"
# A console run prints through the task program built beside it: without it no job would print. The
# set-up only records it; nothing starts until the run below.
if [ $# -eq 0 ]; then
  "$build/service/TavrelService" --setup "$PWD/$build/desktop/Tavrel" "$PWD"
  # The window's build runs apart from the service (its own session, so Ctrl+C here does not end it, and
  # not the service's child) and says one line when it is done; its output goes to a file.
  log="$build/settings-build.log"
  (setsid bash -c 'if cmake --build "$1" -j "$(nproc)" --target TavrelSettings >"$2" 2>&1; then
      echo "the settings window is built: $1/desktop/Tavrel opens it" >&2
    else
      echo "the settings window did not build: see $2" >&2
    fi' settings-build "$build" "$log" </dev/null &)
  echo "TavrelService runs in this console: Ctrl+C stops it; its data is in $PWD/data/Marnwick/Tavrel," \
    "its log is what follows (and syslog, ident \"Tavrel Service\")." >&2
fi
exec "$build/service/TavrelService" "$@"
