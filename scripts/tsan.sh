#!/usr/bin/env bash
# Builds the tests with ThreadSanitizer (gcc, build/tsan) and runs the tests
# that run threads at once: the load test, the concurrent catalogue refresh,
# the HTTP client's connection pool, the session and cache stores, the
# sandbox's hanging connections, serve's connection slots and workers, one
# session's concurrent polls, the first identifier's creation
# (the serve process is built with it too; a race ends it with a failing
# exit status). halt_on_error makes any race report fail.
# Usage: scripts/tsan.sh
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake --preset tsan >/dev/null
cmake --build --preset tsan

export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 ${TSAN_OPTIONS:-}"
# ThreadSanitizer needs the address layout it was built for; newer kernels'
# wider mmap randomisation breaks it, so the tests run without randomisation.
run=()
if command -v setarch >/dev/null && setarch "$(uname -m)" -R true 2>/dev/null; then run=(setarch "$(uname -m)" -R); fi
# The two binaries side by side (the integration tests wait on sockets and
# child processes); the unit tests' output follows the integration tests'.
unit_log="$(mktemp)"
trap 'rm -f "$unit_log"' EXIT
"${run[@]}" build/tsan/tests/unit_tests --gtest_brief=1 \
  --gtest_filter='NativeStores.ConcurrentWriters*:NativeHttp.ConcurrentCalls*:JsonPool.*:JsonTexts.*:CreateNewFileRace.*' \
  >"$unit_log" 2>&1 &
unit=$!
status=0
"${run[@]}" build/tsan/tests/integration_tests --gtest_brief=1 \
  --gtest_filter='Load.*:Concurrency.*:NativeHttpsTest.ThreadsNever*:SandboxTest.HangBlocksOnly*:ServeClients.*:ServeStopTest.*:*ServeRoutes.StopsCleanly*:*ConcurrentPolls.*:FirstIdentifier.ThreadsOfOneProcess*' ||
  status=$?
unit_status=0
wait "$unit" || unit_status=$?
cat "$unit_log"
if [ "$status" -ne 0 ] || [ "$unit_status" -ne 0 ]; then
  echo "ThreadSanitizer: a test failed or a race was reported" >&2
  exit 1
fi
echo "ThreadSanitizer: no race reported"
