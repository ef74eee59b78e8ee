#!/usr/bin/env bash
# Starts and stops the loopback test servers of one state folder.
#
# usage: harness.sh STATE_DIR data          make (or reuse) the served test data
#        harness.sh STATE_DIR start [WHAT]  start servers (WHAT: all, sshd, ftps, proftpd, pureftpd,
#                                           rclone; default all)
#        harness.sh STATE_DIR stop [WHAT]   stop servers and every session they still have
#        harness.sh STATE_DIR status        which servers run
#        harness.sh STATE_DIR bench-data    also make the 1 GiB benchmark file
#
# After a start, STATE_DIR/servers.env (shell) and STATE_DIR/servers.json (tests) describe
# everything a test needs: ports, user, password, key paths, host keys, certificates, data paths.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
# shellcheck source=lib/common.sh
source "$here/lib/common.sh"
# shellcheck source=lib/data.sh
source "$here/lib/data.sh"
# shellcheck source=lib/sshd.sh
source "$here/lib/sshd.sh"
# shellcheck source=lib/ftps.sh
source "$here/lib/ftps.sh"
# shellcheck source=lib/packages.sh
source "$here/lib/packages.sh"
# shellcheck source=lib/proftpd.sh
source "$here/lib/proftpd.sh"
# shellcheck source=lib/pureftpd.sh
source "$here/lib/pureftpd.sh"
# shellcheck source=lib/rclone.sh
source "$here/lib/rclone.sh"

usage() {
    sed -n '2,12p' "$0" | sed 's/^# \{0,1\}//' >&2
    exit 2
}

[ $# -ge 2 ] || usage
state=$1
command=$2
what=${3:-all}
case "$what" in all | sshd | ftps | proftpd | pureftpd | rclone) ;; *) usage ;; esac
readonly all_servers=(sshd ftps proftpd pureftpd rclone)

qm_require_root
qm_state_init "$state"

running() {
    local pidfile=$1 marker=$2
    [ -f "$pidfile" ] && qm_pid_is "$(cat "$pidfile")" "$marker"
}

status() {
    local failed=0 name pidfile marker public
    public=$(qm_public_dir)
    while read -r name pidfile marker; do
        marker=${marker//@STATE@/$QM_STATE}
        if running "$QM_STATE/run/$pidfile" "${marker//@PUBLIC@/$public}"; then
            echo "$name: running (pid $(cat "$QM_STATE/run/$pidfile"))"
        else
            echo "$name: stopped"
            failed=1
        fi
    done <<'EOF'
sshd sshd.pid @STATE@/sshd/sshd_config
vsftpd-explicit vsftpd-explicit.pid @STATE@/vsftpd/explicit.conf
vsftpd-implicit vsftpd-implicit.pid @STATE@/vsftpd/implicit.conf
vsftpd-idle vsftpd-idle.pid @STATE@/vsftpd/idle.conf
mlsd mlsd.pid --state @STATE@
proftpd-explicit proftpd-explicit.pid @STATE@/packages/root/usr/sbin/proftpd
proftpd-implicit proftpd-implicit.pid @STATE@/packages/root/usr/sbin/proftpd
proftpd-limited proftpd-limited.pid @STATE@/packages/root/usr/sbin/proftpd
proftpd-sftp proftpd-sftp.pid @STATE@/packages/root/usr/sbin/proftpd
pureftpd-explicit pureftpd-explicit.pid @STATE@/packages/root/usr/sbin/pure-ftpd
pureftpd-limited pureftpd-limited.pid @STATE@/packages/root/usr/sbin/pure-ftpd
rclone rclone.pid @PUBLIC@/rclone/rclone.conf
EOF
    return $failed
}

# The servers WHAT names.
selected() {
    if [ "$what" = all ]; then
        echo "${all_servers[@]}"
    else
        echo "$what"
    fi
}

stop_after_failure() {
    trap - EXIT
    qm_log "start failed: stopping what did start"
    local server
    for server in $(selected); do
        ("qm_${server}_stop") || true
    done
}

case "$command" in
data) qm_data_setup ;;
bench-data) qm_bench_data ;;
start)
    # A start that fails half-way leaves nothing running.
    trap 'status=$?; if [ "$status" -ne 0 ]; then stop_after_failure; fi; exit "$status"' EXIT
    if [ ! -f "$QM_STATE/env.d/data.env" ]; then
        qm_data_setup
    fi
    for server in $(selected); do
        "qm_${server}_start"
    done
    ;;
stop)
    for server in $(selected); do
        "qm_${server}_stop"
    done
    ;;
status) status ;;
*) usage ;;
esac
