#!/usr/bin/env bash
# Builds everything with warnings as errors and runs every test.
# Usage: scripts/test.sh [preset]   (default: ci; "asan" for the sanitizer build)
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-ci}"
bash scripts/install-deps.sh test
# playwright-core for the browser test, from the committed lock file. Without
# it that test is skipped, so a failure here is loud but not fatal.
if command -v npm >/dev/null 2>&1; then
  (cd tests/e2e && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error) ||
    echo "WARNING: npm ci in tests/e2e failed; the browser test will be skipped" >&2
fi
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset"
ctest --preset "$preset" -j2
