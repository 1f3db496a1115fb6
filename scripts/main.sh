#!/usr/bin/env bash
# The main job: builds the command and runs a whole plugin purchase against
# the sandbox cloud (catalogue, price, QR payment code, payment, purchased
# list). Extra arguments go to `panelauth demo` (e.g. --interactive).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release --target panelauth
exec build/release/panelauth demo "$@"
