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
# The browser test needs only the command and spends its two minutes mostly
# waiting for the sandbox's payment: it runs while the rest compiles.
cmake --build --preset "$preset" --target panelauth
e2e_log="$(mktemp)"
trap 'rm -f "$e2e_log"' EXIT
ctest --preset "$preset" -R '^e2e_store_page$' >"$e2e_log" 2>&1 &
e2e=$!
status=0
cmake --build --preset "$preset" || status=$?
# One entry per GoogleTest suite, four at a time: the tests wait on sockets,
# child processes and the sandbox more than they compute, so at two at a
# time two cores stood half idle.
if [ "$status" -eq 0 ]; then
  ctest --preset "$preset" -E '^e2e_store_page$' -j "${VARDO_CTEST_JOBS:-4}" || status=$?
fi
e2e_status=0
wait "$e2e" || e2e_status=$?
echo "-- the browser test (run beside the build)"
cat "$e2e_log"
[ "$e2e_status" -eq 0 ] || status=$e2e_status
exit "$status"
