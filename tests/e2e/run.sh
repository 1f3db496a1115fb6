#!/usr/bin/env bash
# Runs the browser test of the store page. Exits 77, which ctest reports as
# skipped, where Chromium or the test's node_modules are missing
# (scripts/install-deps.sh and scripts/test.sh bring them).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
if ! command -v node >/dev/null 2>&1; then
  echo "skipped: node is not installed"
  exit 77
fi
if [ ! -x /usr/bin/chromium ]; then
  echo "skipped: /usr/bin/chromium is not installed"
  exit 77
fi
if [ ! -d "$here/node_modules/playwright-core" ]; then
  echo "skipped: tests/e2e/node_modules is missing (npm ci in tests/e2e)"
  exit 77
fi
if [ -z "${PANELAUTH_BIN:-}" ] || [ ! -x "$PANELAUTH_BIN" ]; then
  echo "PANELAUTH_BIN must name the built panelauth binary" >&2
  exit 2
fi
cd "$here"
exec node --test .
