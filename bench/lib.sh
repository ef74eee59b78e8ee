# shellcheck shell=bash
# Shared set-up of the benchmark scripts: the build folder and rounds from the command line, a private
# scratch folder, the build, and the loopback servers with their benchmark data. Sourced, never run.
#
#   source "$root/bench/lib.sh"
#   bench_init "$@"                      # sets build, rounds, state, bench_work
#   bench_build TARGET...                # configures the build folder if needed, builds the targets
#   bench_servers sshd|ftps...           # (re)starts those servers, makes the data, exports QM_*

bench_root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

# bench_init [BUILD_DIR] [ROUNDS]   (defaults: build, 3)
# The scratch folder lives in the build folder, on the disk the downloads are timed on, and goes at exit.
bench_init() {
    build=$(realpath -m "${1:-$bench_root/build}")
    rounds=${2:-3}
    if ! [[ "$rounds" =~ ^[1-9][0-9]*$ ]]; then
        echo "ROUNDS must be a whole number above 0, not '$rounds'" >&2
        exit 2
    fi
    state=${QUILLMERE_TEST_SERVERS:-$build/test-servers}
    mkdir -p "$build"
    bench_work=$(mktemp -d "$build/bench-work.XXXXXX")
    trap 'rm -rf "$bench_work"' EXIT
}

# Runs a command with its output kept aside, shown only when it fails.
bench_quietly() {
    "$@" >"$bench_work/log" 2>&1 || {
        cat "$bench_work/log" >&2
        exit 1
    }
}

bench_build() {
    if [ ! -f "$build/CMakeCache.txt" ]; then
        bench_quietly cmake -S "$bench_root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
    fi
    bench_quietly cmake --build "$build" --target "$@" -j4
}

bench_servers() {
    local what
    for what in "$@"; do
        bench_quietly bash "$bench_root/scripts/servers.sh" --state "$state" start "$what"
    done
    bench_quietly bash "$bench_root/scripts/servers.sh" --state "$state" bench-data
    # shellcheck disable=SC1091
    source "$state/servers.env"
}
