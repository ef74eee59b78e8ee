#!/usr/bin/env bash
# Mounts the file systems that downloads are tested on, each in a folder of one temporary root.
#
# usage: harness.sh STATE_DIR setup KIND [SERVERS_STATE]  make and mount KIND (sshfs: to the test sshd
#                                                          whose state folder is SERVERS_STATE)
#        harness.sh STATE_DIR teardown KIND              unmount KIND and remove everything it made
#        harness.sh STATE_DIR reattach KIND              ext4, btrfs: unmount, attach the image to another
#                                                          loop device and mount it at the same path
#        harness.sh STATE_DIR remount KIND [SERVERS_STATE] the FUSE kinds: unmount (failing, still mounted,
#                                                          where something keeps it busy; nothing to do where
#                                                          it is unmounted already) and mount the same disk
#                                                          again: a stick ejected and plugged in again
#        harness.sh STATE_DIR status                     what each kind's state file says
# KIND: bindfs ntfs exfat fat sshfs ext4 ext4i128 btrfs   (ext4i128: ext4 made with 128-byte inodes, which
#       keep times in whole seconds)
#
# After a setup, STATE_DIR/KIND.env tells the tests what they have:
#   STATUS=mounted      MOUNT is the mount point (LOOP the loop device, for the kinds on one)
#   STATUS=unavailable  this machine cannot mount it (no /dev/fuse, mounts or loop devices refused, not
#                       root, no Btrfs): REASON says which, and the tests skip with it
#   STATUS=failed       the mount should have worked and did not: REASON says how, and the tests fail
# A setup exits 0 in all three cases, so that one file system's failure does not keep the others' tests
# from running; it fails only when it cannot write the state file.
#
# Everything (images, mount points, the bind source, the sshfs remote folder) lives below one root made
# with mktemp in $TMPDIR (STATE_DIR/root names it), in a folder of each kind; the teardown of the last kind
# removes it. Nothing is mounted or written elsewhere.
set -euo pipefail

readonly KINDS="bindfs ntfs exfat fat sshfs ext4 ext4i128 btrfs"
readonly IMAGE_SIZE=${QUILLMERE_FS_IMAGE_SIZE:-256M}
readonly SSH_USER=quillmere-test
readonly BUSY_WAIT_SECONDS=10

log() { printf '[filesystems] %s\n' "$*" >&2; }
die() {
    printf '[filesystems] error: %s\n' "$*" >&2
    exit 1
}

usage() {
    sed -n '2,12p' "$0" | sed 's/^# \{0,1\}//' >&2
    exit 2
}

[ $# -ge 2 ] || usage
mkdir -p "$1"
STATE=$(cd "$1" && pwd -P)
readonly STATE
command=$2
kind=${3:-}
case "$command" in
setup | teardown | reattach | remount)
    [ -n "$kind" ] || usage
    case " $KINDS " in *" $kind "*) ;; *) usage ;; esac
    ;;
status) ;;
*) usage ;;
esac
mkdir -p "$STATE/logs"

# --- the temporary root ----------------------------------------------------------------------------

with_state_lock() {
    (
        flock -w 60 9 || die "timed out locking $STATE/.lock"
        "$@"
    ) 9>"$STATE/.lock"
}

# Prints the root, making it the first time. Searchable by everyone (0711): the sshd's user reaches the
# sshfs remote folder through it.
make_root_locked() {
    if [ -f "$STATE/root" ] && [ -d "$(cat "$STATE/root")" ]; then
        cat "$STATE/root"
        return
    fi
    local root
    root=$(mktemp -d "${TMPDIR:-/tmp}/quillmere-filesystems.XXXXXX")
    chmod 0711 "$root"
    printf '%s\n' "$root" >"$STATE/root"
    printf '%s\n' "$root"
}

# Removes the root once no kind has a folder in it.
remove_root_locked() {
    [ -f "$STATE/root" ] || return 0
    local root
    root=$(cat "$STATE/root")
    if [ ! -d "$root" ] || rmdir "$root" 2>/dev/null; then
        rm -f "$STATE/root"
    fi
}

# --- state files -----------------------------------------------------------------------------------

state_file() { printf '%s/%s.env\n' "$STATE" "$1"; }

# Writes KIND.env from KEY=VALUE arguments; values are one line each.
write_state() {
    local file tmp line
    file=$(state_file "$kind")
    tmp="$file.tmp"
    : >"$tmp"
    for line in "$@"; do
        printf '%s\n' "${line//$'\n'/ }" >>"$tmp"
    done
    mv -f "$tmp" "$file"
}

state_value() {
    local file
    file=$(state_file "$kind")
    [ -f "$file" ] || return 0
    sed -n "s/^$1=//p" "$file" | head -n 1
}

unavailable() {
    log "$kind: not mounted: $*"
    write_state "KIND=$kind" "STATUS=unavailable" "REASON=$*"
    exit 0
}

failed() {
    log "$kind: mount failed: $*"
    write_state "KIND=$kind" "STATUS=failed" "REASON=$*"
    exit 0
}

# The last lines of the kind's log, on one line.
log_tail() {
    tail -n 5 "$STATE/logs/$kind.log" 2>/dev/null | tr '\n' ' ' | sed 's/  */ /g'
}

# Runs a command with its output in the kind's log; on failure, fails the setup with `what` and that
# output.
run_or_fail() {
    local what=$1
    shift
    printf '$ %s\n' "$*" >>"$STATE/logs/$kind.log"
    if ! "$@" </dev/null >>"$STATE/logs/$kind.log" 2>&1; then
        failed "$what failed: $(log_tail)"
    fi
}

# --- what the machine allows -----------------------------------------------------------------------

require_tools() {
    local tool
    for tool in "$@"; do
        command -v "$tool" >/dev/null 2>&1 || failed "missing tool '$tool': run scripts/install-deps.sh"
    done
}

check_root() {
    [ "$(id -u)" -eq 0 ] || unavailable "mounting file systems needs root"
}

# A tmpfs mounted and unmounted again: where even that is refused (no CAP_SYS_ADMIN, a seccomp filter), the
# machine forbids mounts.
check_mounts_allowed() {
    local probe=$1/mount-probe error
    mkdir -p "$probe"
    if ! error=$(mount -t tmpfs -o size=64k quillmere-probe "$probe" 2>&1); then
        rmdir "$probe"
        unavailable "the machine refuses mounts: $error"
    fi
    umount "$probe"
    rmdir "$probe"
}

check_fuse() {
    [ -e /dev/fuse ] || unavailable "/dev/fuse does not exist on this machine"
    local error
    if ! error=$( (exec 3<>/dev/fuse) 2>&1); then
        unavailable "/dev/fuse cannot be opened: $error"
    fi
}

check_loop_devices() {
    require_tools losetup
    [ -e /dev/loop-control ] || unavailable "/dev/loop-control does not exist: no loop devices"
    local error
    if ! error=$(losetup -f 2>&1); then
        unavailable "no free loop device: $error"
    fi
}

check_kernel_file_system() {
    local type=$1
    grep -qw "$type" /proc/filesystems && return 0
    modprobe "$type" >/dev/null 2>&1 || true
    grep -qw "$type" /proc/filesystems || unavailable "the kernel has no $type"
}

# --- mounting ----------------------------------------------------------------------------------------

# Mount points below a folder, deepest first (/proc/self/mountinfo escapes spaces as \040).
mounts_below() {
    local folder=$1
    awk -v prefix="$folder/" '{ gsub(/\\040/, " ", $5); if (index($5 "/", prefix) == 1) print $5 }' \
        /proc/self/mountinfo | sort -r
}

unmount() {
    local point=$1 deadline=$((SECONDS + BUSY_WAIT_SECONDS))
    while mountpoint -q "$point"; do
        umount "$point" 2>>"$STATE/logs/$kind.log" && return 0
        if [ "$SECONDS" -ge "$deadline" ]; then
            log "$kind: $point stays busy: detaching it lazily"
            umount -l "$point"
            return 0
        fi
        sleep 0.1
    done
}

detach_loops_of() {
    local image=$1 device
    [ -e "$image" ] || return 0
    for device in $(losetup -n -O NAME -j "$image" 2>/dev/null); do
        losetup -d "$device" 2>>"$STATE/logs/$kind.log" || log "$kind: could not detach $device"
    done
}

# Unmounts everything below the kind's folder, detaches its loop devices and removes the folder.
teardown_kind() {
    local root folder point
    if [ -f "$STATE/root" ]; then
        root=$(cat "$STATE/root")
        folder=$root/$kind
        if [ -d "$folder" ]; then
            for point in $(mounts_below "$folder"); do
                unmount "$point"
            done
            detach_loops_of "$folder/image"
            if [ -n "$(mounts_below "$folder")" ]; then
                die "$kind: something stays mounted below $folder; left in place"
            fi
            rm -rf --one-file-system "$folder"
        fi
    fi
    rm -f "$(state_file "$kind")"
    with_state_lock remove_root_locked
}

# A FUSE daemon started with its output in the kind's log (it must not hold the caller's output open).
start_daemon() {
    run_or_fail "$1" "${@:2}"
}

make_image() {
    local image=$1
    truncate -s "$IMAGE_SIZE" "$image"
    run_or_fail "${*:2}" "${@:2}" "$image"
}

# Sets `loop` to the loop device the image is now attached to.
attach_loop() {
    local image=$1
    printf '$ losetup -f --show %s\n' "$image" >>"$STATE/logs/$kind.log"
    loop=$(losetup -f --show "$image" 2>>"$STATE/logs/$kind.log") || failed "losetup failed: $(log_tail)"
}

# Mounts the FUSE kind's disk, made before, at `folder`/mnt (`loop`: exfat's loop device).
mount_fuse_kind() {
    local folder=$1 loop=$2 mnt=$1/mnt image=$1/image
    case "$kind" in
    bindfs) start_daemon "bindfs" bindfs "$folder/source" "$mnt" ;;
    ntfs) start_daemon "ntfs-3g" ntfs-3g "$image" "$mnt" ;;
    exfat) start_daemon "exfat-fuse" mount.exfat-fuse "$loop" "$mnt" ;;
    fat) start_daemon "fusefat" fusefat -o rw+ "$image" "$mnt" ;;
    sshfs)
        local servers=${SERVERS_STATE:-}
        [ -n "$servers" ] && [ -f "$servers/servers.env" ] || failed "the test sshd's state ($servers/servers.env) is missing"
        # shellcheck disable=SC1091
        source "$servers/servers.env"
        [ -n "${QM_SSHD_PORT:-}" ] || failed "the test sshd is not running (no SSHD_PORT in $servers/servers.env)"
        start_daemon "sshfs" sshfs \
            -o "port=$QM_SSHD_PORT,IdentityFile=$QM_KEY_ED25519,IdentitiesOnly=yes" \
            -o "UserKnownHostsFile=$QM_SSHD_KNOWN_HOSTS,StrictHostKeyChecking=yes,BatchMode=yes" \
            "$SSH_USER@$QM_HOST:$folder/remote" "$mnt"
        ;;
    esac
}

setup_kind() {
    local folder=$1 mnt=$1/mnt image=$1/image loop=""
    mkdir -p "$mnt"
    case "$kind" in
    bindfs)
        require_tools bindfs
        mkdir -p "$folder/source"
        mount_fuse_kind "$folder" ""
        ;;
    ntfs)
        require_tools mkntfs ntfs-3g
        make_image "$image" mkntfs -F -Q -q
        mount_fuse_kind "$folder" ""
        ;;
    exfat)
        # As root, exfat-fuse mounts only a block device (fuseblk), as a stick is one.
        require_tools mkfs.exfat mount.exfat-fuse
        check_loop_devices
        make_image "$image" mkfs.exfat
        attach_loop "$image"
        mount_fuse_kind "$folder" "$loop"
        ;;
    fat)
        require_tools mkfs.vfat fusefat
        make_image "$image" mkfs.vfat -F 32
        mount_fuse_kind "$folder" ""
        ;;
    sshfs)
        require_tools sshfs ssh runuser
        local remote=$folder/remote
        mkdir -p "$remote"
        chmod 0711 "$folder"
        chown "$SSH_USER:" "$remote"
        chmod 0700 "$remote"
        runuser -u "$SSH_USER" -- test -w "$remote" || failed "the sshd's user cannot reach $remote"
        mount_fuse_kind "$folder" ""
        ;;
    ext4)
        require_tools mkfs.ext4
        check_loop_devices
        check_kernel_file_system ext4
        make_image "$image" mkfs.ext4 -q -F
        attach_loop "$image"
        run_or_fail "mount ext4" mount "$loop" "$mnt"
        ;;
    ext4i128)
        # As ext2 and ext3 disks, and ext4 disks made small or long ago, are: whole-second times.
        require_tools mkfs.ext4
        check_loop_devices
        check_kernel_file_system ext4
        make_image "$image" mkfs.ext4 -q -F -I 128
        attach_loop "$image"
        run_or_fail "mount ext4 with 128-byte inodes" mount "$loop" "$mnt"
        ;;
    btrfs)
        command -v mkfs.btrfs >/dev/null 2>&1 || unavailable "btrfs-progs is not installed (mkfs.btrfs)"
        check_loop_devices
        check_kernel_file_system btrfs
        make_image "$image" mkfs.btrfs -q -f
        attach_loop "$image"
        run_or_fail "mount btrfs" mount "$loop" "$mnt"
        ;;
    esac
    mountpoint -q "$mnt" || failed "$kind reported success but $mnt is no mount point: $(log_tail)"
    write_state "KIND=$kind" "STATUS=mounted" "MOUNT=$mnt" "LOOP=$loop" \
        "TYPE=$(findmnt -n -o FSTYPE --mountpoint "$mnt")" "DEVICE=$(stat -c %d "$mnt")"
    log "$kind: mounted at $mnt"
}

setup() {
    teardown_kind
    check_root
    local root
    root=$(with_state_lock make_root_locked)
    local folder=$root/$kind
    mkdir -p "$folder"
    check_mounts_allowed "$folder"
    case "$kind" in
    ext4 | ext4i128 | btrfs) ;;
    *) check_fuse ;;
    esac
    setup_kind "$folder"
}

# Takes the device numbers that the kernel hands out to mounts without a device (tmpfs, Btrfs) until
# `number` is taken, each by a tmpfs mounted below `holders`. A Btrfs mounted then gets another number, as it
# does when other mounts come first.
hold_device_number() {
    local number=$1 holders=$2 count
    mkdir -p "$holders"
    for count in $(seq 1 64); do
        mkdir -p "$holders/$count"
        mount -t tmpfs -o size=64k quillmere-holder "$holders/$count" || return 0
        [ "$(stat -c %d "$holders/$count")" = "$number" ] && return 0
    done
}

release_device_numbers() {
    local holders=$1 point
    [ -d "$holders" ] || return 0
    for point in $(mounts_below "$holders"); do
        unmount "$point"
    done
    rm -rf --one-file-system "$holders"
}

reattach() {
    case "$kind" in ext4 | btrfs) ;; *) die "only ext4 and btrfs are on a loop device of their own" ;; esac
    [ "$(state_value STATUS)" = mounted ] || die "$kind is not mounted"
    local mnt old device root
    mnt=$(state_value MOUNT)
    old=$(state_value LOOP)
    root=$(cat "$STATE/root")
    local image=$root/$kind/image holders=$root/$kind/holders
    local number
    number=$(stat -c %d "$mnt")
    unmount "$mnt"
    # The old device stays attached until the new one is: losetup then hands out another.
    device=$(losetup -f --show "$image") || die "losetup failed"
    if [ "$kind" = btrfs ]; then
        hold_device_number "$number" "$holders"
    fi
    mount "$device" "$mnt" || die "mount $device failed"
    release_device_numbers "$holders"
    losetup -d "$old" || log "$kind: could not detach $old"
    write_state "KIND=$kind" "STATUS=mounted" "MOUNT=$mnt" "LOOP=$device" \
        "TYPE=$(findmnt -n -o FSTYPE --mountpoint "$mnt")" "DEVICE=$(stat -c %d "$mnt")"
    log "$kind: $mnt now on $device (device number $number -> $(stat -c %d "$mnt"))"
}

remount() {
    case "$kind" in ext4 | ext4i128 | btrfs) die "ext4 and btrfs come back with reattach" ;; esac
    [ "$(state_value STATUS)" = mounted ] || die "$kind is not mounted"
    local mnt loop folder
    mnt=$(state_value MOUNT)
    loop=$(state_value LOOP)
    folder=$(dirname "$mnt")
    # No lazy fallback: a disk that something keeps busy cannot be ejected, and the caller learns it. A disk
    # already taken away (a test unmounted it lazily, and its last user let go) is only mounted again.
    if mountpoint -q "$mnt" && ! umount "$mnt" 2>>"$STATE/logs/$kind.log"; then
        die "$kind: $mnt cannot be unmounted: $(log_tail)"
    fi
    # A daemon over an image or a loop device may still be writing it once the unmount returns.
    local deadline=$((SECONDS + BUSY_WAIT_SECONDS)) disk
    for disk in "$folder/image" "$loop"; do
        while [ -n "$disk" ] && [ -e "$disk" ] && fuser -s "$disk" 2>/dev/null; do
            [ "$SECONDS" -lt "$deadline" ] || die "$kind: the daemon keeps $disk open after the unmount"
            sleep 0.1
        done
    done
    mount_fuse_kind "$folder" "$loop"
    mountpoint -q "$mnt" || die "$kind: $mnt is no mount point after the remount: $(log_tail)"
    write_state "KIND=$kind" "STATUS=mounted" "MOUNT=$mnt" "LOOP=$loop" \
        "TYPE=$(findmnt -n -o FSTYPE --mountpoint "$mnt")" "DEVICE=$(stat -c %d "$mnt")"
    log "$kind: $mnt mounted again"
}

status() {
    local each file
    for each in $KINDS; do
        file=$(state_file "$each")
        if [ -f "$file" ]; then
            printf '%s: %s\n' "$each" "$(sed -n 's/^STATUS=//p' "$file") $(sed -n 's/^REASON=//p;s/^MOUNT=//p' "$file" | tr '\n' ' ')"
        else
            printf '%s: not set up\n' "$each"
        fi
    done
}

case "$command" in
setup)
    SERVERS_STATE=${4:-}
    setup
    ;;
teardown) teardown_kind ;;
reattach) reattach ;;
remount)
    SERVERS_STATE=${4:-}
    remount
    ;;
status) status ;;
esac
