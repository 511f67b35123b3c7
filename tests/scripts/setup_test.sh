#!/usr/bin/env bash
# What each of the README's two commands installs on an empty Debian 12 machine (apt's own answer, from
# its package lists), and which servers that would start at boot: the service's command may bring only
# the servers the running service uses, and every other server the test command brings must be one that
# install-deps.sh leaves disabled at boot.
set -uo pipefail
cd "$(dirname "$0")/../.."

skip=77
if ! compgen -G '/var/lib/apt/lists/*_Packages*' >/dev/null; then
  echo "no apt package lists on this machine: nothing to resolve against"
  exit $skip
fi

failed=0
fail() {
  echo "FAILED: $*"
  failed=1
}

# Every package apt would install for a set on a machine with nothing installed.
closure() {
  mapfile -t set < <(bash scripts/install-deps.sh --list "$1")
  apt-get -s -o Dir::State::status=/dev/null install --no-install-recommends "${set[@]}" 2>&1 |
    awk '/^Inst /{print $2}' | sort -u
}

# The names under which a package's servers start at boot: its SysV scripts that start in the
# multi-user runlevels (those of runlevel S only set the machine up), and its systemd services that
# install themselves into the multi-user target. Only packages on this machine can be read.
boot_names() {
  local list
  list=$(ls /var/lib/dpkg/info/"$1".list /var/lib/dpkg/info/"$1":*.list 2>/dev/null | head -n 1)
  [ -n "$list" ] || return 0
  while read -r file; do
    case "$file" in
      /etc/init.d/*)
        grep -qE '^# Default-Start:.*[2345]' "$file" 2>/dev/null && basename "$file" ;;
      /lib/systemd/system/*.service)
        grep -qE '^WantedBy=.*multi-user\.target' "$file" 2>/dev/null && basename "$file" .service ;;
    esac
  done <"$list" | sort -u
}
installed_here() {
  compgen -G "/var/lib/dpkg/info/$1.list" >/dev/null || compgen -G "/var/lib/dpkg/info/$1:*.list" >/dev/null
}

# The init system and the system bus are the machine's own; avahi-daemon and cupsd are what the running
# service talks to, and stay as Debian sets them up.
service_servers="avahi-daemon cups dbus"
system_packages="systemd systemd-sysv systemd-timesyncd init initscripts sysvinit-utils"

service_set=$(closure service)
tests_set=$(closure tests)
[ -n "$service_set" ] || fail "apt resolved nothing for the service's command"
[ -n "$tests_set" ] || fail "apt resolved nothing for the test command"

# The service's command is part of the test command.
missing=$(comm -23 <(bash scripts/install-deps.sh --list service | sort -u) \
  <(bash scripts/install-deps.sh --list tests | sort -u))
[ -z "$missing" ] && echo "ok: the test command installs all the service's command does" ||
  fail "the test command leaves out: $missing"

disabled=$(bash scripts/install-deps.sh --list servers | sort -u | tr '\n' ' ')
# Each package of either set with the servers it would start at boot, read once.
declare -A servers_of=()
unread=0
for package in $(sort -u <<<"$service_set"$'\n'"$tests_set"); do
  case " $system_packages " in *" $package "*) continue ;; esac
  if ! installed_here "$package"; then
    unread=$((unread + 1))
    continue
  fi
  servers_of[$package]=$(boot_names "$package" | tr '\n' ' ')
done
check() { # set name, closure, allowed names
  local name=$1 packages=$2 allowed=" $3 " package server
  for package in $packages; do
    for server in ${servers_of[$package]:-}; do
      case "$allowed" in
        *" $server "*) ;;
        *) fail "the $name command installs $package, whose server $server would start at boot" ;;
      esac
    done
  done
}
check service "$service_set" "$service_servers"
check test "$tests_set" "$service_servers $disabled"

echo "service command: $(wc -w <<<"$service_set") packages; test command: $(wc -w <<<"$tests_set");" \
  "$unread not on this machine, so not read; left disabled at boot by the test command: $disabled"
[ "$failed" = 0 ] && echo "PASSED"
exit $failed
