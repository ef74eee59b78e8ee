#!/usr/bin/env bash
# Times the service client's diagnostic archive upload (50 MiB) to a loopback upload service running in a
# process of its own, and prints the time and the client's peak memory beside their targets.
#
# usage: bench/backend/run.sh [BUILD_DIR] [ROUNDS]      (defaults: build, 3)
set -euo pipefail

root="$(cd "$(dirname "$0")/../.." && pwd)"
# shellcheck source=bench/lib.sh
source "$root/bench/lib.sh"
bench_init "$@"
bench_build quillmere-upload-service quillmere-upload-bench

coproc service { "$build/bench/backend/quillmere-upload-service"; }
read -r port <&"${service[0]}"
"$build/bench/backend/quillmere-upload-bench" "$port" 50 "$rounds" || status=$?
exec {service[1]}>&-
wait "$service_PID"
exit "${status:-0}"
