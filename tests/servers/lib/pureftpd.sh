# Pure-FTPd on 127.0.0.1, from Debian's package unpacked into the state folder. Sourced by harness.sh.
#
# Two processes, set up as administrators set it up (`-A -E -Y 2`: everyone changed into their own root, no
# anonymous logins, TLS required), with explicit TLS:
#   explicit  no limit of sessions per user
#   limited   at most QM_PUREFTPD_CLIENTS_PER_USER sessions per user (-y)
# The test user is a virtual user of Pure-FTPd's own password database, with the test user's uid and the
# data folder as its root, so the data folder is "/".

readonly QM_PUREFTPD_INSTANCES=(explicit limited)
readonly QM_PUREFTPD_PASSIVE=64
readonly QM_PUREFTPD_CLIENTS_PER_USER=2

qm_pureftpd_make_users() {
    local dir=$QM_STATE/pureftpd root=$1
    rm -f "$dir/users.passwd" "$dir/users.pdb"
    printf '%s\n%s\n' "$QM_TEST_PASSWORD" "$QM_TEST_PASSWORD" |
        "$root/usr/bin/pure-pw" useradd "$QM_TEST_USER" -u "$QM_TEST_USER" -g "$QM_TEST_USER" \
            -d "$QM_PUBLIC/data" -f "$dir/users.passwd" -F "$dir/users.pdb" -m >/dev/null ||
        qm_die "pure-pw could not add the test user"
}

# Launch step of qm_start_server for the instance named by QM_PUREFTPD_INSTANCE.
qm_pureftpd_launch() {
    local port=$1 dir=$QM_STATE/pureftpd
    local limit=()
    [ "$QM_PUREFTPD_INSTANCE" = limited ] && limit=(-y "$QM_PUREFTPD_CLIENTS_PER_USER:0")
    qm_spawn "$QM_STATE/logs/pureftpd-$QM_PUREFTPD_INSTANCE.log" \
        "$QM_PUREFTPD_ROOT/usr/sbin/pure-ftpd" -S "$QM_HOST,$port" \
        -p "$((port + 1)):$((port + QM_PUREFTPD_PASSIVE))" -P "$QM_HOST" \
        -A -E -Y 2 -H -c 256 -C 256 "${limit[@]}" \
        -l "puredb:$dir/users.pdb" -2 "$dir/certificate.pem" \
        -g "$dir/$QM_PUREFTPD_INSTANCE.pidfile" -f none \
        -O "clf:$QM_STATE/logs/pureftpd-$QM_PUREFTPD_INSTANCE-transfers.log"
}

qm_pureftpd_start_instance() {
    local instance=$1
    local upper pidfile=$QM_STATE/run/pureftpd-$instance.pid
    upper=$(echo "$instance" | tr a-z A-Z)
    QM_PUREFTPD_INSTANCE=$instance
    qm_start_server "Pure-FTPd ($instance)" $((QM_PUREFTPD_PASSIVE + 1)) \
        "$QM_STATE/run/pureftpd-$instance.ports" "$pidfile" "$QM_STATE/logs/pureftpd-$instance.log" \
        qm_pureftpd_launch
    local port=$QM_STARTED_PORT pid=$QM_STARTED_PID
    QM_PUREFTPD_ENTRIES+=(
        "PUREFTPD_${upper}_PORT=$port"
        "PUREFTPD_${upper}_PID=$pid"
        "PUREFTPD_${upper}_LOG=$QM_STATE/logs/pureftpd-$instance.log"
    )
    qm_log "Pure-FTPd ($instance) listening on $QM_HOST:$port (pid $pid)"
}

qm_pureftpd_start() {
    qm_require_tools openssl ss
    qm_pureftpd_stop
    qm_ensure_user
    QM_PUBLIC=$(qm_public_dir)
    [ -d "$QM_PUBLIC/data" ] || qm_die "the test data is missing: run the data set-up first"
    QM_PUREFTPD_ROOT=$(qm_unpacked_root)
    [ -x "$QM_PUREFTPD_ROOT/usr/sbin/pure-ftpd" ] || qm_die "Pure-FTPd was not unpacked"
    mkdir -p "$QM_STATE/pureftpd"
    chmod 0700 "$QM_STATE/pureftpd"
    qm_make_certificate pureftpd
    # Pure-FTPd reads its key and certificate from one file.
    cat "$QM_STATE/tls/pureftpd-key.pem" "$QM_STATE/tls/pureftpd-cert.pem" >"$QM_STATE/pureftpd/certificate.pem"
    chmod 0600 "$QM_STATE/pureftpd/certificate.pem"
    qm_pureftpd_make_users "$QM_PUREFTPD_ROOT"

    QM_PUREFTPD_ENTRIES=(
        "PUREFTPD_REMOTE_ROOT=/"
        "PUREFTPD_CLIENTS_PER_USER=$QM_PUREFTPD_CLIENTS_PER_USER"
    )
    local instance
    for instance in "${QM_PUREFTPD_INSTANCES[@]}"; do
        qm_pureftpd_start_instance "$instance"
    done
    mapfile -t -O "${#QM_PUREFTPD_ENTRIES[@]}" QM_PUREFTPD_ENTRIES < <(qm_certificate_entries pureftpd PUREFTPD)
    qm_write_fragment pureftpd "${QM_PUREFTPD_ENTRIES[@]}"
}

qm_pureftpd_stop() {
    local fragment=$QM_STATE/env.d/pureftpd.env instance upper port
    for instance in "${QM_PUREFTPD_INSTANCES[@]}"; do
        upper=$(echo "$instance" | tr a-z A-Z)
        port=""
        [ -f "$fragment" ] && port=$(sed -n "s/^PUREFTPD_${upper}_PORT=//p" "$fragment")
        qm_stop_and_release "$QM_STATE/run/pureftpd-$instance.pid" "$QM_STATE/packages/root/usr/sbin/pure-ftpd" \
            "$port" "$QM_STATE/run/pureftpd-$instance.ports"
    done
    [ -f "$fragment" ] && qm_remove_fragment pureftpd
    return 0
}
