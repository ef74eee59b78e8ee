#!/usr/bin/env bash
# Reads the 1 GiB benchmark file from the loopback vsftpd (explicit TLS) through the FTPS client's session
# and reader (blocks of 1 MiB, kept nowhere) and with curl (into /dev/null), alternately and in one run, and
# prints throughput, CPU seconds and peak memory of each and the ratio of the medians. Then the time per
# small file: open, read and close of 100 files of 4 KiB through one session, beside curl fetching the same
# files over one reused connection. Needs root, like the servers.
#
# usage: bench/ftps/run.sh [BUILD_DIR] [ROUNDS]     (defaults: build, 3)
set -euo pipefail

root="$(cd "$(dirname "$0")/../.." && pwd)"
# shellcheck source=bench/lib.sh
source "$root/bench/lib.sh"
bench_init "$@"
bench_build quillmere-ftps-bench
bench_servers ftps

export QM_PASSWORD
remote_root=$QM_FTPS_REMOTE_ROOT
python3 "$root/bench/ftps/compare.py" --rounds "$rounds" --bytes "$QM_DATA_BENCH_SIZE" \
    --ours "$build/bench/ftps/quillmere-ftps-bench" --host "$QM_HOST" --port "$QM_FTPS_EXPLICIT_PORT" \
    --user "$QM_USER" --certificate-der "$QM_FTPS_CERT_DER" --certificate-pem "$QM_FTPS_CERT_PEM" \
    --large "$remote_root/$QM_DATA_BENCH_FILE" \
    --small-folder "$remote_root/$QM_DATA_BENCH_MANY_DIR/d00/e00" \
    --small-local-folder "$QM_DATA_DIR/$QM_DATA_BENCH_MANY_DIR/d00/e00"
