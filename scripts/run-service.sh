#!/usr/bin/env bash
# Installs what is needed, builds the programs and runs TavrelService in a console,
# with its data (database, spool folder, settings) below ./data. Ctrl+C stops it.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

build=${TAVREL_BUILD:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVREL_TESTS=OFF -DTAVREL_BENCH=OFF
cmake --build "$build" -j "$(nproc)"

mkdir -p data
export ProgramData="$PWD/data"
# A console run prints through the task program built beside it: without it no job would print. The
# set-up only records it; nothing starts until the run below.
if [ $# -eq 0 ]; then
  "$build/service/TavrelService" --setup "$PWD/$build/desktop/Tavrel" "$PWD"
  echo "TavrelService runs in this console: Ctrl+C stops it; its data is in $PWD/data/Marnwick/Tavrel," \
    "its log is what follows (and syslog, ident \"Tavrel Service\")." >&2
fi
exec "$build/service/TavrelService" "$@"
