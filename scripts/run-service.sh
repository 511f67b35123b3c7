#!/usr/bin/env bash
# Installs what the service needs, builds it and its print task, and runs TavrelService in this console
# with its data (database, spool folder, settings) below ./data. Ctrl+C stops it. The settings window
# (build/desktop/Tavrel without arguments) is built meanwhile, beside the running service, and its build
# ends with the service.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh service

build=${TAVREL_BUILD:-build}
# A built tree is configured once; the build itself configures again when a CMake file changed.
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVREL_TESTS=OFF -DTAVREL_BENCH=OFF
fi
cmake --build "$build" -j "$(nproc)" --target TavrelService Tavrel

# Whether the daemons beside the service answer, as the service reaches them: avahi-daemon by its pid file,
# the CUPS scheduler at CUPS_SERVER, else its local socket, else port 631 of this computer.
avahi_answers() {
  avahi-daemon --check 2>/dev/null
}
cups_answers() {
  local server=${CUPS_SERVER:-}
  if [ -z "$server" ]; then
    server=localhost:631
    [ -S /run/cups/cups.sock ] && server=/run/cups/cups.sock
  fi
  server=${server%%/version=*}
  case "$server" in
    /*) curl -s -o /dev/null --max-time 5 --unix-socket "$server" http://localhost/ ;;
    *:*) curl -s -o /dev/null --max-time 5 "http://$server/" ;;
    *) curl -s -o /dev/null --max-time 5 "http://$server:631/" ;;
  esac
}
daemons_line() {
  local avahi=answers cups=answers start=()
  if ! avahi_answers; then
    avahi="does not answer (phones find no printer)"
    start+=(avahi-daemon)
  fi
  if ! cups_answers; then
    cups="does not answer (no CUPS printer is shared)"
    start+=(cups)
  fi
  local line="Bonjour daemon (avahi-daemon): $avahi; CUPS scheduler (cupsd): $cups"
  if [ ${#start[@]} -gt 0 ] && [ -d /run/systemd/system ]; then
    line+="; start: systemctl start ${start[*]}"
  fi
  echo "$line" >&2
}

mkdir -p data
export ProgramData="$PWD/data"
# A console run prints through the task program built beside it: without it no job would print. The
# set-up only records it; nothing starts until the run below.
if [ $# -eq 0 ]; then
  "$build/service/TavrelService" --setup "$PWD/$build/desktop/Tavrel" "$PWD"
  # The window's build runs in a session of its own, so that Ctrl+C reaches the service alone, which first
  # answers the jobs it took in; it is not the service's child either. It ends with the service: it
  # reads a pipe whose only writer is the service (descriptor 9, kept across the exec below), and the end
  # of the pipe ends the build before it says anything.
  log="$build/settings-build.log"
  alive="$build/settings-build.alive"
  rm -f "$alive"
  mkfifo -m 600 "$alive"
  exec 9<>"$alive"
  (
    exec 8<"$alive" 9>&-
    setsid bash -c 'cmake --build "$1" -j "$(nproc)" --target TavrelSettings >"$2" 2>&1 8<&- &
      build=$!
      cat <&8 >/dev/null &
      service=$!
      wait -n -p ended "$build" "$service" || true
      # The service has ended: the build goes with this whole process group, before a word is said.
      [ "$ended" = "$service" ] && kill -TERM 0
      kill "$service" 2>/dev/null || true
      if wait "$build"; then
        echo "the settings window is built: $1/desktop/Tavrel opens it" >&2
      else
        echo "the settings window did not build: see $2" >&2
      fi' settings-build "$build" "$log" </dev/null &
  )
  rm -f "$alive"
  daemons_line
  echo "TavrelService runs in this console: Ctrl+C stops it; its data is in $PWD/data/Marnwick/Tavrel," \
    "its log is what follows (and syslog, ident \"Tavrel Service\")." >&2
fi
exec "$build/service/TavrelService" "$@"
