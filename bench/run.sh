#!/usr/bin/env bash
# Times the download engine (its benchmark driver: queue, coordinator, worker and protocol client, writing
# durably into a fresh destination) against the tools people use today, in one run, on the same loopback
# servers and data, alternately round by round, and prints every run and a table of medians, ratios, the
# engine's peak memory and each scenario's target. Needs root, like the servers; takes a while (the serial
# lftp mirror alone runs for minutes).
#
# usage: bench/run.sh [--only NAMES] [BUILD_DIR] [ROUNDS]     (defaults: all, build, 3)
#
# NAMES: comma-separated scenario names or patterns (e.g. --only 'sftp-file,ftps-*'):
#   sftp-file            1 GiB over SFTP              vs OpenSSH sftp (default settings), lftp; and, for the
#                        transport alone, ssh cat into a byte count and the engine's SFTP client into memory
#   rclone-file          1 GiB over SFTP from rclone serve sftp (a server that reads files as streams)
#                        vs OpenSSH sftp from it; and the engine's SFTP client into memory
#   ftps-explicit-file   1 GiB over FTPS, explicit    vs curl, lftp; and curl into /dev/null
#   ftps-implicit-file   1 GiB over FTPS, implicit    vs curl, lftp; and curl into /dev/null
#                        (the three files also with the engine's syncs turned off, durability aside; and
#                        the engine's local file steps and flushes for one such file alone, the disk alone)
#   sftp-folder          2,000 files of 4 KiB in nested folders over SFTP   vs sftp -r
#   sftp-folder-20000    20,000 files of 4 KiB over SFTP                    vs sftp -r
#   ftps-folder          2,000 files over FTPS        vs lftp mirror, serial and --parallel=8
#   sftp-relay           1 GiB over SFTP through a relay delaying each direction by 25 ms   vs sftp
#   sftp-jobs            the 2,000 files of 4 KiB as 2,000 jobs at a limit of 3   vs sftp -b (one get each);
#                        and the engine with its syncs turned off, durability aside; the engine's local
#                        file steps and flushes for those jobs alone, the disk alone; and the least local
#                        work a durable download of them needs (data flushed, one rename, the folder flush
#                        and the queue commit shared by the jobs waiting), the floor
#   sftp-jobs-relay      200 of them as 200 jobs through the 25 ms relay           vs sftp -b through it
#   ftps-jobs            the 2,000 files as 2,000 jobs over FTPS explicit          vs lftp mget
#   sftp-jobs-10000      10,000 files as 10,000 jobs: files/s and the data folder's bytes written
#   resume-after-pause   (alone) Resume -> first new byte after a Pause at full speed, cold cache, for the
#                        1 GiB file and the 2,000-file folder into ext4, exFAT and sshfs: runs
#                        bench/keptbytes/resume.sh, which compares drivers of several builds
#
# Over SFTP the engine signs in with the same key as the OpenSSH peers. Where it downloads one job a file, its
# driver first lists the files' folders, as the application's browser had before the user chose to download;
# that listing is timed apart and left out of the engine's time.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
# shellcheck source=bench/lib.sh
source "$root/bench/lib.sh"

only=all
positional=()
while [ $# -gt 0 ]; do
    case "$1" in
    --only)
        [ $# -ge 2 ] || {
            echo "--only needs a value" >&2
            exit 2
        }
        only=$2
        shift 2
        ;;
    --only=*)
        only=${1#--only=}
        shift
        ;;
    -h | --help)
        sed -n '2,37p' "$0" | sed 's/^# \{0,1\}//'
        exit 0
        ;;
    *)
        positional+=("$1")
        shift
        ;;
    esac
done
[ ${#positional[@]} -le 2 ] || {
    echo "usage: bench/run.sh [--only NAMES] [BUILD_DIR] [ROUNDS]" >&2
    exit 2
}

if [ "$only" = resume-after-pause ]; then
    exec bash "$root/bench/keptbytes/resume.sh" "${positional[@]}"
fi

servers=$(python3 "$root/bench/compare.py" --only "$only" --list)
bench_init "${positional[@]}"
bench_build quillmere-bench-driver quillmere-bench-relay quillmere-sftp-bench quillmere-bench-nosync \
    quillmere-bench-durable-steps
# shellcheck disable=SC2086
bench_servers $servers

python3 "$root/bench/compare.py" --rounds "$rounds" --only "$only" --work "$bench_work" \
    --driver "$build/bench/driver/quillmere-bench-driver" --relay "$build/bench/relay/quillmere-bench-relay" \
    --sftp-bench "$build/bench/sftp/quillmere-sftp-bench" --nosync "$build/bench/nosync/quillmere-bench-nosync.so" \
    --durable-steps "$build/bench/steps/quillmere-bench-durable-steps"
