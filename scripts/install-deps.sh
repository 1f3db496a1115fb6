#!/usr/bin/env bash
# Installs the Debian 12 packages a job needs. Idempotent: does nothing when
# everything is already there. Run as root.
# Usage: scripts/install-deps.sh [main|test|all|windows]
#   main     building the command and running `panelauth demo` (scripts/main.sh)
#   test     main, and what the tests, the checks and the packages need
#   all      the same as test (the default)
#   windows  main, and the cross build for Windows tested under Wine
#            (scripts/windows-test.sh)
set -euo pipefail
set_name="${1:-all}"

main_packages=(
  build-essential cmake ninja-build pkg-config git ca-certificates
  # The module.
  nlohmann-json3-dev libsimdjson-dev libpcre2-dev
  # The native host, the sandbox cloud and the command.
  libcurl4-openssl-dev libmicrohttpd-dev libgnutls28-dev libcli11-dev libqrencode-dev libhiredis-dev
  # The command's translations: msgfmt compiles po/*.po at build time (xgettext, msgcmp for the checks).
  gettext
)
test_packages=(
  libgtest-dev libgmock-dev libbenchmark-dev
  # The Python extension, its tests, and installing it with pip (offline).
  python3 pybind11-dev python3-dev python3-pytest python3-setuptools python3-wheel python3-pip python3-venv
  # The conventions' checks (scripts/lint.sh).
  clang-format clang-tidy
  # The .deb's dependencies are found by CPack with file(1) and dpkg-shlibdeps
  # (scripts/package-test.sh).
  file
  # The pip build takes the module's compiles from the module-only build
  # before it (scripts/package-test.sh).
  ccache
  # The shared session store's tests start a private redis-server of their own.
  redis-server
  # The stuck-resolver test brings up loopback in a network namespace of its own.
  iproute2
  # The browser test of the store page: Debian's Chromium (never a browser
  # download), with fonts for the cloud's Chinese texts and emoji.
  chromium fonts-noto-cjk fonts-noto-color-emoji
)

windows_packages=(
  # The cross compiler (posix threads) and Wine 8 to run what it builds.
  g++-mingw-w64-x86-64-posix wine64
  # GoogleTest's source, built by the cross compiler.
  googletest
  # The script's checks: JSON fields read with Python, a TLS server that
  # records what it receives (openssl s_server).
  python3 openssl
)

case "$set_name" in
  main) packages=("${main_packages[@]}") ;;
  windows) packages=("${main_packages[@]}" "${windows_packages[@]}") ;;
  test | all)
    packages=("${main_packages[@]}" "${test_packages[@]}")
    # Node 20 and npm come with the machine image; Debian's own stand in where
    # they are missing.
    command -v node >/dev/null 2>&1 || packages+=(nodejs)
    command -v npm >/dev/null 2>&1 || packages+=(npm)
    ;;
  *)
    echo "usage: $0 [main|test|all|windows]" >&2
    exit 2
    ;;
esac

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
