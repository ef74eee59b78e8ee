#!/usr/bin/env bash
# Installs the build dependencies, builds Quillmere and starts it (arguments go to the application).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
build=${QUILLMERE_BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLMERE_BUILD_TESTS=OFF
cmake --build "$build" -j "$(nproc)"
exec "$build/src/Quillmere/quillmere" "$@"
