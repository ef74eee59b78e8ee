# Pure-FTPd on 127.0.0.1, from Debian's package unpacked into the state folder. Sourced by harness.sh.
#
# Two processes, set up as administrators set it up (`-A -E -Y 2`: everyone changed into their own root, no
# anonymous logins, TLS required), with explicit TLS:
#   explicit  no limit of sessions per user
#   limited   at most QM_PUREFTPD_CLIENTS_PER_USER sessions per user (-y)
# Each instance has a password database of its own ($instance.passwd, made into $instance.pdb), whose users
# are virtual users with the test user's uid and the data folder as their root, so the data folder is "/".
# The explicit one holds the test user. Pure-FTPd counts a user's sessions by login name across every
# instance on the machine (they share one scoreboard), so the limited one holds a login of its own instead,
# named after the state folder: sessions of the test user, or of the limited login of another state
# folder's servers, never take its places.

readonly QM_PUREFTPD_INSTANCES=(explicit limited)
readonly QM_PUREFTPD_PASSIVE=64
readonly QM_PUREFTPD_CLIENTS_PER_USER=2

# The limited instance's login: the same for a state folder at every start, another for every state folder.
qm_pureftpd_limited_user() {
    echo "qm-limited-$(printf '%s' "$QM_STATE" | sha256sum | cut -c1-12)"
}

# Adds USER with the test password to the database of INSTANCE.
qm_pureftpd_add_user() {
    local instance=$1 user=$2 root=$QM_UNPACKED_ROOT dir=$QM_STATE/pureftpd
    printf '%s\n%s\n' "$QM_TEST_PASSWORD" "$QM_TEST_PASSWORD" |
        "$root/usr/bin/pure-pw" useradd "$user" -u "$QM_TEST_USER" -g "$QM_TEST_USER" \
            -d "$QM_PUBLIC/data" -f "$dir/$instance.passwd" -F "$dir/$instance.pdb" -m >/dev/null ||
        qm_die "pure-pw could not add $user for the $instance instance"
}

qm_pureftpd_make_users() {
    local dir=$QM_STATE/pureftpd instance
    for instance in "${QM_PUREFTPD_INSTANCES[@]}"; do
        rm -f "$dir/$instance.passwd" "$dir/$instance.pdb"
    done
    rm -f "$dir/users.passwd" "$dir/users.pdb" # the one database of earlier harnesses
    qm_pureftpd_add_user explicit "$QM_TEST_USER"
    qm_pureftpd_add_user limited "$(qm_pureftpd_limited_user)"
}

# Launch step of qm_unpacked_start_instance for the instance named by QM_UNPACKED_INSTANCE.
qm_pureftpd_launch() {
    local port=$1 dir=$QM_STATE/pureftpd
    local limit=()
    [ "$QM_UNPACKED_INSTANCE" = limited ] && limit=(-y "$QM_PUREFTPD_CLIENTS_PER_USER:0")
    qm_spawn "$QM_STATE/logs/pureftpd-$QM_UNPACKED_INSTANCE.log" \
        "$QM_UNPACKED_ROOT/usr/sbin/pure-ftpd" -S "$QM_HOST,$port" \
        -p "$((port + 1)):$((port + QM_PUREFTPD_PASSIVE))" -P "$QM_HOST" \
        -A -E -Y 2 -H -c 256 -C 256 "${limit[@]}" \
        -l "puredb:$dir/$QM_UNPACKED_INSTANCE.pdb" -2 "$dir/certificate.pem" \
        -g "$dir/$QM_UNPACKED_INSTANCE.pidfile" -f none \
        -O "clf:$QM_STATE/logs/pureftpd-$QM_UNPACKED_INSTANCE-transfers.log"
}

qm_pureftpd_start() {
    qm_require_tools openssl ss
    qm_pureftpd_stop
    qm_unpacked_prepare pureftpd usr/sbin/pure-ftpd
    # Pure-FTPd reads its key and certificate from one file.
    cat "$QM_STATE/tls/pureftpd-key.pem" "$QM_STATE/tls/pureftpd-cert.pem" >"$QM_STATE/pureftpd/certificate.pem"
    chmod 0600 "$QM_STATE/pureftpd/certificate.pem"
    qm_pureftpd_make_users

    local dir=$QM_STATE/pureftpd
    QM_UNPACKED_ENTRIES=(
        "PUREFTPD_REMOTE_ROOT=/"
        "PUREFTPD_CLIENTS_PER_USER=$QM_PUREFTPD_CLIENTS_PER_USER"
        "PUREFTPD_LIMITED_USER=$(qm_pureftpd_limited_user)"
        "PUREFTPD_PURE_PW=$QM_UNPACKED_ROOT/usr/bin/pure-pw"
        "PUREFTPD_EXPLICIT_USERS_FILE=$dir/explicit.passwd"
        "PUREFTPD_EXPLICIT_USERS_DB=$dir/explicit.pdb"
        "PUREFTPD_LIMITED_USERS_FILE=$dir/limited.passwd"
        "PUREFTPD_LIMITED_USERS_DB=$dir/limited.pdb"
    )
    local instance
    for instance in "${QM_PUREFTPD_INSTANCES[@]}"; do
        qm_unpacked_start_instance Pure-FTPd pureftpd "$instance" "$QM_PUREFTPD_PASSIVE" qm_pureftpd_launch
    done
    mapfile -t -O "${#QM_UNPACKED_ENTRIES[@]}" QM_UNPACKED_ENTRIES < <(qm_certificate_entries pureftpd PUREFTPD)
    qm_write_fragment pureftpd "${QM_UNPACKED_ENTRIES[@]}"
}

qm_pureftpd_stop() {
    qm_unpacked_stop pureftpd usr/sbin/pure-ftpd "${QM_PUREFTPD_INSTANCES[@]}"
}
