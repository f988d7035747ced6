#!/usr/bin/env bash
# Installs the packages brenlo needs to build and test, from Debian's
# archive. Needs root (apt-get).
set -euo pipefail

packages=(
  cmake g++ make pkg-config git ca-certificates curl zip unzip
  libcpp-httplib-dev libcurl4-openssl-dev nlohmann-json3-dev libzip-dev libdeflate-dev zlib1g-dev libcli11-dev
  libboost-dev
  libssl-dev uuid-dev libgtest-dev python3 python3-pytest prometheus-cpp-dev libsystemd-dev
  help2man dpkg-dev file
  clang-14 libclang-rt-14-dev libfuzzer-14-dev
  chromium chromium-driver python3-selenium nodejs
  postgresql-15 libpq-dev haproxy
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  echo "==> build dependencies present"
  exit 0
fi
if [ "$(id -u)" -ne 0 ]; then
  echo "scripts/setup.sh: needs root to install: ${missing[*]} (try: sudo $0)" >&2
  exit 1
fi
echo "==> installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
