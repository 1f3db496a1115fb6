#!/usr/bin/env bash
# Installs the Debian 12 packages that building and testing need. Idempotent:
# does nothing when everything is already there. Run as root.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git python3 ca-certificates
  libcurl4-openssl-dev nlohmann-json3-dev libsimdjson-dev libpcre2-dev libmicrohttpd-dev libgnutls28-dev
  libcli11-dev libqrencode-dev libhiredis-dev pybind11-dev python3-dev python3-pytest python3-setuptools
  libgtest-dev libgmock-dev libbenchmark-dev
  # The conventions' checks (scripts/lint.sh).
  clang-format clang-tidy
  # The shared session store's tests start a private redis-server of their own.
  redis-server
  # The stuck-resolver test brings up loopback in a network namespace of its own.
  iproute2
  # The browser test of the store page: Debian's Chromium (never a browser
  # download), with fonts for the cloud's Chinese texts and emoji.
  chromium fonts-noto-cjk fonts-noto-color-emoji
)
# Node 20 and npm come with the machine image; Debian's own stand in where
# they are missing.
command -v node >/dev/null 2>&1 || packages+=(nodejs)
command -v npm >/dev/null 2>&1 || packages+=(npm)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi
if [ "$(id -u)" -ne 0 ]; then
  echo "These packages are missing and installing them needs root: ${missing[*]}" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"
