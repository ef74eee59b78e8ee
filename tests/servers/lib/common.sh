# Shared helpers of the loopback test servers. Sourced, never run.
#
# Every server listens on 127.0.0.1 only. A "state folder" holds one set of servers: their
# configuration, keys, logs, pid files and the environment file the tests read. Several state
# folders (one per build folder) may run side by side; the test user is shared between them.

readonly QM_HOST=127.0.0.1
readonly QM_TEST_USER=quillmere-test
readonly QM_TEST_PASSWORD='Quillmere-Test-Password-7'
readonly QM_TEST_HOME=/var/lib/quillmere-test
readonly QM_KEY_PASSPHRASE='quillmere key passphrase'
# Ports below the kernel's ephemeral range, so client sockets never take a port we hand out.
readonly QM_PORT_MIN=20000
readonly QM_PORT_MAX=32000
readonly QM_GLOBAL_DIR=/run/quillmere-test-servers
# Debian's interpreter, which has the packaged modules (another python3 may come first in PATH).
readonly QM_PYTHON=/usr/bin/python3
readonly QM_SERVERS_LIB_DIR="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"

qm_log() { printf '[servers] %s\n' "$*" >&2; }
qm_die() {
    printf '[servers] error: %s\n' "$*" >&2
    exit 1
}

qm_require_root() {
    [ "$(id -u)" -eq 0 ] || qm_die "the test servers must be started as root (they log in a dedicated user)"
}

qm_require_tools() {
    local tool
    for tool in "$@"; do
        command -v "$tool" >/dev/null 2>&1 || qm_die "missing tool '$tool': run scripts/install-deps.sh"
    done
}

# Holds an exclusive lock on a machine-wide file while running a command. Serialises what several
# state folders share: the test user, /etc/shadow, port choice.
qm_with_global_lock() {
    mkdir -p "$QM_GLOBAL_DIR"
    (
        flock -w 120 9 || qm_die "timed out waiting for $QM_GLOBAL_DIR/lock"
        "$@"
    ) 9>"$QM_GLOBAL_DIR/lock"
}

# --- the test user -----------------------------------------------------------------------------

qm_ensure_user_locked() {
    if ! getent passwd "$QM_TEST_USER" >/dev/null; then
        local group=(--user-group)
        getent group "$QM_TEST_USER" >/dev/null && group=(--gid "$QM_TEST_USER")
        useradd --create-home --home-dir "$QM_TEST_HOME" --shell /bin/bash "${group[@]}" \
            --comment "Quillmere loopback test user" "$QM_TEST_USER" ||
            qm_die "cannot create user $QM_TEST_USER"
    fi
    mkdir -p "$QM_TEST_HOME"
    chown "$QM_TEST_USER:" "$QM_TEST_HOME"
    chmod 0755 "$QM_TEST_HOME"
    # sshd without PAM checks the hash in /etc/shadow itself; a locked or empty field refuses login.
    local current
    current=$(getent shadow "$QM_TEST_USER" | cut -d: -f2)
    if ! qm_password_matches "$current"; then
        printf '%s:%s\n' "$QM_TEST_USER" "$QM_TEST_PASSWORD" | chpasswd || qm_die "chpasswd failed"
    fi
    if [ -n "$(getent shadow "$QM_TEST_USER" | cut -d: -f8)" ]; then
        usermod --expiredate '' "$QM_TEST_USER" >/dev/null 2>&1 || true
    fi
    # vsftpd's PAM stack refuses users listed in /etc/ftpusers and shells missing from /etc/shells.
    if [ -f /etc/ftpusers ] && grep -qx "$QM_TEST_USER" /etc/ftpusers; then
        sed -i "/^${QM_TEST_USER}\$/d" /etc/ftpusers
    fi
    grep -qx /bin/bash /etc/shells || echo /bin/bash >>/etc/shells
}

qm_password_matches() {
    local hash=$1
    case "$hash" in '' | '!'* | '*'*) return 1 ;; esac
    "$QM_PYTHON" - "$hash" "$QM_TEST_PASSWORD" <<'EOF' 2>/dev/null
import sys, warnings
warnings.simplefilter("ignore")
import crypt
sys.exit(0 if crypt.crypt(sys.argv[2], sys.argv[1]) == sys.argv[1] else 1)
EOF
}

qm_ensure_user() { qm_with_global_lock qm_ensure_user_locked; }

# True when the test user can read a path (every folder above it must be searchable).
qm_user_can_read() { runuser -u "$QM_TEST_USER" -- test -r "$1"; }

# --- state folder ------------------------------------------------------------------------------

qm_state_init() {
    local state=$1
    [ -n "$state" ] || qm_die "no state folder given"
    mkdir -p "$state"
    QM_STATE=$(cd "$state" && pwd -P)
    mkdir -p "$QM_STATE/env.d" "$QM_STATE/logs" "$QM_STATE/run"
    chmod 0755 "$QM_STATE"
    export QM_STATE
}

# The folder for what the test user must read (served data, authorized keys). It lives in the state
# folder when every folder above it is searchable by that user, otherwise in a machine-wide place
# keyed by the state folder's path.
qm_public_dir() {
    if [ -f "$QM_STATE/public-dir" ]; then
        cat "$QM_STATE/public-dir"
        return
    fi
    local candidate="$QM_STATE/public"
    mkdir -p "$candidate"
    chmod 0755 "$candidate"
    if ! qm_user_can_read "$candidate"; then
        local key
        key=$(printf '%s' "$QM_STATE" | sha256sum | cut -c1-16)
        candidate="/var/tmp/quillmere-test-servers-$key"
        mkdir -p "$candidate"
        chmod 0755 "$candidate"
        qm_user_can_read "$candidate" || qm_die "the test user cannot reach $candidate"
    fi
    printf '%s\n' "$candidate" >"$QM_STATE/public-dir"
    printf '%s\n' "$candidate"
}

# --- environment fragments ---------------------------------------------------------------------

# Each server writes KEY=VALUE lines to env.d/<name>.env; the merged servers.env (shell) and
# servers.json (tests) are rebuilt from every fragment present.
qm_write_fragment() {
    local name=$1
    shift
    local tmp="$QM_STATE/env.d/.$name.env.tmp"
    : >"$tmp"
    local line
    for line in "$@"; do
        printf '%s\n' "$line" >>"$tmp"
    done
    mv -f "$tmp" "$QM_STATE/env.d/$name.env"
    qm_merge_environment
}

# Prints the port that the fragment of server NAME records under KEY_PORT, or nothing where there is none.
qm_fragment_port() {
    local fragment=$QM_STATE/env.d/$1.env
    [ -f "$fragment" ] && sed -n "s/^${2}_PORT=//p" "$fragment"
    return 0
}

qm_remove_fragment() {
    rm -f "$QM_STATE/env.d/$1.env"
    qm_merge_environment
}

qm_merge_environment() {
    (
        flock -w 60 9 || qm_die "timed out locking the environment file"
        "$QM_PYTHON" "$QM_SERVERS_LIB_DIR/merge_env.py" "$QM_STATE"
    ) 9>"$QM_STATE/env.d/.lock"
}

# --- ports -------------------------------------------------------------------------------------

# Prints "FIRST LAST" for every live reservation, dropping those whose owner has gone.
qm_live_reservations() {
    local file first last pid
    for file in "$QM_GLOBAL_DIR"/ports/*; do
        [ -f "$file" ] || continue
        pid=$(cat "$file" 2>/dev/null || true)
        if [ -n "$pid" ] && ! kill -0 "$pid" 2>/dev/null; then
            rm -f "$file"
            continue
        fi
        IFS=- read -r first last <<<"$(basename "$file")"
        echo "$first $last"
    done
}

# Prints the first port of a free block of COUNT ports and records the block as reserved by the
# current shell until a server claims it. Call under qm_with_global_lock.
qm_reserve_ports_locked() {
    local count=$1 owner_file=$2 attempt first p ok
    mkdir -p "$QM_GLOBAL_DIR/ports"
    local -A taken=()
    for p in $(ss -Htan 2>/dev/null | awk '{ n = split($4, a, ":"); print a[n] }'); do
        taken[$p]=1
    done
    local -a ranges=()
    mapfile -t ranges < <(qm_live_reservations)
    local range r_first r_last
    for attempt in $(seq 1 500); do
        first=$((QM_PORT_MIN + (RANDOM * 32768 + RANDOM) % (QM_PORT_MAX - QM_PORT_MIN - count)))
        ok=1
        for range in "${ranges[@]}"; do
            read -r r_first r_last <<<"$range"
            if [ "$first" -le "$r_last" ] && [ $((first + count - 1)) -ge "$r_first" ]; then
                ok=0
                break
            fi
        done
        if [ "$ok" -eq 1 ]; then
            for ((p = first; p < first + count; p++)); do
                if [ -n "${taken[$p]:-}" ]; then
                    ok=0
                    break
                fi
            done
        fi
        if [ "$ok" -eq 1 ]; then
            local file="$QM_GLOBAL_DIR/ports/$first-$((first + count - 1))"
            echo "$$" >"$file"
            echo "$file" >"$owner_file"
            echo "$first"
            return 0
        fi
    done
    return 1
}

qm_reserve_ports() {
    local out
    out=$(qm_with_global_lock qm_reserve_ports_locked "$@") || qm_die "no free block of $1 ports"
    echo "$out"
}

# Hands a reservation over to the server that now owns it (so it outlives the start script).
qm_claim_reservation() {
    local owner_file=$1 pid=$2
    [ -f "$owner_file" ] || return 0
    local file
    file=$(cat "$owner_file")
    [ -f "$file" ] && echo "$pid" >"$file"
    return 0
}

qm_release_reservation() {
    local owner_file=$1
    [ -f "$owner_file" ] || return 0
    rm -f "$(cat "$owner_file")" "$owner_file"
}

# --- processes ---------------------------------------------------------------------------------

# Waits until PID listens on 127.0.0.1:PORT. Fails at once when the process has exited.
qm_wait_listening() {
    local pid=$1 port=$2 deadline=$((SECONDS + ${3:-15}))
    while [ "$SECONDS" -lt "$deadline" ]; do
        kill -0 "$pid" 2>/dev/null || return 1
        if [ -n "$(ss -Hltn "( sport = :$port )" 2>/dev/null)" ]; then
            return 0
        fi
        sleep 0.05
    done
    return 1
}

# Prints PID's descendants, deepest last.
qm_descendants() {
    local child
    for child in $(ps -o pid= --ppid "$1" 2>/dev/null); do
        echo "$child"
        qm_descendants "$child"
    done
}

# Prints the processes that hold an established TCP connection whose local port is PORT: the
# sessions of the server listening there, whoever their parent is now.
qm_session_pids() {
    ss -Htanp state established "( sport = :$1 )" 2>/dev/null |
        grep -o 'pid=[0-9]*' | cut -d= -f2 | sort -u
}

# True when PID is alive and its command line or its executable's path mentions MARKER (guards against a
# reused pid). Servers that rewrite their process title (ProFTPD, Pure-FTPd) are told by their executable.
qm_pid_is() {
    local pid=$1 marker=$2
    [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null || return 1
    tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | grep -qF -- "$marker" && return 0
    readlink "/proc/$pid/exe" 2>/dev/null | grep -qF -- "$marker"
}

# Waits up to SECONDS for every PID to end (a zombie counts as ended: its parent may be gone).
qm_wait_gone() {
    local limit=$1
    shift
    local deadline=$((SECONDS + limit)) p alive
    while true; do
        alive=0
        for p in "$@"; do
            if kill -0 "$p" 2>/dev/null && [ "$(ps -o stat= -p "$p" 2>/dev/null | cut -c1)" != Z ]; then
                alive=1
                break
            fi
        done
        [ "$alive" -eq 0 ] && return 0
        [ "$SECONDS" -ge "$deadline" ] && return 1
        sleep 0.05
    done
}

# Ends PIDS and verifies they are gone: SIGTERM first, SIGKILL for what is left after a few seconds.
# Fails only when something survives SIGKILL.
qm_end_processes() {
    [ "$#" -gt 0 ] || return 0
    kill -TERM "$@" 2>/dev/null || true
    qm_wait_gone 5 "$@" && return 0
    kill -KILL "$@" 2>/dev/null || true
    qm_wait_gone 5 "$@" || qm_die "processes survived SIGKILL: $*"
}

# Stops a server: its listener, every session still connected to its port and every descendant.
qm_stop_server() {
    local pidfile=$1 marker=$2 port=${3:-}
    local pid="" pids=()
    [ -f "$pidfile" ] && pid=$(cat "$pidfile")
    if [ -n "$pid" ] && qm_pid_is "$pid" "$marker"; then
        pids+=("$pid")
        mapfile -t -O "${#pids[@]}" pids < <(qm_descendants "$pid")
    fi
    # Sessions outlive their listener (vsftpd's do), so they are found by their connection too;
    # only when the listener was ours, since a dead server's port may belong to someone else now.
    if [ -n "$port" ] && [ "${#pids[@]}" -gt 0 ]; then
        mapfile -t -O "${#pids[@]}" pids < <(qm_session_pids "$port")
    fi
    qm_end_processes "${pids[@]}"
    rm -f "$pidfile"
}

# Stops a server as qm_stop_server does and gives its block of ports back.
qm_stop_and_release() {
    local pidfile=$1 marker=$2 port=$3 reservation=$4
    qm_stop_server "$pidfile" "$marker" "$port"
    qm_release_reservation "$reservation"
}

# Starts a server and verifies that it listens. Reserves a block of COUNT ports, calls LAUNCH with
# the block's first port (LAUNCH writes the configuration, spawns the server with qm_spawn and prints
# its pid) and waits until the server listens there. A server that exits or never listens is ended
# with its descendants and its block given back; three blocks are tried. On success the pid file
# names the server, the block is the server's, and QM_STARTED_PORT and QM_STARTED_PID are set.
qm_start_server() {
    local name=$1 count=$2 reservation=$3 pidfile=$4 log=$5 launch=$6
    local attempt port pid pids
    for attempt in 1 2 3; do
        port=$(qm_reserve_ports "$count" "$reservation")
        pid=$("$launch" "$port") || qm_die "$name could not be launched"
        if qm_wait_listening "$pid" "$port"; then
            echo "$pid" >"$pidfile"
            qm_claim_reservation "$reservation" "$pid"
            QM_STARTED_PORT=$port
            QM_STARTED_PID=$pid
            return 0
        fi
        mapfile -t pids < <(qm_descendants "$pid")
        qm_end_processes "$pid" "${pids[@]}"
        qm_release_reservation "$reservation"
    done
    qm_show_log "$log"
    qm_die "$name did not start"
}

# Starts a command as a daemon of its own session, its output in LOG, and prints its pid.
qm_spawn() {
    local log=$1
    shift
    setsid "$@" </dev/null >>"$log" 2>&1 &
    echo $!
}

qm_show_log() {
    local log=$1
    [ -f "$log" ] || return 0
    qm_log "last lines of $log:"
    tail -n 30 "$log" >&2
}
