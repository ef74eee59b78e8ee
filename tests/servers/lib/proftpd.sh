# ProFTPD on 127.0.0.1, from Debian's packages unpacked into the state folder. Sourced by harness.sh.
#
# Four processes, each with its own configuration, set up as administrators set it up:
#   explicit  FTPS through mod_tls, AUTH TLS on the control port
#   implicit  FTPS through mod_tls, TLS from the first byte
#   limited   as explicit, but at most QM_PROFTPD_CLIENTS_PER_USER sessions per user (MaxClientsPerUser)
#   sftp      SFTP through mod_sftp, ProFTPD's own SSH implementation
# The FTPS ones require TLS for login and data (TLSRequired on) and keep mod_tls's default of requiring
# every data connection to resume the control connection's TLS session. Every one changes root into the
# data folder, so the data folder is "/".

readonly QM_PROFTPD_INSTANCES=(explicit implicit limited sftp)
readonly QM_PROFTPD_PASSIVE=64
readonly QM_PROFTPD_CLIENTS_PER_USER=2

qm_proftpd_make_host_key() {
    local dir=$QM_STATE/proftpd
    [ -f "$dir/host_ecdsa_key.pub" ] && return
    rm -f "$dir/host_ecdsa_key" "$dir/host_ecdsa_key.pub"
    # mod_sftp reads PEM host keys.
    ssh-keygen -q -t ecdsa -b 256 -m PEM -N '' -C '' -f "$dir/host_ecdsa_key" </dev/null >/dev/null ||
        qm_die "ssh-keygen could not make ProFTPD's host key"
    chmod 0600 "$dir/host_ecdsa_key"
}

qm_proftpd_write_config() {
    local instance=$1 port=$2 pasv_min=$3 pasv_max=$4 config=$5 root=$6
    local dir=$QM_STATE/proftpd log=$QM_STATE/logs/proftpd-$instance.log
    cat >"$config" <<CONF
# Loopback test server (ProFTPD, $instance); generated.
ServerType standalone
ServerName "Quillmere loopback test (ProFTPD $instance)"
ServerIdent on "Quillmere loopback test (ProFTPD $instance)"
DefaultServer on
UseIPv6 off
DefaultAddress $QM_HOST
SocketBindTight on
Port $port
PidFile $dir/$instance.pidfile
ScoreboardFile $dir/$instance.scoreboard
DelayTable $dir/$instance.delay
WtmpLog off
UseReverseDNS off
SystemLog $log
TransferLog $QM_STATE/logs/proftpd-$instance-transfers.log
User nobody
Group nogroup
AuthPAM off
AuthOrder mod_auth_unix.c
RequireValidShell off
UseFtpUsers off
DefaultRoot $QM_PUBLIC/data
AllowOverwrite off
MaxInstances 256
TimeoutIdle 300
PassivePorts $pasv_min $pasv_max
<Limit WRITE SITE_CHMOD>
  DenyAll
</Limit>
ModulePath $root/usr/lib/proftpd
CONF
    case "$instance" in
    sftp)
        cat >>"$config" <<CONF
LoadModule mod_sftp.c
SFTPEngine on
SFTPLog $log
SFTPHostKey $dir/host_ecdsa_key
SFTPAuthMethods password
CONF
        ;;
    *)
        cat >>"$config" <<CONF
LoadModule mod_tls.c
TLSEngine on
TLSLog $log
TLSRequired on
TLSProtocol TLSv1.2 TLSv1.3
TLSECCertificateFile $QM_STATE/tls/proftpd-cert.pem
TLSECCertificateKeyFile $QM_STATE/tls/proftpd-key.pem
TLSVerifyClient off
CONF
        [ "$instance" = implicit ] && echo "TLSOptions UseImplicitSSL" >>"$config"
        [ "$instance" = limited ] && echo "MaxClientsPerUser $QM_PROFTPD_CLIENTS_PER_USER" >>"$config"
        ;;
    esac
    chmod 0600 "$config"
}

# Launch step of qm_start_server for the instance named by QM_PROFTPD_INSTANCE.
qm_proftpd_launch() {
    local port=$1 config=$QM_STATE/proftpd/$QM_PROFTPD_INSTANCE.conf
    local log=$QM_STATE/logs/proftpd-$QM_PROFTPD_INSTANCE.log
    qm_proftpd_write_config "$QM_PROFTPD_INSTANCE" "$port" $((port + 1)) $((port + QM_PROFTPD_PASSIVE)) \
        "$config" "$QM_PROFTPD_ROOT"
    "$QM_PROFTPD_ROOT/usr/sbin/proftpd" -t -c "$config" >>"$log" 2>&1 || {
        qm_show_log "$log"
        qm_die "ProFTPD refused its configuration"
    }
    qm_spawn "$log" "$QM_PROFTPD_ROOT/usr/sbin/proftpd" -n -c "$config"
}

qm_proftpd_start_instance() {
    local instance=$1
    local upper pidfile=$QM_STATE/run/proftpd-$instance.pid
    upper=$(echo "$instance" | tr a-z A-Z)
    QM_PROFTPD_INSTANCE=$instance
    qm_start_server "ProFTPD ($instance)" $((QM_PROFTPD_PASSIVE + 1)) \
        "$QM_STATE/run/proftpd-$instance.ports" "$pidfile" "$QM_STATE/logs/proftpd-$instance.log" \
        qm_proftpd_launch
    local port=$QM_STARTED_PORT pid=$QM_STARTED_PID
    QM_PROFTPD_ENTRIES+=(
        "PROFTPD_${upper}_PORT=$port"
        "PROFTPD_${upper}_PID=$pid"
        "PROFTPD_${upper}_LOG=$QM_STATE/logs/proftpd-$instance.log"
    )
    qm_log "ProFTPD ($instance) listening on $QM_HOST:$port (pid $pid)"
}

qm_proftpd_start() {
    qm_require_tools openssl ss ssh-keygen
    qm_proftpd_stop
    qm_ensure_user
    QM_PUBLIC=$(qm_public_dir)
    [ -d "$QM_PUBLIC/data" ] || qm_die "the test data is missing: run the data set-up first"
    QM_PROFTPD_ROOT=$(qm_unpacked_root)
    [ -x "$QM_PROFTPD_ROOT/usr/sbin/proftpd" ] || qm_die "ProFTPD was not unpacked"
    mkdir -p "$QM_STATE/proftpd"
    chmod 0700 "$QM_STATE/proftpd"
    qm_make_certificate proftpd
    qm_proftpd_make_host_key

    local pub=$QM_STATE/proftpd/host_ecdsa_key.pub fingerprint_line
    fingerprint_line=$(ssh-keygen -lf "$pub") || qm_die "ssh-keygen -lf $pub failed"
    QM_PROFTPD_ENTRIES=(
        "PROFTPD_REMOTE_ROOT=/"
        "PROFTPD_CLIENTS_PER_USER=$QM_PROFTPD_CLIENTS_PER_USER"
        "PROFTPD_SFTP_HOST_KEY=$(cut -d' ' -f1,2 <"$pub")"
        "PROFTPD_SFTP_HOST_KEY_FINGERPRINT=$(echo "$fingerprint_line" | cut -d' ' -f2)"
    )
    local instance
    for instance in "${QM_PROFTPD_INSTANCES[@]}"; do
        qm_proftpd_start_instance "$instance"
    done
    mapfile -t -O "${#QM_PROFTPD_ENTRIES[@]}" QM_PROFTPD_ENTRIES < <(qm_certificate_entries proftpd PROFTPD)
    qm_write_fragment proftpd "${QM_PROFTPD_ENTRIES[@]}"
}

qm_proftpd_stop() {
    local fragment=$QM_STATE/env.d/proftpd.env instance upper port
    for instance in "${QM_PROFTPD_INSTANCES[@]}"; do
        upper=$(echo "$instance" | tr a-z A-Z)
        port=""
        [ -f "$fragment" ] && port=$(sed -n "s/^PROFTPD_${upper}_PORT=//p" "$fragment")
        qm_stop_and_release "$QM_STATE/run/proftpd-$instance.pid" "$QM_STATE/packages/root/usr/sbin/proftpd" "$port" \
            "$QM_STATE/run/proftpd-$instance.ports"
    done
    [ -f "$fragment" ] && qm_remove_fragment proftpd
    return 0
}
