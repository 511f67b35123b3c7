#!/usr/bin/env bash
# Installs every Debian package that the build, the tests and the benchmarks need.
# Idempotent: packages already present are not fetched again. Run as root on Debian 12.
set -euo pipefail

packages=(
  # build
  build-essential cmake ninja-build pkg-config git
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
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"
