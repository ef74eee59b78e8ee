#!/usr/bin/env bash
# Proves each loopback test server works with the system's own clients.
# usage: smoke.sh STATE_DIR CHECK      (CHECK: one of the functions named check_* below)
set -euo pipefail

state=$1
check=$2
[ -f "$state/servers.env" ] || {
    echo "no $state/servers.env: the servers were not started" >&2
    exit 1
}
# shellcheck disable=SC1091
source "$state/servers.env"
PY=/usr/bin/python3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() {
    echo "FAILED: $*" >&2
    exit 1
}
expect_fail() {
    if "$@" >"$work/out" 2>&1; then
        cat "$work/out" >&2
        fail "expected to fail: $*"
    fi
}
sha_of() { sha256sum "$1" | cut -d' ' -f1; }

# --- SFTP ------------------------------------------------------------------------------------

ssh_options() {
    SSH_OPTS=(-F /dev/null -o UserKnownHostsFile="$QM_SSHD_KNOWN_HOSTS" -o StrictHostKeyChecking=yes
        -o GlobalKnownHostsFile=/dev/null -o ConnectTimeout=20 -P "$QM_SSHD_PORT")
}

sftp_password() {
    ssh_options
    sshpass -p "$1" sftp -o BatchMode=no -o PubkeyAuthentication=no -o NumberOfPasswordPrompts=1 \
        "${SSH_OPTS[@]}" -b "$2" "$QM_USER@$QM_HOST"
}
sftp_key() {
    ssh_options
    sftp -o BatchMode=yes -o IdentitiesOnly=yes -o PasswordAuthentication=no -i "$1" \
        "${SSH_OPTS[@]}" -b "$2" "$QM_USER@$QM_HOST"
}

check_sftp_password() {
    ssh_options
    printf 'ls -1 tree\nget tree/hello.txt %s/hello.txt\n' "$work" >"$work/batch"
    sftp_password "$QM_PASSWORD" "$work/batch" >"$work/listing"
    grep -q 'tree/with space' "$work/listing" || fail "listing lacks 'with space': $(cat "$work/listing")"
    [ "$(cat "$work/hello.txt")" = "Hello, Quillmere!" ] || fail "hello.txt differs"
    expect_fail sftp_password "wrong-$QM_PASSWORD" "$work/batch"
}

check_sftp_keys() {
    local remote_big="$QM_SSHD_REMOTE_ROOT/$QM_DATA_BIG_FILE"
    printf 'get %s %s/big.bin\n' "$remote_big" "$work" >"$work/big"
    sftp_key "$QM_KEY_ED25519" "$work/big" >/dev/null
    [ "$(sha_of "$work/big.bin")" = "$QM_DATA_BIG_SHA256" ] || fail "100 MiB file differs after SFTP"

    printf 'ls -1 glob\n' >"$work/ls"
    local key
    for key in "$QM_KEY_ECDSA_PEM" "$QM_KEY_ECDSA_OPENSSH" "$QM_KEY_RSA"; do
        sftp_key "$key" "$work/ls" >"$work/listing" || fail "login with $key refused"
        grep -q 'glob/a\*b' "$work/listing" || fail "glob/a*b missing with $key"
        grep -q 'glob/axb' "$work/listing" || fail "glob/axb missing with $key"
    done
    grep -q 'BEGIN EC PRIVATE KEY' "$QM_KEY_ECDSA_PEM" || fail "the PEM ECDSA key is not in PEM form"

    # The encrypted key needs its passphrase (sshpass answers the prompt).
    ssh_options
    sshpass -P 'Enter passphrase' -p "$QM_KEY_PASSPHRASE" sftp -o BatchMode=no -o IdentitiesOnly=yes \
        -o PasswordAuthentication=no -i "$QM_KEY_ED25519_ENCRYPTED" "${SSH_OPTS[@]}" -b "$work/ls" \
        "$QM_USER@$QM_HOST" >/dev/null || fail "login with the encrypted key refused"
    expect_fail ssh-keygen -y -P "wrong passphrase" -f "$QM_KEY_ED25519_ENCRYPTED"

    expect_fail sftp_key "$QM_KEY_ED25519_UNAUTHORIZED" "$work/ls"
}

check_sftp_host_keys() {
    ssh-keyscan -p "$QM_SSHD_PORT" -t ed25519,ecdsa,rsa "$QM_HOST" 2>/dev/null | sort >"$work/scanned"
    local type expected
    for type in ED25519 ECDSA RSA; do
        local line_var="QM_SSHD_HOST_KEY_$type" fp_var="QM_SSHD_HOST_KEY_${type}_FINGERPRINT"
        expected="[$QM_HOST]:$QM_SSHD_PORT ${!line_var}"
        grep -qxF "$expected" "$work/scanned" || fail "sshd does not offer the $type key of servers.env"
        echo "${!line_var}" >"$work/key.pub"
        [ "$(ssh-keygen -lf "$work/key.pub" | cut -d' ' -f2)" = "${!fp_var}" ] ||
            fail "the $type fingerprint in servers.env is wrong"
    done
}

# --- FTPS (vsftpd) ---------------------------------------------------------------------------

curl_ftps() {
    curl -sS --fail --max-time 120 --cacert "$QM_FTPS_CERT_PEM" -u "$QM_USER:$QM_PASSWORD" "$@"
}

check_ftps_explicit() {
    local base="ftp://$QM_HOST:$QM_FTPS_EXPLICIT_PORT"
    curl_ftps --ssl-reqd "$base/tree/" >"$work/listing"
    grep -q 'hello.txt' "$work/listing" || fail "listing lacks hello.txt"
    # TLS 1.3 and TLS 1.2, each with the data connection resuming the control connection's session.
    curl_ftps --ssl-reqd --tlsv1.3 "$base/$QM_DATA_BIG_FILE" -o "$work/big.bin"
    [ "$(sha_of "$work/big.bin")" = "$QM_DATA_BIG_SHA256" ] || fail "100 MiB file differs after FTPS"
    curl_ftps --ssl-reqd --tlsv1.2 --tls-max 1.2 "$base/tree/hello.txt" -o "$work/hello.txt"
    [ "$(cat "$work/hello.txt")" = "Hello, Quillmere!" ] || fail "hello.txt differs"
    # Both normalisation forms of one name come back as their own bytes.
    curl_ftps --ssl-reqd -l "$base/tree/normalization/" >"$work/names"
    [ "$(LC_ALL=C sort "$work/names" | od -An -c | tr -d ' \n')" = 'cafe314201.txt\ncaf303251.txt\n' ] ||
        fail "NFC and NFD names: $(od -c "$work/names")"
    # A resumed download from an offset.
    curl_ftps --ssl-reqd -r 104857000- "$base/$QM_DATA_BIG_FILE" -o "$work/tail.bin"
    tail -c 600 "$work/big.bin" | cmp - "$work/tail.bin" || fail "REST download differs"
    # The folder "a*b" lists its own item only.
    curl_ftps --ssl-reqd "$base/glob/a*b/" >"$work/listing"
    grep -q 'only-in-a-star-b.txt' "$work/listing" || fail "a*b listing: $(cat "$work/listing")"
    ! grep -q 'axb' "$work/listing" || fail "a*b listing shows axb's items"
    # Without TLS, or with TLS 1.1, or with an unknown certificate, nothing is served.
    expect_fail curl -sS --fail -u "$QM_USER:$QM_PASSWORD" "$base/tree/"
    expect_fail curl_ftps --ssl-reqd --tlsv1.1 --tls-max 1.1 "$base/tree/"
    expect_fail curl -sS --fail --ssl-reqd -u "$QM_USER:$QM_PASSWORD" "$base/tree/"
}

check_ftps_implicit() {
    local base="ftps://$QM_HOST:$QM_FTPS_IMPLICIT_PORT"
    curl_ftps "$base/tree/" >"$work/listing"
    grep -q 'with space' "$work/listing" || fail "listing lacks 'with space'"
    curl_ftps "$base/tree/nested/level1/sibling.bin" -o "$work/sibling.bin"
    cmp "$work/sibling.bin" "$QM_DATA_DIR/tree/nested/level1/sibling.bin" || fail "sibling.bin differs"
    # The certificate is self-signed: without it curl refuses, with -k it connects.
    expect_fail curl -sS --fail -u "$QM_USER:$QM_PASSWORD" "$base/tree/"
    curl -sS --fail -k -u "$QM_USER:$QM_PASSWORD" "$base/tree/hello.txt" -o "$work/hello.txt"
    [ "$(cat "$work/hello.txt")" = "Hello, Quillmere!" ] || fail "hello.txt differs"
}

check_ftps_idle_timeout() {
    "$PY" - "$QM_HOST" "$QM_FTPS_IDLE_PORT" "$QM_USER" "$QM_PASSWORD" "$QM_FTPS_CERT_PEM" \
        "$QM_FTPS_IDLE_TIMEOUT" <<'EOF'
import ftplib, ssl, sys, time
host, port, user, password, cafile, timeout = sys.argv[1:]
ftp = ftplib.FTP_TLS(context=ssl.create_default_context(cafile=cafile), timeout=30)
ftp.connect(host, int(port))
ftp.login(user, password)
ftp.voidcmd("NOOP")
time.sleep(int(timeout) + 1.5)
try:
    reply = ftp.voidcmd("NOOP")
except (ftplib.Error, OSError, EOFError) as error:
    print("dropped after idling:", error)
    sys.exit(0)
sys.exit(f"still connected after idling: {reply}")
EOF
}

# --- FTPS with MLSD --------------------------------------------------------------------------

check_mlsd() {
    local base="ftp://$QM_HOST:$QM_MLSD_PORT"
    curl -sS --fail --ssl-reqd --cacert "$QM_MLSD_CERT_PEM" -u "$QM_USER:$QM_PASSWORD" -X MLSD \
        "$base/glob/a*b/" >"$work/listing"
    grep -q 'type=file;.* only-in-a-star-b.txt' "$work/listing" || fail "MLSD of a*b: $(cat "$work/listing")"
    ! grep -q 'axb' "$work/listing" || fail "MLSD of a*b shows axb's items"
    curl -sS --fail --ssl-reqd --cacert "$QM_MLSD_CERT_PEM" -u "$QM_USER:$QM_PASSWORD" \
        "$base/$QM_DATA_BIG_FILE" -o "$work/big.bin"
    [ "$(sha_of "$work/big.bin")" = "$QM_DATA_BIG_SHA256" ] || fail "100 MiB file differs after FTPS"
    "$PY" - "$QM_HOST" "$QM_MLSD_PORT" "$QM_USER" "$QM_PASSWORD" "$QM_MLSD_CERT_PEM" <<'EOF'
import ftplib, ssl, sys, unicodedata
host, port, user, password, cafile = sys.argv[1:]
ftp = ftplib.FTP_TLS(context=ssl.create_default_context(cafile=cafile), timeout=30)
ftp.connect(host, int(port))
ftp.login(user, password)
ftp.prot_p()
features = ftp.sendcmd("FEAT")
assert "MLST" in features, features
reply = ftp.sendcmd("MLST /tree/hello.txt")
assert "size=18;" in reply and "type=file;" in reply, reply
names = [name for name, _ in ftp.mlsd("/tree/normalization")]
nfc = unicodedata.normalize("NFC", "caf\u00e9.txt")
nfd = unicodedata.normalize("NFD", "caf\u00e9.txt")
assert sorted(names) == sorted([nfc, nfd]), names
try:
    ftp.sendcmd("MKD /should-not-exist")
except ftplib.error_perm:
    pass
else:
    sys.exit("the MLSD server accepted MKD")
ftp.quit()
EOF
    [ ! -e "$QM_DATA_DIR/should-not-exist" ] || fail "the MLSD server wrote to the data folder"
}

# A data connection the client opens after EPSV and gives up before any transfer command (as libcurl
# does when SIZE shows an offset past the end): the server closes its end and sends no reply about
# it, whether the client hung up during the TLS handshake or after it.
check_mlsd_unused_data_connection() {
    "$PY" - "$QM_HOST" "$QM_MLSD_PORT" "$QM_USER" "$QM_PASSWORD" "$QM_MLSD_CERT_PEM" <<'EOF'
import ftplib, socket, ssl, sys
host, port, user, password, cafile = sys.argv[1:]
context = ssl.create_default_context(cafile=cafile)
ftp = ftplib.FTP_TLS(context=context, timeout=30)
ftp.connect(host, int(port))
ftp.login(user, password)
ftp.prot_p()
for handshake in (False, True):
    reply = ftp.sendcmd("EPSV")
    data = socket.create_connection((host, int(reply.split("|||")[1].split("|")[0])), timeout=10)
    if handshake:
        data = context.wrap_socket(data, server_hostname=host, session=ftp.sock.session)
    # Hang up (without a TLS close) and wait for the server to close its end too.
    data.shutdown(socket.SHUT_WR)
    try:
        while data.recv(65536):
            pass
    except socket.timeout:
        sys.exit(f"the server kept the unused data connection open (handshake={handshake})")
    data.close()
    reply = ftp.sendcmd("NOOP")
    assert reply.startswith("200"), f"reply to NOOP after an unused data connection: {reply}"
ftp.quit()
EOF
}

# --- data ------------------------------------------------------------------------------------

# --- ProFTPD and Pure-FTPd --------------------------------------------------------------------

# Each serves the data folder as "/" over TLS only, and refuses a wrong password.
check_unpacked_ftps() {
    local base=$1 certificate=$2
    curl -sS --fail --max-time 120 --ssl-reqd --cacert "$certificate" -u "$QM_USER:$QM_PASSWORD" "$base/tree/" \
        >"$work/listing" || fail "no listing from $base"
    grep -q 'hello.txt' "$work/listing" || fail "listing lacks hello.txt"
    curl -sS --fail --max-time 120 --ssl-reqd --cacert "$certificate" -u "$QM_USER:$QM_PASSWORD" \
        "$base/$QM_DATA_BIG_FILE" -o "$work/big.bin" || fail "no download from $base"
    [ "$(sha_of "$work/big.bin")" = "$QM_DATA_BIG_SHA256" ] || fail "100 MiB file differs from $base"
    expect_fail curl -sS --fail --max-time 60 --ssl-reqd --cacert "$certificate" -u "$QM_USER:wrong-$QM_PASSWORD" \
        "$base/tree/"
}

check_proftpd() {
    check_unpacked_ftps "ftp://$QM_HOST:$QM_PROFTPD_EXPLICIT_PORT" "$QM_PROFTPD_CERT_PEM"
    check_unpacked_ftps "ftps://$QM_HOST:$QM_PROFTPD_IMPLICIT_PORT" "$QM_PROFTPD_CERT_PEM"
    expect_fail curl -sS --fail --max-time 60 -u "$QM_USER:$QM_PASSWORD" "ftp://$QM_HOST:$QM_PROFTPD_EXPLICIT_PORT/tree/"
    printf '%s %s\n' "[$QM_HOST]:$QM_PROFTPD_SFTP_PORT" "$QM_PROFTPD_SFTP_HOST_KEY" >"$work/known_hosts"
    printf 'ls -1 /tree\n' >"$work/batch"
    sshpass -p "$QM_PASSWORD" sftp -F /dev/null -o UserKnownHostsFile="$work/known_hosts" \
        -o StrictHostKeyChecking=yes -o GlobalKnownHostsFile=/dev/null -o PubkeyAuthentication=no \
        -o BatchMode=no -o NumberOfPasswordPrompts=1 -P "$QM_PROFTPD_SFTP_PORT" -b "$work/batch" \
        "$QM_USER@$QM_HOST" >"$work/listing" || fail "no SFTP listing from mod_sftp"
    grep -q '/tree/with space' "$work/listing" || fail "SFTP listing: $(cat "$work/listing")"
}

check_pureftpd() {
    check_unpacked_ftps "ftp://$QM_HOST:$QM_PUREFTPD_EXPLICIT_PORT" "$QM_PUREFTPD_CERT_PEM"
    expect_fail curl -sS --fail --max-time 60 -u "$QM_USER:$QM_PASSWORD" "ftp://$QM_HOST:$QM_PUREFTPD_EXPLICIT_PORT/tree/"
    # The limited instance takes its own login alone, so that no session of the test user counts there.
    curl -sS --fail --max-time 120 --ssl-reqd --cacert "$QM_PUREFTPD_CERT_PEM" \
        -u "$QM_PUREFTPD_LIMITED_USER:$QM_PASSWORD" "ftp://$QM_HOST:$QM_PUREFTPD_LIMITED_PORT/tree/" \
        >"$work/listing" || fail "no listing from the limited Pure-FTPd for its own login"
    grep -q 'hello.txt' "$work/listing" || fail "limited listing lacks hello.txt"
    expect_fail curl -sS --fail --max-time 60 --ssl-reqd --cacert "$QM_PUREFTPD_CERT_PEM" \
        -u "$QM_USER:$QM_PASSWORD" "ftp://$QM_HOST:$QM_PUREFTPD_LIMITED_PORT/tree/"
}

check_data() {
    local d=$QM_DATA_DIR
    [ "$(find "$d/$QM_DATA_MANY_DIR" -type f -size 4096c | wc -l)" -eq "$QM_DATA_MANY_COUNT" ] ||
        fail "$QM_DATA_MANY_DIR does not hold $QM_DATA_MANY_COUNT files of 4 KiB"
    [ "$(find "$d/tree/normalization" -type f | wc -l)" -eq 2 ] || fail "NFC and NFD forms missing"
    [ -d "$d/glob/a*b" ] && [ -d "$d/glob/axb" ] || fail "glob folders missing"
    [ -f "$d/tree/wildcards/question?mark.txt" ] || fail "name with '?' missing"
    [ -f "$d/tree/empty.txt" ] && [ ! -s "$d/tree/empty.txt" ] || fail "empty file missing"
    [ "$(stat -c %s "$d/$QM_DATA_BIG_FILE")" -eq "$QM_DATA_BIG_SIZE" ] || fail "big file size"
    runuser -u "$QM_USER" -- test -r "$d/$QM_DATA_BIG_FILE" || fail "the test user cannot read the data"
}

declare -F "check_$check" >/dev/null || fail "unknown check '$check'"
"check_$check"
echo "ok: $check"
