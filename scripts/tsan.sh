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
"${run[@]}" build/tsan/tests/unit_tests --gtest_brief=1 \
  --gtest_filter='NativeStores.ConcurrentWriters*:NativeHttp.ConcurrentCalls*:JsonPool.*:JsonTexts.*:CreateNewFileRace.*'
"${run[@]}" build/tsan/tests/integration_tests --gtest_brief=1 \
  --gtest_filter='Load.*:Concurrency.*:NativeHttpsTest.ThreadsNever*:SandboxTest.HangBlocksOnly*:ServeClients.*:ServeStopTest.*:*ServeRoutes.StopsCleanly*:*ConcurrentPolls.*:FirstIdentifier.ThreadsOfOneProcess*'
echo "ThreadSanitizer: no race reported"
