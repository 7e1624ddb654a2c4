#!/usr/bin/env bash
# Installs the Debian packages the project needs, and any named as arguments, that are missing.
# Usage: scripts/install-packages.sh [extra package...]
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config clang-format
  libasio-dev node-llhttp libsimdjson-dev nlohmann-json3-dev
  libcurl4-openssl-dev libssl-dev libicu-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  python3-jinja2 python3-numpy curl
  "$@"
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
