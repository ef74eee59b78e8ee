#!/usr/bin/env bash
# Installs the build dependencies, builds Quillmere and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
build=${QUILLMERE_BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLMERE_BUILD_TESTS=OFF
cmake --build "$build" -j "$(nproc)"
if [ -x "$build/src/Quillmere/quillmere" ]; then
  exec "$build/src/Quillmere/quillmere" "$@"
fi
echo "The engine libraries are built in $build; the desktop application is not part of this build yet."
