#!/usr/bin/env bash
# Installs what building and testing the crawler needs on Debian 12, as root. Installs nothing
# when everything is there already. Extra package names given as arguments are installed too.
set -euo pipefail
packages=(g++ cmake make pkg-config python3 libgtest-dev libcurl4-openssl-dev libssl-dev libidn2-dev openssl ca-certificates "$@")
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  if [ "$(id -u)" -ne 0 ]; then
    echo "setup: run as root to install: ${missing[*]}" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
