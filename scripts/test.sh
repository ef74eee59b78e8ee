#!/usr/bin/env bash
# Installs what the tests need, builds everything and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
build=${QUILLMERE_BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLMERE_BUILD_TESTS=ON
cmake --build "$build" -j "$(nproc)"
# Server tests share loopback servers under load; a test that fails is run once more before it counts, and
# is named at the end of the run when that second try passed.
status=0
(cd "$build" && ctest --output-on-failure -j "$(nproc)" --timeout 600 --repeat until-pass:2) || status=$?
scripts/retried-tests.sh "$build/Testing/Temporary/LastTest.log"
exit "$status"
