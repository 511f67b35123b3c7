#!/usr/bin/env bash
# Installs the Debian packages one of the README's commands needs, only those missing:
#   install-deps.sh service   what the service and its desktop program need to build and run, and what
#                             the README's first job runs (scripts/run-service.sh)
#   install-deps.sh [tests]   that and what the tests and benchmarks need: their tools and the real
#                             peers they start (scripts/test.sh)
#   install-deps.sh --list service|tests   prints the set's packages, one a line, and installs nothing
#   install-deps.sh --list servers          prints the names of the test-only servers it disables
# Servers that only tests start (nsd, nginx, slapd, danted) are kept from starting when installed and
# left disabled at boot when this run installed them; avahi-daemon and cupsd, which the running service
# uses, start and stay as Debian sets them up where systemd runs.
# Run as root on Debian 12.
set -euo pipefail

service_packages=(
  # build
  build-essential cmake ninja-build pkg-config
  # libraries the code links
  libsqlite3-dev libssl-dev libpam0g-dev liburiparser-dev libcups2-dev libhttp-parser-dev
  # the IPP server, URF conversion, Bonjour and the DNS server
  libhpdf-dev libavahi-compat-libdnssd-dev libavahi-compat-libdnssd1 libavahi-client-dev libldns-dev
  # the desktop application: printing, rendering, the settings window
  libcairo2-dev libfontconfig-dev libpoppler-glib-dev libgdk-pixbuf-2.0-dev xdg-utils
  libwxgtk3.2-dev libwxgtk-webview3.2-dev libwebkit2gtk-4.0-dev libldap-dev
  # Cloud Print: the XMPP push channel
  libexpat1-dev libstrophe-dev
  # what the running service talks to: the CUPS scheduler and the Bonjour daemon
  cups-daemon avahi-daemon
  # the README's first job: its folder-printer script, a PDF, an IPP client, and a user to make the
  # printer with
  nodejs node-ws ghostscript cups-ipp-utils adduser
  # the README's looks at the running service: its ping (and the console's look at the scheduler), its
  # log in the journal, and its DNS zones
  curl systemd bind9-dnsutils
)

test_packages=(
  git lld
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  # real peers the tests run against
  sqlite3 openssl procps iproute2 util-linux locales socat
  tinyproxy-bin dante-server microsocks python3-websockets
  wrk nginx-light
  cups-client
  # pam_matrix, the PAM module the logon tests check passwords with
  libpam-wrapper
  cups-filters-core-drivers poppler-utils dbus-daemon avahi-utils
  ldnsutils knot-dnsutils dnsperf nsd
  xvfb xdotool openbox imagemagick x11-utils x11-apps slapd ldap-utils
  # benchmarks and fuzzing
  clang libclang-rt-14-dev linux-perf
)

# Packages whose servers only tests start, with the names they start under at boot.
declare -A test_only_servers=([nsd]=nsd [nginx-light]=nginx [slapd]=slapd [dante-server]=danted)

list=0
if [ "${1:-}" = --list ]; then
  list=1
  shift
fi
case "${1:-tests}" in
  servers)
    [ "$list" = 1 ] || { echo "usage: install-deps.sh [--list] [service|tests]" >&2; exit 2; }
    printf '%s\n' "${test_only_servers[@]}"
    exit 0
    ;;
  service) packages=("${service_packages[@]}") ;;
  tests) packages=("${service_packages[@]}" "${test_packages[@]}") ;;
  *)
    echo "usage: install-deps.sh [--list] [service|tests]" >&2
    exit 2
    ;;
esac

if [ "$list" = 1 ]; then
  printf '%s\n' "${packages[@]}"
  exit 0
fi

# One question to dpkg for them all: a call per package costs about a second on a loaded machine.
declare -A installed=()
while read -r name status; do
  [ "$status" = "install ok installed" ] && installed[$name]=1
done < <(dpkg-query -W -f='${Package} ${Status}\n' "${packages[@]}" 2>/dev/null || true)
missing=()
for package in "${packages[@]}"; do
  [ -n "${installed[$package]:-}" ] || missing+=("$package")
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps: these packages are missing and installing them needs root: ${missing[*]}" >&2
  exit 1
fi

export DEBIAN_FRONTEND=noninteractive
# A server that only tests start must not run in the machine's own network namespace (nsd would take port
# 53, which the service's DNS server needs): the tests start their own. The servers the running service
# uses start as Debian starts them where systemd looks after them; elsewhere (a container, a chroot) no
# init would, and the console run says whether each answers. A policy the machine has is its own.
policy=/usr/sbin/policy-rc.d
made_policy=0
if [ ! -e "$policy" ]; then
  held=$(IFS='|' && echo "${test_only_servers[*]}")
  printf '#!/bin/sh\n# install-deps.sh: test-only servers never start here.\ncase "$1" in %s) exit 101 ;; esac\n[ -d /run/systemd/system ] || exit 101\nexit 0\n' \
    "$held" >"$policy"
  chmod 755 "$policy"
  made_policy=1
fi
trap '[ "$made_policy" = 1 ] && rm -f "$policy"' EXIT
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"

# A test-only server this run installed would otherwise start at the next boot and hold its port (nsd
# takes 53, which the service's DNS server needs). One that was there before is the machine's own.
for package in "${missing[@]}"; do
  name=${test_only_servers[$package]:-}
  [ -n "$name" ] || continue
  if command -v systemctl >/dev/null; then
    systemctl disable --quiet "$name" 2>/dev/null || true
  fi
  if command -v update-rc.d >/dev/null && [ -e "/etc/init.d/$name" ]; then
    update-rc.d "$name" disable >/dev/null 2>&1 || true
  fi
done
