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

# The programs the README has a person run: the first word of each line of its sh blocks and of each
# inline command with arguments, by section (before "## Tests" after the service's command, from there
# after the test command). Each comes with a package of the set that goes before it, or with the system
# itself (an essential or required package, or the shell).
readme_commands() { # section: service or tests
  python3 - "$1" README.md <<'PYTHON'
import re, sys
text = open(sys.argv[2]).read()
tests_at = text.index("\n## Tests")
text = text[:tests_at] if sys.argv[1] == "service" else text[tests_at:]
lines = [line.split("#")[0] for block in re.findall(r"```sh\n(.*?)```", text, re.S) for line in block.splitlines()]
prose = re.sub(r"```.*?```", "", text, flags=re.S)
lines += [span for span in prose.split("`")[1::2] if " " in span.strip()]
words = set()
for line in lines:
    for piece in re.split(r"&&|\|\||;|\$\(|\|", line):
        fields = [field for field in piece.split() if not re.match(r"^[A-Za-z_][A-Za-z_0-9]*=", field)]
        if fields and "/" not in fields[0] and re.match(r"^[a-z][a-z0-9.+-]*$", fields[0]):
            words.add(fields[0])
print("\n".join(sorted(words)))
PYTHON
}
package_of() {
  local path
  path=$(command -v "$1") || return 1
  for candidate in "$path" "$(readlink -f "$path")" "/bin/${path##*/}" "/usr/bin/${path##*/}"; do
    dpkg -S "$candidate" 2>/dev/null | head -n 1 | cut -d: -f1 && return 0
  done
  return 1
}
for section in service tests; do
  set_of=$service_set
  [ "$section" = tests ] && set_of=$tests_set
  while read -r word; do
    [ -n "$word" ] || continue
    case "$(type -t "$word")" in builtin | keyword) continue ;; esac
    if ! package=$(package_of "$word"); then
      unread=$((unread + 1))
      continue
    fi
    grep -qx "$package" <<<"$set_of" && continue
    [ "$(dpkg-query -W -f='${Essential} ${Priority}' "$package" 2>/dev/null)" = "yes required" ] && continue
    [ "$(dpkg-query -W -f='${Priority}' "$package" 2>/dev/null)" = required ] && continue
    fail "the README has a person run $word (package $package), which the $section command does not install"
  done < <(readme_commands "$section")
done
echo "ok: what the README has a person run comes with the command before it:" \
  "$(readme_commands service | while read -r word; do command -v "$word" >/dev/null && echo "$word"; done |
    tr '\n' ' ')/ $(readme_commands tests | while read -r word; do command -v "$word" >/dev/null && echo "$word"; done |
      tr '\n' ' ')"

# What the packages' maintainer scripts may start while each command installs them. install-deps.sh runs
# in a mount namespace of its own: this machine's policy-rc.d hidden under an overlay of /usr/sbin that
# goes with the namespace, a /run of its own with or without systemd's mark, and stand-ins first on PATH
# for dpkg-query (nothing is installed), apt-get (which asks the policy in place about each server of the
# set, and installs nothing), systemctl and update-rc.d. A server the service uses starts where systemd
# runs and nowhere else; a test-only server never does; the policy is gone afterwards.
stand_ins=$(mktemp -d) && [ -d "$stand_ins" ] || {
  echo "FAILED: no folder for the stand-ins"
  exit 1
}
trap 'rm -rf "$stand_ins"' EXIT
mkdir -p "$stand_ins/bin"
printf '%s\n' '#!/bin/sh' '[ "$1" = update ] && exit 0' 'while read -r server; do' \
  '  /usr/sbin/policy-rc.d "$server" start' '  echo "$server $?"' 'done <"$SANDBOX/servers" >"$SANDBOX/verdicts"' \
  >"$stand_ins/bin/apt-get"
printf '%s\n' '#!/bin/sh' 'exit 0' >"$stand_ins/bin/dpkg-query"
printf '%s\n' '#!/bin/sh' 'echo "$0 $*" >>"$SANDBOX/boot"' >"$stand_ins/bin/systemctl"
cp "$stand_ins/bin/systemctl" "$stand_ins/bin/update-rc.d"
chmod 755 "$stand_ins/bin/apt-get" "$stand_ins/bin/dpkg-query" "$stand_ins/bin/systemctl" \
  "$stand_ins/bin/update-rc.d"
# Runs inside the namespace: $1 the script, $2 the set, $3 "yes" for systemd's mark.
sandboxed_install='
  set -e
  [ -x "$STAND_INS/apt-get" ] && [ -d "$SANDBOX" ]
  mount --make-rprivate /
  layers=$(mktemp -d)
  mount -t tmpfs tmpfs "$layers"
  mkdir "$layers/upper" "$layers/work"
  mount -t overlay overlay -o "lowerdir=/usr/sbin,upperdir=$layers/upper,workdir=$layers/work" /usr/sbin
  rm -f /usr/sbin/policy-rc.d
  mount -t tmpfs tmpfs /run
  if [ "$3" = yes ]; then mkdir -p /run/systemd/system; fi
  PATH="$STAND_INS:$PATH" bash "$1" "$2" >>"$SANDBOX/output" 2>&1 || echo "install-deps.sh failed" >>"$SANDBOX/output"
  if [ -e /usr/sbin/policy-rc.d ]; then echo "the policy stayed in place" >>"$SANDBOX/output"; fi'
install_policy_case() { # set, closure, with_systemd
  local set=$1 packages=$2 with_systemd=$3 sandbox package server verdict wanted where
  where="with systemd"
  [ "$with_systemd" = yes ] || where="without systemd"
  sandbox=$(mktemp -d -p "$stand_ins")
  for package in $packages; do
    for server in ${servers_of[$package]:-}; do
      echo "$server"
    done
  done | sort -u >"$sandbox/servers"
  : >"$sandbox/output"
  SANDBOX=$sandbox STAND_INS="$stand_ins/bin" unshare --mount bash -c "$sandboxed_install" sandboxed-install \
    "$PWD/scripts/install-deps.sh" "$set" "$with_systemd"
  [ -s "$sandbox/output" ] && fail "the $set command $where: $(cat "$sandbox/output")"
  [ -s "$sandbox/verdicts" ] || fail "the $set command $where asked apt for nothing"
  while read -r server verdict; do
    wanted=101
    case " $service_servers " in *" $server "*) [ "$with_systemd" = yes ] && wanted=0 ;; esac
    [ "$verdict" = "$wanted" ] || fail "the $set command $where: the policy answers $verdict for $server, not $wanted"
  done <"$sandbox/verdicts"
  echo "ok: what the $set command lets start $where (0 starts, 101 does not): $(tr '\n' ' ' <"$sandbox/verdicts")"
}
if [ "$(id -u)" = 0 ] && unshare --mount true 2>/dev/null; then
  for with_systemd in yes no; do
    install_policy_case service "$service_set" "$with_systemd"
    install_policy_case tests "$tests_set" "$with_systemd"
  done
else
  echo "not root: what the commands let start while they install is not checked"
fi

[ "$failed" = 0 ] && echo "PASSED"
exit $failed
