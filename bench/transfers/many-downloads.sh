#!/usr/bin/env bash
# A connection window's transfers pane (offscreen) while the application model downloads the 2,000 files of
# 4 KiB of the engine's `sftp-jobs` scenario as 2,000 jobs from the loopback sshd, at the editor's default
# limit of 3: the lateness of a 5 ms probe timer, files per second and the time to the last job finished.
# Each round then runs the engine's benchmark driver on the same files, so that the engine's own rate
# without a window (`bench/run.sh --only sftp-jobs` measures it beside the peers) is taken at the same
# moments. Prints the load average before and after each. Needs root, like the servers.
#
# usage: bench/transfers/many-downloads.sh [BUILD_DIR] [ROUNDS]     (defaults: build, 3)
set -euo pipefail

root="$(cd "$(dirname "$0")/../.." && pwd)"
# shellcheck source=bench/lib.sh
source "$root/bench/lib.sh"
bench_init "$@"
bench_build quillmere-many-downloads-bench quillmere-bench-driver
# The 2,000 files come with the servers' own data; the larger benchmark data is not needed.
bench_quietly bash "$root/scripts/servers.sh" --state "$state" start sshd
# shellcheck disable=SC1091
source "$state/servers.env"

# The same files under the same names as the engine's scenario: sorted, the first 2,000, each published
# flat under its path with "-" for "/".
list="$bench_work/files"
(cd "$QM_DATA_DIR" && find "$QM_DATA_MANY_DIR" -type f | LC_ALL=C sort | head -n 2000) |
    while IFS= read -r relative; do
        name=${relative#"$QM_DATA_MANY_DIR"/}
        printf '%s/%s\t%s\n' "$QM_SSHD_REMOTE_ROOT" "$relative" "${name//\//-}"
    done >"$list"

for round in $(seq 1 "$rounds"); do
    echo "round $round: load average before $(cut -d' ' -f1-3 /proc/loadavg)"
    # The data folder (TMPDIR) and the downloads on the disk the engine's benchmark writes to.
    rm -rf "$bench_work/run"
    mkdir -p "$bench_work/run/tmp"
    TMPDIR="$bench_work/run/tmp" QT_QPA_PLATFORM=offscreen QUILLMERE_BENCH_PASSWORD="$QM_PASSWORD" \
        "$build/bench/transfers/quillmere-many-downloads-bench" --files-from "$list" \
        --destination "$bench_work/run/out" --host "$QM_HOST" --port "$QM_SSHD_PORT" --user "$QM_USER" \
        --host-key "$QM_SSHD_HOST_KEY_ED25519" --limit 3
    echo "round $round: load average after $(cut -d' ' -f1-3 /proc/loadavg)"
    rm -rf "$bench_work/run"
    echo "round $round, the engine alone: load average before $(cut -d' ' -f1-3 /proc/loadavg)"
    QUILLMERE_BENCH_PASSWORD="$QM_PASSWORD" "$build/bench/driver/quillmere-bench-driver" \
        --data "$bench_work/run/data" --destination "$bench_work/run/out" --protocol sftp --host "$QM_HOST" \
        --port "$QM_SSHD_PORT" --user "$QM_USER" --host-key "$QM_SSHD_HOST_KEY_ED25519" \
        --files-from "$list" --limit 3 | grep -E '^(files|seconds|files_per_second) '
    echo "round $round, the engine alone: load average after $(cut -d' ' -f1-3 /proc/loadavg)"
done
