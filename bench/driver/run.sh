#!/usr/bin/env bash
# Downloads the 1 GiB benchmark file from the loopback sshd with the engine's driver (durable and
# published, into a fresh data and destination folder each round) and with OpenSSH's sftp (default
# settings, into a file on the same disk), alternately and in one run, and prints the median throughput of
# each and their ratio. Needs root, like the servers.
#
# usage: bench/driver/run.sh [BUILD_DIR] [ROUNDS]     (defaults: build, 3)
set -euo pipefail

root="$(cd "$(dirname "$0")/../.." && pwd)"
build=$(realpath -m "${1:-$root/build}")
rounds=${2:-3}
state=${QUILLMERE_TEST_SERVERS:-$build/test-servers}

work=$(mktemp -d)
log="$work/log"
trap 'rm -rf "$work"' EXIT
quietly() {
    "$@" >"$log" 2>&1 || {
        cat "$log" >&2
        exit 1
    }
}
quietly cmake --build "$build" --target quillmere-bench-driver -j4
quietly bash "$root/scripts/servers.sh" --state "$state" start sshd
quietly bash "$root/scripts/servers.sh" --state "$state" bench-data
# shellcheck disable=SC1091
source "$state/servers.env"

remote="$QM_SSHD_REMOTE_ROOT/$QM_DATA_BENCH_FILE"
printf 'get "%s" "%s/peer.bin"\n' "$remote" "$work" >"$work/batch"

ours=()
peer=()
for ((round = 1; round <= rounds; round++)); do
    rm -rf "$work/data" "$work/out" "$work/peer.bin"
    output=$(QUILLMERE_BENCH_PASSWORD="$QM_PASSWORD" "$build/bench/driver/quillmere-bench-driver" \
        --data "$work/data" --destination "$work/out" --protocol sftp --host "$QM_HOST" \
        --port "$QM_SSHD_PORT" --user "$QM_USER" --host-key "$QM_SSHD_HOST_KEY_ED25519" --file "$remote")
    rate=$(awk '/^mib_per_second/ {print $2}' <<<"$output")
    rss=$(awk '/^peak_rss_kib/ {print $2}' <<<"$output")
    ours+=("$rate")
    echo "round $round: driver $rate MiB/s, peak memory $((rss / 1024)) MiB"

    start=$(date +%s.%N)
    sftp -q -b "$work/batch" -i "$QM_KEY_ED25519" -P "$QM_SSHD_PORT" \
        -o UserKnownHostsFile="$QM_SSHD_KNOWN_HOSTS" -o BatchMode=yes "$QM_USER@$QM_HOST" >/dev/null
    end=$(date +%s.%N)
    rate=$(python3 -c "print(f'{$QM_DATA_BENCH_SIZE / ($end - $start) / 1048576:.1f}')")
    peer+=("$rate")
    echo "round $round: sftp $rate MiB/s"
done
rm -rf "$work/out" "$work/peer.bin"

python3 - "${ours[*]}" "${peer[*]}" <<'PY'
import statistics, sys
ours = statistics.median(float(x) for x in sys.argv[1].split())
peer = statistics.median(float(x) for x in sys.argv[2].split())
print(f"median: driver {ours:.1f} MiB/s, sftp {peer:.1f} MiB/s, ratio {ours / peer:.2f}x")
PY
