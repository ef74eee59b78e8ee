#!/usr/bin/env bash
# Thirty small files (10 MB together) as thirty jobs over explicit FTPS from the loopback servers that hold
# their user to two sessions (ProFTPD's MaxClientsPerUser 2, Pure-FTPd's -y 2:0), at the default of 3
# downloads at once, timed by the engine's benchmark driver in three settings, round by round:
#   window       a connection window's browsing session holds one of the two places all along (the
#                driver's listing connection, kept open)
#   closed       the same with the window closed
#   one          one download at a time with the window closed: the time one connection needs, which the
#                window's row should come close to
# Prints each run's seconds and back-offs ("Retry scheduled" records), then the median seconds of each.
# DRIVER times another build of the driver (one from an earlier commit, say) on the same servers and files.
# Needs root, like the servers.
#
# usage: bench/limit/per-user-limit.sh [BUILD_DIR] [ROUNDS] [DRIVER]     (defaults: build, 3, BUILD_DIR's)
set -euo pipefail

root="$(cd "$(dirname "$0")/../.." && pwd)"
# shellcheck source=bench/lib.sh
source "$root/bench/lib.sh"
driver_arg=${3:-}
bench_init "${1:-}" "${2:-3}"
driver=${driver_arg:-$build/bench/driver/quillmere-bench-driver}
if [ -z "$driver_arg" ]; then
    bench_build quillmere-bench-driver
fi
for server in proftpd pureftpd; do
    bench_quietly bash "$root/scripts/servers.sh" --state "$state" start "$server"
done
# shellcheck disable=SC1091
source "$state/servers.env"

# The files, in a folder of their own among the served data: 30 of 349,525 bytes, pseudo-random.
folder="$QM_DATA_SCRATCH_DIR/bench-limit-$$"
mkdir -p "$QM_DATA_DIR/$folder"
trap 'rm -rf "$bench_work" "${QM_DATA_DIR:?}/$folder"' EXIT
chmod 0755 "$QM_DATA_DIR/$folder"
list="$bench_work/files"
: >"$list"
for index in $(seq -w 1 30); do
    head -c 349525 /dev/urandom >"$QM_DATA_DIR/$folder/f$index.bin"
    chmod 0644 "$QM_DATA_DIR/$folder/f$index.bin"
    printf '/%s/f%s.bin\n' "$folder" "$index" >>"$list"
done

# One run: prints "<seconds> <back-offs>", or fails with the driver's words.
run() { # SERVER SETTING
    local port certificate user=$QM_USER limit=3 extra=()
    case $1 in
    proftpd) port=$QM_PROFTPD_LIMITED_PORT certificate=$QM_PROFTPD_CERT_DER ;;
    # The limited Pure-FTPd counts a login of its own, which no other instance on the machine shares.
    pureftpd) port=$QM_PUREFTPD_LIMITED_PORT certificate=$QM_PUREFTPD_CERT_DER user=$QM_PUREFTPD_LIMITED_USER ;;
    esac
    case $2 in
    window) extra=(--keep-listing-session) ;;
    one) limit=1 ;;
    esac
    rm -rf "$bench_work/run"
    # The server counts a closed session until its process has ended: the last run's may still be ending.
    sleep 2
    QUILLMERE_BENCH_PASSWORD="$QM_PASSWORD" "$driver" --data "$bench_work/run/data" \
        --destination "$bench_work/run/out" --protocol ftpsExplicit --host "$QM_HOST" --port "$port" \
        --user "$user" --certificate "$certificate" --files-from "$list" --limit "$limit" --timeout 900 \
        "${extra[@]}" >"$bench_work/out" 2>&1 || {
        cat "$bench_work/out" >&2
        return 1
    }
    [ "$(awk '$1 == "files" { print $2 }' "$bench_work/out")" = 30 ] || {
        echo "not every file arrived" >&2
        cat "$bench_work/out" >&2
        return 1
    }
    awk '$1 == "seconds" { s = $2 } $1 == "back_offs" { b = $2 } END { print s, (b == "" ? "?" : b) }' \
        "$bench_work/out"
}

declare -A times
for round in $(seq 1 "$rounds"); do
    for server in proftpd pureftpd; do
        for setting in window closed one; do
            read -r seconds backoffs < <(run "$server" "$setting")
            echo "round $round $server $setting: ${seconds} s, back-offs $backoffs (load $(cut -d' ' -f1 /proc/loadavg))"
            times[$server-$setting]+="$seconds "
        done
    done
done
echo
echo "median seconds over $rounds round(s):"
for server in proftpd pureftpd; do
    for setting in window closed one; do
        # shellcheck disable=SC2086
        median=$(printf '%s\n' ${times[$server-$setting]} | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }')
        echo "  $server $setting: $median"
    done
done
