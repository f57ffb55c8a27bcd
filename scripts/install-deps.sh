#!/usr/bin/env bash
# Installs every Debian package that building, running and testing need.
# Only what is missing is installed; apt-get runs as root or through sudo.
set -euo pipefail

PACKAGES=(
  # build
  cmake ninja-build g++ make pkg-config
  libssl-dev libsqlite3-dev libcurl4-openssl-dev zlib1g-dev libicu-dev
  nlohmann-json3-dev libspdlog-dev libfmt-dev libcli11-dev
  libmicrohttpd-dev libcpp-httplib-dev libre2-dev libpsl-dev publicsuffix libssh-dev libp11-kit-dev libnss3-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  # outside peers used by the tests
  openssl ca-certificates python3 python3-cryptography unzip p7zip-full python3-icalendar
  openjdk-17-jre-headless iproute2 curl openssh-server openssh-client
  pebble python3-jwcrypto softhsm2 opensc libnss3-tools
  # benchmarks
  wrk
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  SUDO="sudo"
fi
echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
