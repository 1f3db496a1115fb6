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
# One entry per GoogleTest suite, four at a time: the tests wait on sockets,
# child processes and the sandbox's payment more than they compute, so at
# two at a time two cores stood half idle; the browser test alone takes two
# minutes of mostly waiting.
ctest --preset "$preset" -j "${VARDO_CTEST_JOBS:-4}"
