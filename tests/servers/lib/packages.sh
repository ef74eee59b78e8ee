# Servers that cannot be installed beside vsftpd. Sourced by harness.sh.
#
# Debian's proftpd and pure-ftpd packages conflict with vsftpd (all three provide ftp-server), so they are
# not installed: their packages are fetched with apt and unpacked into the state folder, and run from
# there. Their shared libraries are ordinary packages (scripts/install-deps.sh).

readonly QM_UNPACKED_PACKAGES=(proftpd-core proftpd-mod-crypto pure-ftpd)

# The folder holding the unpacked packages' files (usr/sbin/proftpd, usr/lib/proftpd/…), unpacked once
# per state folder; servers starting side by side wait for one another.
qm_unpacked_root() {
    mkdir -p "$QM_STATE/run"
    (
        flock -w 600 9 || qm_die "timed out waiting for $QM_STATE/run/packages.lock"
        qm_unpack_packages_locked
    ) 9>"$QM_STATE/run/packages.lock"
}

qm_unpack_packages_locked() {
    local dir=$QM_STATE/packages
    if [ -f "$dir/.complete" ]; then
        echo "$dir/root"
        return
    fi
    qm_require_tools apt-get dpkg-deb
    rm -rf "$dir"
    mkdir -p "$dir/debs" "$dir/root"
    # apt's sandbox user must be able to write the packages where they go.
    chmod 0755 "$dir" "$dir/debs"
    if ! (cd "$dir/debs" && apt-get download -q -o APT::Sandbox::User=root "${QM_UNPACKED_PACKAGES[@]}" >&2); then
        # A machine whose package lists are old no longer finds the current versions.
        apt-get update -q >&2 || qm_die "apt-get update failed"
        (cd "$dir/debs" && apt-get download -q -o APT::Sandbox::User=root "${QM_UNPACKED_PACKAGES[@]}" >&2) ||
            qm_die "apt-get could not download ${QM_UNPACKED_PACKAGES[*]}"
    fi
    local deb
    for deb in "$dir"/debs/*.deb; do
        dpkg-deb -x "$deb" "$dir/root" || qm_die "dpkg-deb could not unpack $deb"
    done
    touch "$dir/.complete"
    echo "$dir/root"
}

# Starts instance INSTANCE of the unpacked server KEY ("proftpd", "pureftpd"; LABEL in messages) on a block
# of its control port and PASSIVE passive ports: LAUNCH as qm_start_server calls it, with QM_UNPACKED_INSTANCE
# naming the instance. Appends KEY_INSTANCE_{PORT,PID,LOG} (upper case) to QM_UNPACKED_ENTRIES.
qm_unpacked_start_instance() {
    local label=$1 key=$2 instance=$3 passive=$4 launch=$5
    local prefix pidfile=$QM_STATE/run/$key-$instance.pid log=$QM_STATE/logs/$key-$instance.log
    prefix=$(echo "${key}_$instance" | tr a-z A-Z)
    QM_UNPACKED_INSTANCE=$instance
    qm_start_server "$label ($instance)" $((passive + 1)) "$QM_STATE/run/$key-$instance.ports" "$pidfile" "$log" \
        "$launch"
    QM_UNPACKED_ENTRIES+=(
        "${prefix}_PORT=$QM_STARTED_PORT"
        "${prefix}_PID=$QM_STARTED_PID"
        "${prefix}_LOG=$log"
    )
    qm_log "$label ($instance) listening on $QM_HOST:$QM_STARTED_PORT (pid $QM_STARTED_PID)"
}

# Stops every INSTANCE of the unpacked server KEY, whose processes run EXECUTABLE (below the unpacked root),
# with their sessions, and removes its environment fragment.
qm_unpacked_stop() {
    local key=$1 executable=$2
    shift 2
    local fragment=$QM_STATE/env.d/$key.env instance prefix port
    for instance in "$@"; do
        prefix=$(echo "${key}_$instance" | tr a-z A-Z)
        port=$(qm_fragment_port "$key" "$prefix")
        qm_stop_and_release "$QM_STATE/run/$key-$instance.pid" "$QM_STATE/packages/root/$executable" "$port" \
            "$QM_STATE/run/$key-$instance.ports"
    done
    [ -f "$fragment" ] && qm_remove_fragment "$key"
    return 0
}

# What every unpacked server needs before it starts: the test user, the served data, the unpacked packages
# (QM_UNPACKED_ROOT) with EXECUTABLE in them, a private folder STATE/KEY and a certificate named KEY.
qm_unpacked_prepare() {
    local key=$1 executable=$2
    qm_ensure_user
    QM_PUBLIC=$(qm_public_dir)
    [ -d "$QM_PUBLIC/data" ] || qm_die "the test data is missing: run the data set-up first"
    QM_UNPACKED_ROOT=$(qm_unpacked_root)
    [ -x "$QM_UNPACKED_ROOT/$executable" ] || qm_die "$executable was not unpacked"
    mkdir -p "$QM_STATE/$key"
    chmod 0700 "$QM_STATE/$key"
    qm_make_certificate "$key"
}
