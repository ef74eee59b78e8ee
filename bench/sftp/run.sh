#!/usr/bin/env bash
# Reads the 1 GiB benchmark file from the loopback sshd with the SFTP client (through the engine's read
# pipeline, into memory) and with OpenSSH's sftp (into /dev/null), alternately and in one run, and prints
# throughput, CPU seconds and peak memory of each and the ratio of the medians. Needs root, like the
# servers.
#
# usage: bench/sftp/run.sh [BUILD_DIR] [ROUNDS]     (defaults: build, 3)
set -euo pipefail

root="$(cd "$(dirname "$0")/../.." && pwd)"
# shellcheck source=bench/lib.sh
source "$root/bench/lib.sh"
bench_init "$@"
bench_build quillmere-sftp-bench
bench_servers sshd

remote="$QM_SSHD_REMOTE_ROOT/$QM_DATA_BENCH_FILE"
batch="$bench_work/batch"
printf 'get "%s" /dev/null\n' "$remote" >"$batch"

python3 "$root/bench/sftp/compare.py" --rounds "$rounds" --bytes "$QM_DATA_BENCH_SIZE" \
    --ours "$build/bench/sftp/quillmere-sftp-bench" --host "$QM_HOST" --port "$QM_SSHD_PORT" \
    --user "$QM_USER" --key "$QM_KEY_ED25519" --host-key "$QM_SSHD_HOST_KEY_ED25519" --path "$remote" \
    --known-hosts "$QM_SSHD_KNOWN_HOSTS" --batch "$batch"
