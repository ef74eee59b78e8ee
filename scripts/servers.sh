#!/usr/bin/env bash
# Starts, stops and describes the loopback test servers outside CTest (benchmarks, a test binary
# run by hand, trying the client against them). Needs root, like the tests.
#
# usage: scripts/servers.sh [--state DIR] start [all|sshd|ftps|proftpd|pureftpd|rclone]
#        scripts/servers.sh [--state DIR] stop [all|sshd|ftps|proftpd|pureftpd|rclone]
#        scripts/servers.sh [--state DIR] status
#        scripts/servers.sh [--state DIR] env          print the QM_* variables (eval "$(…)")
#        scripts/servers.sh [--state DIR] json         print the path of servers.json
#        scripts/servers.sh [--state DIR] bench-data   also make the 1 GiB benchmark file
#
# The state folder is DIR, else $QUILLMERE_TEST_SERVERS, else build/test-servers (the one CTest
# uses for the default build folder). A test binary finds servers started elsewhere through
# QUILLMERE_TEST_SERVERS=DIR.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
harness="$root/tests/servers/harness.sh"
state=${QUILLMERE_TEST_SERVERS:-$root/build/test-servers}

usage() {
    sed -n '2,15p' "$0" | sed 's/^# \{0,1\}//' >&2
    exit 2
}

while [ $# -gt 0 ]; do
    case "$1" in
    --state)
        [ $# -ge 2 ] || usage
        state=$2
        shift 2
        ;;
    --state=*)
        state=${1#--state=}
        shift
        ;;
    -h | --help) usage ;;
    *) break ;;
    esac
done
[ $# -ge 1 ] || usage
command=$1
shift

as_root() {
    if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

case "$command" in
start)
    as_root bash "$harness" "$state" data
    as_root bash "$harness" "$state" start "${1:-all}"
    echo "servers described in $state/servers.env and $state/servers.json" >&2
    ;;
stop) as_root bash "$harness" "$state" stop "${1:-all}" ;;
status) as_root bash "$harness" "$state" status ;;
bench-data) as_root bash "$harness" "$state" bench-data ;;
env)
    [ -f "$state/servers.env" ] || {
        echo "no servers described in $state: run scripts/servers.sh start" >&2
        exit 1
    }
    cat "$state/servers.env"
    ;;
json) echo "$state/servers.json" ;;
*) usage ;;
esac
