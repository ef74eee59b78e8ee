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
