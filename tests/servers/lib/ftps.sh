# The FTPS servers. Sourced by harness.sh.
#
# vsftpd serves one TLS mode per process, so three instances run:
#   explicit  AUTH TLS on the control port ("port 21 style")
#   implicit  TLS from the first byte ("port 990 style")
#   idle      explicit TLS with a short idle_session_timeout, for reconnect tests
# All three require TLS for login and data, TLS 1.2 at least (TLS 1.3 allowed) and the data
# connection to resume the control connection's TLS session (require_ssl_reuse).
# A fourth server answers MLSD and MLST (vsftpd does not): a small pyftpdlib server with explicit
# TLS, see mlsd_server.py.

readonly QM_FTPS_IDLE_TIMEOUT=3
readonly QM_VSFTPD_INSTANCES=(explicit implicit idle)
readonly QM_MLSD_PASSIVE=64

# A self-signed certificate for 127.0.0.1, made once per state folder.
qm_make_certificate() {
    local name=$1 dir=$QM_STATE/tls
    mkdir -p "$dir"
    chmod 0700 "$dir"
    if [ -f "$dir/$name-cert.der" ]; then
        return
    fi
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 3650 \
        -subj "/CN=$QM_HOST/O=Quillmere loopback test ($name)" \
        -addext "subjectAltName=IP:$QM_HOST,DNS:localhost" \
        -keyout "$dir/$name-key.pem" -out "$dir/$name-cert.pem" >/dev/null 2>&1 ||
        qm_die "openssl could not make the $name certificate"
    chmod 0600 "$dir/$name-key.pem"
    chmod 0644 "$dir/$name-cert.pem"
    openssl x509 -in "$dir/$name-cert.pem" -outform DER -out "$dir/$name-cert.der.tmp" ||
        qm_die "openssl could not convert the $name certificate"
    mv -f "$dir/$name-cert.der.tmp" "$dir/$name-cert.der"
}

qm_certificate_entries() {
    local name=$1 prefix=$2 dir=$QM_STATE/tls
    echo "${prefix}_CERT_PEM=$dir/$name-cert.pem"
    echo "${prefix}_CERT_DER=$dir/$name-cert.der"
    echo "${prefix}_CERT_SHA256=$(sha256sum "$dir/$name-cert.der" | cut -d' ' -f1)"
}

# vsftpd has no setting for the lowest TLS version; OpenSSL's own configuration sets it.
qm_write_openssl_config() {
    cat >"$QM_STATE/tls/openssl.cnf" <<'EOF'
openssl_conf = quillmere_test_conf
[quillmere_test_conf]
ssl_conf = quillmere_ssl_sect
[quillmere_ssl_sect]
system_default = quillmere_system_default
[quillmere_system_default]
MinProtocol = TLSv1.2
CipherString = DEFAULT:@SECLEVEL=2
EOF
}

qm_vsftpd_write_config() {
    local instance=$1 port=$2 pasv_min=$3 pasv_max=$4 config=$5
    local implicit=NO idle=300
    [ "$instance" = implicit ] && implicit=YES
    [ "$instance" = idle ] && idle=$QM_FTPS_IDLE_TIMEOUT
    cat >"$config" <<EOF
# Loopback test server ($instance TLS); generated.
listen=YES
listen_ipv6=NO
listen_address=$QM_HOST
listen_port=$port
background=NO
anonymous_enable=NO
local_enable=YES
write_enable=NO
local_root=$QM_PUBLIC/data
chroot_local_user=NO
pam_service_name=vsftpd
userlist_enable=NO
secure_chroot_dir=$QM_STATE/vsftpd/empty
nopriv_user=nobody
ssl_enable=YES
implicit_ssl=$implicit
allow_anon_ssl=NO
force_local_logins_ssl=YES
force_local_data_ssl=YES
require_ssl_reuse=YES
ssl_sslv2=NO
ssl_sslv3=NO
ssl_tlsv1=NO
ssl_ciphers=HIGH:!aNULL:!MD5
rsa_cert_file=$QM_STATE/tls/ftps-cert.pem
rsa_private_key_file=$QM_STATE/tls/ftps-key.pem
pasv_enable=YES
pasv_address=$QM_HOST
pasv_min_port=$pasv_min
pasv_max_port=$pasv_max
port_enable=NO
max_clients=0
max_per_ip=0
idle_session_timeout=$idle
data_connection_timeout=60
seccomp_sandbox=NO
isolate=NO
isolate_network=NO
utf8_filesystem=YES
hide_ids=NO
dirmessage_enable=NO
xferlog_enable=YES
log_ftp_protocol=YES
vsftpd_log_file=$QM_STATE/logs/vsftpd-$instance.log
ftpd_banner=Quillmere loopback test server ($instance TLS)
EOF
    chmod 0600 "$config"
}

# Launch step of qm_start_server for the instance named by QM_VSFTPD_INSTANCE: PORT for control,
# the next QM_VSFTPD_PASSIVE ports for passive data connections.
qm_vsftpd_launch() {
    local port=$1 config=$QM_STATE/vsftpd/$QM_VSFTPD_INSTANCE.conf
    qm_vsftpd_write_config "$QM_VSFTPD_INSTANCE" "$port" $((port + 1)) $((port + QM_VSFTPD_PASSIVE)) "$config"
    qm_spawn "$QM_STATE/logs/vsftpd-$QM_VSFTPD_INSTANCE.log" \
        env OPENSSL_CONF="$QM_STATE/tls/openssl.cnf" /usr/sbin/vsftpd "$config"
}

qm_vsftpd_start_instance() {
    local instance=$1 passive=$2
    local upper pidfile=$QM_STATE/run/vsftpd-$instance.pid
    upper=$(echo "$instance" | tr a-z A-Z)
    QM_VSFTPD_INSTANCE=$instance
    QM_VSFTPD_PASSIVE=$passive
    qm_start_server "vsftpd ($instance)" $((passive + 1)) "$QM_STATE/run/vsftpd-$instance.ports" \
        "$pidfile" "$QM_STATE/logs/vsftpd-$instance.log" qm_vsftpd_launch
    local port=$QM_STARTED_PORT pid=$QM_STARTED_PID
    QM_FTPS_ENTRIES+=(
        "FTPS_${upper}_PORT=$port"
        "FTPS_${upper}_PASSIVE_PORTS=$((port + 1))-$((port + passive))"
        "FTPS_${upper}_PID=$pid"
        "FTPS_${upper}_PIDFILE=$pidfile"
        "FTPS_${upper}_CONFIG=$QM_STATE/vsftpd/$instance.conf"
        "FTPS_${upper}_LOG=$QM_STATE/logs/vsftpd-$instance.log"
    )
    qm_log "vsftpd ($instance TLS) listening on $QM_HOST:$port (pid $pid)"
}

qm_mlsd_launch() {
    local port=$1
    qm_spawn "$QM_STATE/logs/mlsd.log" "$QM_PYTHON" "$QM_SERVERS_LIB_DIR/mlsd_server.py" \
        --host "$QM_HOST" --port "$port" --passive "$((port + 1))-$((port + QM_MLSD_PASSIVE))" \
        --user "$QM_TEST_USER" --password "$QM_TEST_PASSWORD" --root "$QM_PUBLIC/data" \
        --cert "$QM_STATE/tls/mlsd-cert.pem" --key "$QM_STATE/tls/mlsd-key.pem" \
        --state "$QM_STATE"
}

qm_mlsd_start() {
    local pidfile=$QM_STATE/run/mlsd.pid
    qm_start_server "the MLSD server" $((QM_MLSD_PASSIVE + 1)) "$QM_STATE/run/mlsd.ports" "$pidfile" \
        "$QM_STATE/logs/mlsd.log" qm_mlsd_launch
    local port=$QM_STARTED_PORT pid=$QM_STARTED_PID
    QM_FTPS_ENTRIES+=(
        "MLSD_PORT=$port"
        "MLSD_PASSIVE_PORTS=$((port + 1))-$((port + QM_MLSD_PASSIVE))"
        "MLSD_PID=$pid"
        "MLSD_PIDFILE=$pidfile"
        "MLSD_LOG=$QM_STATE/logs/mlsd.log"
        "MLSD_REMOTE_ROOT=/"
    )
    qm_log "MLSD server listening on $QM_HOST:$port (pid $pid)"
}

qm_ftps_start() {
    qm_require_tools openssl ss
    [ -x "$QM_PYTHON" ] || qm_die "$QM_PYTHON is missing: run scripts/install-deps.sh"
    [ -x /usr/sbin/vsftpd ] || qm_die "vsftpd is not installed: run scripts/install-deps.sh"
    "$QM_PYTHON" -c 'import pyftpdlib, OpenSSL' 2>/dev/null ||
        qm_die "python3-pyftpdlib and python3-openssl are needed: run scripts/install-deps.sh"
    qm_ftps_stop
    qm_ensure_user
    QM_PUBLIC=$(qm_public_dir)
    [ -d "$QM_PUBLIC/data" ] || qm_die "the test data is missing: run the data set-up first"
    qm_make_certificate ftps
    qm_make_certificate mlsd
    qm_write_openssl_config
    mkdir -p "$QM_STATE/vsftpd/empty"
    chmod 0755 "$QM_STATE/vsftpd/empty"

    QM_FTPS_ENTRIES=(
        "FTPS_REMOTE_ROOT=$QM_PUBLIC/data"
        "FTPS_IDLE_TIMEOUT=$QM_FTPS_IDLE_TIMEOUT"
    )
    qm_vsftpd_start_instance explicit 128
    qm_vsftpd_start_instance implicit 128
    qm_vsftpd_start_instance idle 32
    qm_mlsd_start
    mapfile -t -O "${#QM_FTPS_ENTRIES[@]}" QM_FTPS_ENTRIES < <(
        qm_certificate_entries ftps FTPS
        qm_certificate_entries mlsd MLSD
    )
    qm_write_fragment ftps "${QM_FTPS_ENTRIES[@]}"
}

qm_ftps_stop() {
    local fragment=$QM_STATE/env.d/ftps.env instance upper port
    for instance in "${QM_VSFTPD_INSTANCES[@]}"; do
        upper=$(echo "$instance" | tr a-z A-Z)
        port=$(qm_fragment_port ftps "FTPS_$upper")
        qm_stop_and_release "$QM_STATE/run/vsftpd-$instance.pid" "$QM_STATE/vsftpd/$instance.conf" "$port" \
            "$QM_STATE/run/vsftpd-$instance.ports"
    done
    qm_stop_and_release "$QM_STATE/run/mlsd.pid" "--state $QM_STATE" "" "$QM_STATE/run/mlsd.ports"
    [ -f "$fragment" ] && qm_remove_fragment ftps
    return 0
}
