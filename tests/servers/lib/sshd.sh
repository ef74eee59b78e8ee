# OpenSSH sshd on 127.0.0.1 with its own configuration, host keys and port. Sourced by harness.sh.
#
# The test user logs in with its password or with one of the authorized client keys; the SFTP
# subsystem is internal-sftp, starting in the data folder. Keys are made once per state folder.

qm_keygen() { ssh-keygen -q "$@" </dev/null >/dev/null || qm_die "ssh-keygen $* failed"; }

qm_sshd_make_keys() {
    local dir=$QM_STATE/sshd keys=$QM_STATE/keys
    if [ -f "$dir/.complete" ] && [ -f "$keys/.complete" ]; then
        return
    fi
    rm -rf "$dir.partial" "$keys.partial"
    mkdir -p "$dir.partial" "$keys.partial"
    chmod 0700 "$dir.partial" "$keys.partial"

    qm_keygen -t ed25519 -N '' -C '' -f "$dir.partial/host_ed25519_key"
    qm_keygen -t ecdsa -b 256 -N '' -C '' -f "$dir.partial/host_ecdsa_key"
    qm_keygen -t rsa -b 3072 -N '' -C '' -f "$dir.partial/host_rsa_key"

    local k=$keys.partial
    qm_keygen -t ed25519 -N '' -C 'quillmere-test ed25519' -f "$k/id_ed25519"
    qm_keygen -t ed25519 -N "$QM_KEY_PASSPHRASE" -C 'quillmere-test ed25519 encrypted' \
        -f "$k/id_ed25519_encrypted"
    qm_keygen -t ed25519 -N '' -C 'quillmere-test not authorized' -f "$k/id_ed25519_unauthorized"
    # One ECDSA P-256 key in two encodings: the OpenSSH format and PEM ("BEGIN EC PRIVATE KEY").
    qm_keygen -t ecdsa -b 256 -N '' -C 'quillmere-test ecdsa' -f "$k/id_ecdsa"
    cp "$k/id_ecdsa" "$k/id_ecdsa_pem"
    cp "$k/id_ecdsa.pub" "$k/id_ecdsa_pem.pub"
    qm_keygen -p -m PEM -P '' -N '' -f "$k/id_ecdsa_pem"
    # One RSA key, likewise.
    qm_keygen -t rsa -b 3072 -N '' -C 'quillmere-test rsa' -f "$k/id_rsa"
    cp "$k/id_rsa" "$k/id_rsa_pem"
    cp "$k/id_rsa.pub" "$k/id_rsa_pem.pub"
    qm_keygen -p -m PEM -P '' -N '' -f "$k/id_rsa_pem"
    grep -q 'BEGIN EC PRIVATE KEY' "$k/id_ecdsa_pem" || qm_die "id_ecdsa_pem is not in PEM form"
    grep -q 'BEGIN OPENSSH PRIVATE KEY' "$k/id_ecdsa" || qm_die "id_ecdsa is not in OpenSSH form"
    chmod 0600 "$k"/id_* "$dir.partial"/host_*_key
    touch "$dir.partial/.complete" "$k/.complete"
    rm -rf "$dir" "$keys"
    mv "$dir.partial" "$dir"
    mv "$keys.partial" "$keys"
}

qm_sshd_write_config() {
    local port=$1 config=$2
    cat >"$config" <<EOF
# Loopback test server; generated.
ListenAddress $QM_HOST:$port
AddressFamily inet
PidFile none
HostKey $QM_STATE/sshd/host_ed25519_key
HostKey $QM_STATE/sshd/host_ecdsa_key
HostKey $QM_STATE/sshd/host_rsa_key
UsePAM no
PermitRootLogin no
AllowUsers $QM_TEST_USER
PasswordAuthentication yes
PermitEmptyPasswords no
KbdInteractiveAuthentication no
PubkeyAuthentication yes
AuthorizedKeysFile $QM_PUBLIC/authorized_keys
StrictModes no
MaxAuthTries 10
MaxSessions 64
MaxStartups 256
LoginGraceTime 60
ClientAliveInterval 0
UseDNS no
PrintMotd no
PermitTTY no
DisableForwarding yes
LogLevel VERBOSE
Subsystem sftp internal-sftp -d $QM_PUBLIC/data
EOF
}

qm_sshd_host_key_entries() {
    local type upper pub
    for type in ed25519 ecdsa rsa; do
        upper=$(echo "$type" | tr a-z A-Z)
        pub="$QM_STATE/sshd/host_${type}_key.pub"
        local fingerprint_line
        fingerprint_line=$(ssh-keygen -lf "$pub") || qm_die "ssh-keygen -lf $pub failed"
        echo "SSHD_HOST_KEY_${upper}=$(cut -d' ' -f1,2 <"$pub")"
        echo "SSHD_HOST_KEY_${upper}_PUB=$pub"
        echo "SSHD_HOST_KEY_${upper}_FINGERPRINT=$(echo "$fingerprint_line" | cut -d' ' -f2)"
        echo "SSHD_HOST_KEY_${upper}_FINGERPRINT_LINE=$fingerprint_line"
    done
}

# Launch step of qm_start_server: the configuration for PORT, checked, then sshd itself.
qm_sshd_launch() {
    local port=$1 config=$QM_STATE/sshd/sshd_config log=$QM_STATE/logs/sshd.log
    qm_sshd_write_config "$port" "$config"
    /usr/sbin/sshd -t -f "$config" >>"$log" 2>&1 || {
        qm_show_log "$log"
        qm_die "sshd refused its configuration"
    }
    qm_spawn "$log" /usr/sbin/sshd -D -f "$config" -E "$log"
}

qm_sshd_start() {
    qm_require_tools sshd ssh-keygen ss
    qm_sshd_stop
    qm_ensure_user
    QM_PUBLIC=$(qm_public_dir)
    [ -d "$QM_PUBLIC/data" ] || qm_die "the test data is missing: run the data set-up first"
    qm_sshd_make_keys

    local k=$QM_STATE/keys
    cat "$k/id_ed25519.pub" "$k/id_ed25519_encrypted.pub" "$k/id_ecdsa.pub" "$k/id_rsa.pub" \
        >"$QM_PUBLIC/authorized_keys.tmp"
    chmod 0644 "$QM_PUBLIC/authorized_keys.tmp"
    mv -f "$QM_PUBLIC/authorized_keys.tmp" "$QM_PUBLIC/authorized_keys"
    qm_user_can_read "$QM_PUBLIC/authorized_keys" || qm_die "the test user cannot read authorized_keys"

    # Privilege separation needs this folder, which only the system's service normally creates.
    mkdir -p /run/sshd
    chmod 0755 /run/sshd

    local pidfile=$QM_STATE/run/sshd.pid
    qm_start_server sshd 1 "$QM_STATE/run/sshd.ports" "$pidfile" "$QM_STATE/logs/sshd.log" qm_sshd_launch
    local port=$QM_STARTED_PORT pid=$QM_STARTED_PID

    local known_hosts=$QM_STATE/sshd/known_hosts type
    : >"$known_hosts"
    for type in ed25519 ecdsa rsa; do
        echo "[$QM_HOST]:$port $(cut -d' ' -f1,2 <"$QM_STATE/sshd/host_${type}_key.pub")" >>"$known_hosts"
    done

    local entries=(
        "SSHD_PORT=$port"
        "SSHD_PID=$pid"
        "SSHD_PIDFILE=$pidfile"
        "SSHD_CONFIG=$QM_STATE/sshd/sshd_config"
        "SSHD_LOG=$QM_STATE/logs/sshd.log"
        "SSHD_REMOTE_ROOT=$QM_PUBLIC/data"
        "SSHD_KNOWN_HOSTS=$known_hosts"
        "KEY_ED25519=$k/id_ed25519"
        "KEY_ED25519_ENCRYPTED=$k/id_ed25519_encrypted"
        "KEY_ED25519_UNAUTHORIZED=$k/id_ed25519_unauthorized"
        "KEY_ECDSA_PEM=$k/id_ecdsa_pem"
        "KEY_ECDSA_OPENSSH=$k/id_ecdsa"
        "KEY_RSA=$k/id_rsa"
        "KEY_RSA_PEM=$k/id_rsa_pem"
        "KEY_PASSPHRASE=$QM_KEY_PASSPHRASE"
    )
    mapfile -t -O "${#entries[@]}" entries < <(qm_sshd_host_key_entries)
    qm_write_fragment sshd "${entries[@]}"
    qm_log "sshd listening on $QM_HOST:$port (pid $pid)"
}

qm_sshd_stop() {
    local port
    port=$(qm_fragment_port sshd SSHD)
    qm_stop_and_release "$QM_STATE/run/sshd.pid" "$QM_STATE/sshd/sshd_config" "$port" "$QM_STATE/run/sshd.ports"
    [ -f "$QM_STATE/env.d/sshd.env" ] && qm_remove_fragment sshd
    return 0
}
