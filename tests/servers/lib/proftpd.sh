# ProFTPD on 127.0.0.1, from Debian's packages unpacked into the state folder. Sourced by harness.sh.
#
# Four processes, each with its own configuration, set up as administrators set it up:
#   explicit  FTPS through mod_tls, AUTH TLS on the control port
#   implicit  FTPS through mod_tls, TLS from the first byte
#   limited   as explicit, but at most QM_PROFTPD_CLIENTS_PER_USER sessions per user (MaxClientsPerUser)
#   sftp      SFTP through mod_sftp, ProFTPD's own SSH implementation
# The FTPS ones require TLS for login and data (TLSRequired on) and keep mod_tls's default of requiring
# every data connection to resume the control connection's TLS session. Every one changes root into the
# data folder, so the data folder is "/". The test user is a system user (mod_auth_unix); logins that tests
# make for themselves are looked up first in the AuthUserFile users.passwd, empty at start.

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
AuthOrder mod_auth_file.c mod_auth_unix.c
AuthUserFile $dir/users.passwd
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

# Launch step of qm_unpacked_start_instance for the instance named by QM_UNPACKED_INSTANCE.
qm_proftpd_launch() {
    local port=$1 config=$QM_STATE/proftpd/$QM_UNPACKED_INSTANCE.conf
    local log=$QM_STATE/logs/proftpd-$QM_UNPACKED_INSTANCE.log
    qm_proftpd_write_config "$QM_UNPACKED_INSTANCE" "$port" $((port + 1)) $((port + QM_PROFTPD_PASSIVE)) \
        "$config" "$QM_UNPACKED_ROOT"
    "$QM_UNPACKED_ROOT/usr/sbin/proftpd" -t -c "$config" >>"$log" 2>&1 || {
        qm_show_log "$log"
        qm_die "ProFTPD refused its configuration"
    }
    qm_spawn "$log" "$QM_UNPACKED_ROOT/usr/sbin/proftpd" -n -c "$config"
}

qm_proftpd_start() {
    qm_require_tools openssl ss ssh-keygen
    qm_proftpd_stop
    qm_unpacked_prepare proftpd usr/sbin/proftpd
    qm_proftpd_make_host_key
    : >"$QM_STATE/proftpd/users.passwd"
    chmod 0600 "$QM_STATE/proftpd/users.passwd"

    local pub=$QM_STATE/proftpd/host_ecdsa_key.pub fingerprint_line
    fingerprint_line=$(ssh-keygen -lf "$pub") || qm_die "ssh-keygen -lf $pub failed"
    QM_UNPACKED_ENTRIES=(
        "PROFTPD_REMOTE_ROOT=/"
        "PROFTPD_CLIENTS_PER_USER=$QM_PROFTPD_CLIENTS_PER_USER"
        "PROFTPD_USERS_FILE=$QM_STATE/proftpd/users.passwd"
        "PROFTPD_SFTP_HOST_KEY=$(cut -d' ' -f1,2 <"$pub")"
        "PROFTPD_SFTP_HOST_KEY_FINGERPRINT=$(echo "$fingerprint_line" | cut -d' ' -f2)"
    )
    local instance
    for instance in "${QM_PROFTPD_INSTANCES[@]}"; do
        qm_unpacked_start_instance ProFTPD proftpd "$instance" "$QM_PROFTPD_PASSIVE" qm_proftpd_launch
    done
    mapfile -t -O "${#QM_UNPACKED_ENTRIES[@]}" QM_UNPACKED_ENTRIES < <(qm_certificate_entries proftpd PROFTPD)
    qm_write_fragment proftpd "${QM_UNPACKED_ENTRIES[@]}"
}

qm_proftpd_stop() {
    qm_unpacked_stop proftpd usr/sbin/proftpd "${QM_PROFTPD_INSTANCES[@]}"
}
