#!/usr/bin/env bash
# The main job: builds the command and runs a whole plugin purchase against
# the sandbox cloud (catalogue, price, QR payment code, payment, purchased
# list). Extra arguments go to `panelauth demo` (e.g. --interactive).
# Installs only what that needs: no test, benchmark or browser packages.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh main
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
# The tests need libraries this job does not install.
cmake --preset release -DVARDO_TESTS=OFF "${launcher[@]}" >/dev/null
cmake --build --preset release --target panelauth
exec build/release/panelauth demo "$@"
