#!/usr/bin/env bash
# The console run's command as a person runs it: Ctrl+C at the ready line ends the service and the
# settings window's build the command started, however far that build is, and the console says in one
# line whether the Bonjour daemon and the CUPS scheduler answer; the first job's script, refused, names
# every reason the service's log may give. It runs a copy of the scripts with the built service in
# network, mount and process namespaces of its own (the service's fixed ports, a /run of its own, the
# service's syslog kept from the machine's log, nothing left behind), and cmake is a stand-in whose
# window build takes as long as a case wants.
#   run_service_test.sh BUILD_TREE   (the tree holding service/TavrelService)
set -uo pipefail

skip=77
binary_dir=${1:?usage: run_service_test.sh BUILD_TREE}
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
if [ "$(id -u)" -ne 0 ]; then
  echo "needs root: the service's ports and a /run of its own take namespaces"
  exit $skip
fi
if [ ! -x "$binary_dir/service/TavrelService" ]; then
  echo "FAILED: no service built in $binary_dir"
  exit 1
fi
if [ "${TAVREL_TEST_NAMESPACES:-}" != 1 ]; then
  if ! unshare --net --mount --pid --fork --mount-proc true 2>/dev/null; then
    echo "no namespaces of its own here"
    exit $skip
  fi
  exec unshare --net --mount --pid --fork --mount-proc env TAVREL_TEST_NAMESPACES=1 bash "$0" "$@"
fi
mount --make-rprivate /
ip link set lo up
mount -t tmpfs tmpfs /run
if [ -e /dev/log ]; then
  mount --bind /dev/null /dev/log
fi

work=$(mktemp -d) && [ -d "$work" ] || {
  echo "FAILED: no folder to work in"
  exit 1
}
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/bin" /run/avahi-daemon
cat >"$work/bin/cmake" <<'EOF'
#!/bin/bash
# cmake as run-service.sh calls it: the service's targets are up to date; the window's build leaves its
# pid in $WINDOW_BUILD_PID and takes $WINDOW_BUILD_SECONDS.
case " $* " in
  *" TavrelSettings "*)
    echo $$ >"$WINDOW_BUILD_PID"
    exec sleep "$WINDOW_BUILD_SECONDS"
    ;;
esac
EOF
chmod +x "$work/bin/cmake"

failed=0
fail() {
  echo "FAILED: $*"
  failed=1
}
# Waits (polling, bounded) until condition holds; its last result.
wait_until() {
  local bound=$1
  shift
  for ((tries = 0; tries < bound * 10; tries++)); do
    "$@" && return 0
    sleep 0.1 # polling for a condition only
  done
  "$@"
}
says() { grep -qF -- "$2" "$1"; }
gone() { ! kill -0 "$1" 2>/dev/null; }

# Background commands of a shell with job control lead a process group of their own, and take SIGINT as
# a terminal's foreground group does.
set -m

# Each case: the window build's seconds, whether avahi-daemon and the CUPS scheduler run, and the line
# that says so.
cases=(
  "600|no|no|Bonjour daemon (avahi-daemon): does not answer (phones find no printer); CUPS scheduler (cupsd): does not answer (no CUPS printer is shared)"
  "0|yes|yes|Bonjour daemon (avahi-daemon): answers; CUPS scheduler (cupsd): answers"
)
for each in "${cases[@]}"; do
  IFS='|' read -r seconds avahi cups line <<<"$each"
  echo "case: the window's build takes $seconds s; avahi-daemon $avahi, cupsd $cups"
  tree="$work/tree-$seconds"
  mkdir -p "$tree/scripts" "$tree/build/service"
  cp "$source_dir/scripts/run-service.sh" "$source_dir/scripts/install-deps.sh" \
    "$source_dir/scripts/folder-printer.js" "$tree/scripts/"
  : >"$tree/build/CMakeCache.txt"
  ln -s "$binary_dir/service/TavrelService" "$tree/build/service/TavrelService"
  rm -f /run/avahi-daemon/pid "$work/build.pid"
  scheduler=
  if [ "$avahi" = yes ]; then
    # avahi-daemon --check takes a live process behind its pid file for the daemon.
    echo $$ >/run/avahi-daemon/pid
  fi
  if [ "$cups" = yes ]; then
    mkdir -p "$work/www"
    (cd "$work/www" && exec python3 -m http.server --bind 127.0.0.1 631 >/dev/null 2>&1) &
    scheduler=$!
    wait_until 30 curl -s -o /dev/null http://127.0.0.1:631/ || fail "the stand-in scheduler does not answer"
  fi

  WINDOW_BUILD_SECONDS=$seconds WINDOW_BUILD_PID="$work/build.pid" PATH="$work/bin:$PATH" \
    CUPS_SERVER=127.0.0.1:631 bash "$tree/scripts/run-service.sh" >"$work/console" 2>&1 </dev/null &
  run=$!
  wait_until 120 says "$work/console" "ready: port 9631" || fail "no ready line"
  wait_until 30 test -s "$work/build.pid" || fail "the window's build did not start"
  build=$(cat "$work/build.pid" 2>/dev/null)
  if [ "$seconds" = 0 ]; then
    wait_until 30 says "$work/console" "the settings window is built" || fail "a finished build is not told"
  fi
  if [ "$seconds" != 0 ]; then
    # The first job's script, refused: it names every reason the service may give, the service's log
    # gives the one, and nothing is made.
    PASSWORD=guess node "$tree/scripts/folder-printer.js" no-such-user "$tree/prints" >"$work/refusal" 2>&1
    [ $? = 1 ] || fail "a refused login does not end the script with 1"
    for reason in "no-such-user is no user of this computer" "the password is wrong" \
      "not root or a member of the groups sudo, wheel or adm" "locked for a while after repeated failures"; do
      says "$work/refusal" "$reason" || fail "the refusal does not name: $reason ($(cat "$work/refusal"))"
    done
    wait_until 30 says "$work/console" "login refused for 'no-such-user' from 127.0.0.1: unknown user" ||
      fail "the service's log does not say why"
    [ ! -e "$tree/prints" ] || fail "a refused login made the folder"
  fi
  # Ctrl+C: the terminal's SIGINT to its foreground process group.
  kill -INT -- -"$run"
  wait_until 60 gone "$run" || fail "the service did not stop on Ctrl+C"
  wait "$run"
  status=$?
  [ "$status" = 0 ] || fail "the command ended with $status, not the service's 0"
  wait_until 30 gone "$build" || fail "the window's build ($build) still runs after the service ended"
  [ "$(grep -cF "$line" "$work/console")" = 1 ] || fail "the console does not say once: $line"
  if [ "$seconds" != 0 ] && says "$work/console" "the settings window"; then
    fail "an ended build still spoke"
  fi
  if [ -n "$scheduler" ]; then
    kill "$scheduler"
    wait "$scheduler"
  fi
  [ "$failed" = 0 ] || cat "$work/console"
done

[ "$failed" = 0 ] && echo "PASSED"
exit $failed
