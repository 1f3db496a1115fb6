#!/usr/bin/env bash
# Runs the browser test of the store page. Where Chromium, Node.js or the
# test's node_modules are missing (scripts/test.sh brings them) it exits 77,
# which ctest reports as skipped; in CI (CI=true) a browser test that cannot
# run is a failure instead.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
cannot_run() {
  if [ "${CI:-}" = "true" ]; then
    echo "the browser test cannot run: $1" >&2
    exit 1
  fi
  echo "skipped: $1"
  exit 77
}
command -v node >/dev/null 2>&1 || cannot_run "node is not installed"
[ -x /usr/bin/chromium ] || cannot_run "/usr/bin/chromium is not installed"
[ -d "$here/node_modules/playwright-core" ] || cannot_run "tests/e2e/node_modules is missing (npm ci in tests/e2e)"
if [ -z "${PANELAUTH_BIN:-}" ] || [ ! -x "$PANELAUTH_BIN" ]; then
  echo "PANELAUTH_BIN must name the built panelauth binary" >&2
  exit 2
fi
cd "$here"
exec node --test .
