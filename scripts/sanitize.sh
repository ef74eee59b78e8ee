#!/usr/bin/env bash
# Builds everything with AddressSanitizer (with leak detection) and UndefinedBehaviorSanitizer into a folder of
# its own and runs every test there. A report of either sanitizer fails the test that caused it. Takes several
# times as long as scripts/test.sh. QUILLMERE_JOBS sets how many compilers and tests run at once (all cores).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
build=${QUILLMERE_SANITIZE_BUILD_DIR:-build-asan}
jobs=${QUILLMERE_JOBS:-$(nproc)}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLMERE_BUILD_TESTS=ON \
  -DQUILLMERE_SANITIZE=ON
cmake --build "$build" -j "$jobs"
# Leaks are reported when a process ends and make its exit status non-zero; undefined behaviour ends the
# process at its first report. The real application, started by the gui tests, inherits both.
export ASAN_OPTIONS=detect_leaks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
cd "$build"
ctest --output-on-failure -j "$jobs" --timeout 1200
