#!/usr/bin/env bash
# Installs every Debian package that the build, the tests and the benchmarks need.
# Idempotent: packages already present are not fetched again. Run as root on Debian 12.
set -euo pipefail

packages=(
  # build
  build-essential cmake ninja-build pkg-config git lld
  # libraries the code links
  libsqlite3-dev libssl-dev libpam0g-dev liburiparser-dev libcups2-dev libhttp-parser-dev
  # tests and benchmarks
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  # real peers the tests run against
  sqlite3 openssl procps iproute2 util-linux locales socat
  tinyproxy-bin dante-server microsocks python3-websockets
  curl wrk nginx-light
  cups-daemon cups-client avahi-daemon systemd
  # pam_matrix, the PAM module the logon tests check passwords with
  libpam-wrapper
  # the IPP server, URF conversion, Bonjour and the DNS server
  libhpdf-dev libavahi-compat-libdnssd-dev libavahi-compat-libdnssd1 libavahi-client-dev libldns-dev
  cups-ipp-utils ghostscript cups-filters-core-drivers poppler-utils dbus-daemon avahi-utils
  ldnsutils bind9-dnsutils knot-dnsutils dnsperf nsd
  # the desktop application: printing, rendering, the settings window
  libcairo2-dev libpoppler-glib-dev libgdk-pixbuf-2.0-dev xdg-utils
  libwxgtk3.2-dev libwxgtk-webview3.2-dev libwebkit2gtk-4.0-dev libldap-dev
  xvfb xdotool openbox imagemagick x11-utils x11-apps slapd ldap-utils
  # Cloud Print: the XMPP push channel
  libexpat1-dev libstrophe-dev
  # benchmarks and fuzzing
  nodejs node-ws clang libclang-rt-14-dev linux-perf
)

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$package")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps: these packages are missing and installing them needs root: ${missing[*]}" >&2
  exit 1
fi

export DEBIAN_FRONTEND=noninteractive
# Daemons that packages would start (nsd, slapd, avahi-daemon) must not run in the machine's own
# network namespace: tests start their own. Keep the init scripts from starting them.
policy=/usr/sbin/policy-rc.d
made_policy=0
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\nexit 101\n' >"$policy"
  chmod 755 "$policy"
  made_policy=1
fi
trap '[ "$made_policy" = 1 ] && rm -f "$policy"' EXIT
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"
