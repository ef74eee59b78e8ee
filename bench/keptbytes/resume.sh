#!/usr/bin/env bash
# Times a Resume after a Pause at full speed: from the Resume to the first new byte of the job, with the page
# cache emptied in between, for a 1 GiB file and a folder of 2,000 files over SFTP, into ext4, exFAT and
# sshfs as tests/filesystems/harness.sh mounts them. Each job is paused once half of it is durable, then
# resumed in the same engine ("resume") or after a quit and a start over the same data folder ("restart").
# Needs root (the mounts, the servers, the page cache). Several drivers, each built from another commit, run
# alternately round by round, so that a before and an after meet the same load.
#
# usage: bench/keptbytes/resume.sh [--driver NAME=PATH]... [--disks ext4,exfat,sshfs] [BUILD_DIR] [ROUNDS]
#        (defaults: the driver of BUILD_DIR, every disk, build, 3)
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
# shellcheck source=bench/lib.sh
source "$root/bench/lib.sh"

drivers=()
disks=ext4,exfat,sshfs
positional=()
while [ $# -gt 0 ]; do
    case "$1" in
    --driver)
        drivers+=("$2")
        shift 2
        ;;
    --disks)
        disks=$2
        shift 2
        ;;
    -h | --help)
        sed -n '2,11p' "$0" | sed 's/^# \{0,1\}//'
        exit 0
        ;;
    *)
        positional+=("$1")
        shift
        ;;
    esac
done

bench_init "${positional[@]}"
if [ ${#drivers[@]} -eq 0 ]; then
    bench_build quillmere-bench-driver
    drivers=("this build=$build/bench/driver/quillmere-bench-driver")
fi
bench_servers sshd

disk_state="$bench_work/disks"
harness="$root/tests/filesystems/harness.sh"
teardown() {
    local kind
    for kind in ${disks//,/ }; do
        bash "$harness" "$disk_state" teardown "$kind" >/dev/null 2>&1 || true
    done
    rm -rf "$bench_work"
}
trap teardown EXIT
mounts=()
for kind in ${disks//,/ }; do
    QUILLMERE_FS_IMAGE_SIZE=3G bash "$harness" "$disk_state" setup "$kind" "$state" 2>/dev/null
    # shellcheck disable=SC1090
    status=$(sed -n 's/^STATUS=//p' "$disk_state/$kind.env")
    if [ "$status" != mounted ]; then
        echo "$kind: $(sed -n 's/^REASON=//p' "$disk_state/$kind.env")" >&2
        exit 1
    fi
    mounts+=("$kind=$(sed -n 's/^MOUNT=//p' "$disk_state/$kind.env")")
done

args=(--rounds "$rounds" --work "$bench_work")
for each in "${drivers[@]}"; do args+=(--driver "$each"); done
for each in "${mounts[@]}"; do args+=(--disk "$each"); done
python3 "$here/resume.py" "${args[@]}"
