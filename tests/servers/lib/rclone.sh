# rclone's SFTP server (`rclone serve sftp`, from Debian's rclone) on 127.0.0.1. Sourced by harness.sh.
#
# One process serves every connection with an SSH implementation of its own, and reads each file through
# rclone's file layer without a cache, as a stream: a read away from where the last one ended makes it seek or
# open the file again. It serves the data folder as "/", read-only, as the test user; its own login (not the
# system's) takes the test user's name and password or one of the authorized client keys, and it shows one
# Ed25519 host key of its own. Its files live in the public folder, where the test user can read them.

qm_rclone_dir() { echo "$QM_PUBLIC/rclone"; }

qm_rclone_prepare() {
    local dir
    dir=$(qm_rclone_dir)
    mkdir -p "$dir"
    if [ ! -f "$dir/host_ed25519_key.pub" ]; then
        rm -f "$dir/host_ed25519_key"
        qm_keygen -t ed25519 -N '' -C '' -f "$dir/host_ed25519_key"
    fi
    local k=$QM_STATE/keys
    cat "$k/id_ed25519.pub" "$k/id_ed25519_encrypted.pub" "$k/id_ecdsa.pub" "$k/id_rsa.pub" >"$dir/authorized_keys"
    : >"$dir/rclone.conf"
    mkdir -p "$dir/cache"
    chown -R "$QM_TEST_USER:" "$dir"
    chmod 0700 "$dir" "$dir/cache"
    chmod 0600 "$dir/host_ed25519_key" "$dir/rclone.conf"
    chmod 0644 "$dir/authorized_keys"
}

# Launch step of qm_start_server: rclone as the test user, its password given through the environment.
qm_rclone_launch() {
    local port=$1 dir
    dir=$(qm_rclone_dir)
    qm_spawn "$QM_STATE/logs/rclone.log" \
        setpriv --reuid="$QM_TEST_USER" --regid="$QM_TEST_USER" --init-groups --reset-env \
        env RCLONE_USER="$QM_TEST_USER" RCLONE_PASS="$QM_TEST_PASSWORD" HOME="$dir" \
        /usr/bin/rclone serve sftp "$QM_PUBLIC/data" --addr "$QM_HOST:$port" \
        --config "$dir/rclone.conf" --cache-dir "$dir/cache" --key "$dir/host_ed25519_key" \
        --authorized-keys "$dir/authorized_keys" --read-only --dir-cache-time 0s --poll-interval 0
}

qm_rclone_start() {
    qm_require_tools rclone setpriv ssh-keygen ss
    qm_rclone_stop
    qm_ensure_user
    QM_PUBLIC=$(qm_public_dir)
    [ -d "$QM_PUBLIC/data" ] || qm_die "the test data is missing: run the data set-up first"
    qm_sshd_make_keys
    qm_rclone_prepare

    local pidfile=$QM_STATE/run/rclone.pid
    qm_start_server rclone 1 "$QM_STATE/run/rclone.ports" "$pidfile" "$QM_STATE/logs/rclone.log" qm_rclone_launch
    local port=$QM_STARTED_PORT pid=$QM_STARTED_PID

    local dir pub fingerprint_line known_hosts=$QM_STATE/rclone_known_hosts
    dir=$(qm_rclone_dir)
    pub=$dir/host_ed25519_key.pub
    fingerprint_line=$(ssh-keygen -lf "$pub") || qm_die "ssh-keygen -lf $pub failed"
    echo "[$QM_HOST]:$port $(cut -d' ' -f1,2 <"$pub")" >"$known_hosts"
    qm_write_fragment rclone \
        "RCLONE_PORT=$port" \
        "RCLONE_PID=$pid" \
        "RCLONE_LOG=$QM_STATE/logs/rclone.log" \
        "RCLONE_REMOTE_ROOT=/" \
        "RCLONE_KNOWN_HOSTS=$known_hosts" \
        "RCLONE_HOST_KEY=$(cut -d' ' -f1,2 <"$pub")" \
        "RCLONE_HOST_KEY_FINGERPRINT=$(echo "$fingerprint_line" | cut -d' ' -f2)"
    qm_log "rclone serve sftp listening on $QM_HOST:$port (pid $pid)"
}

qm_rclone_stop() {
    local port
    port=$(qm_fragment_port rclone RCLONE)
    QM_PUBLIC=$(qm_public_dir)
    qm_stop_and_release "$QM_STATE/run/rclone.pid" "$(qm_rclone_dir)/rclone.conf" "$port" "$QM_STATE/run/rclone.ports"
    [ -f "$QM_STATE/env.d/rclone.env" ] && qm_remove_fragment rclone
    return 0
}
