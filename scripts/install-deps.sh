#!/usr/bin/env bash
# Installs every Debian package that the build and the tests need. Safe to run again.
set -euo pipefail

packages=(
  # build
  build-essential cmake ninja-build pkg-config clang-format
  # engine libraries
  libssh-dev libcurl4-openssl-dev libssl-dev nlohmann-json3-dev libicu-dev libzip-dev
  libsecret-1-dev libsystemd-dev
  # desktop application
  qt6-base-dev qcoro-qt6-dev
  # the bundled symbol icons are SVG: Qt's SVG icon engine and image plug-ins
  libqt6svg6
  # named sounds of the desktop's sound theme (the finish sound)
  libcanberra-dev sound-theme-freedesktop
  # tests
  googletest libgtest-dev libgmock-dev libcpp-httplib-dev openssh-server openssh-client vsftpd
  gnome-keyring dbus dbus-x11 xvfb procps psmisc iproute2 curl lftp zip unzip
  # the desktop application's end-to-end tests: windows found by title, screenshots, the desktop file's check
  xdotool imagemagick desktop-file-utils
  # the font families the UI tests run with, whatever the machine's desktop prefers (tests/support/ui/fonts)
  fonts-dejavu-core fonts-noto-core fonts-noto-mono
  # the journey's private notification server (tests/support/ui/notification-recorder.py)
  python3-dbus python3-gi
  # dragging files out over X11: the drag's own window properties, and the tests' drop target (XTest pointer)
  libxcb1-dev libxcb-xtest0-dev
  # loopback test servers: the MLSD/MLST server, certificates, password logins of the smoke tests
  python3 python3-pyftpdlib python3-openssl openssl sshpass
  # an SFTP server with an SSH implementation of its own, serving files as streams (`rclone serve sftp`)
  rclone
  # ProFTPD and Pure-FTPd conflict with vsftpd as ftp-server: tests/servers fetches and unpacks their
  # packages itself (proftpd-core, proftpd-mod-crypto, pure-ftpd); only their libraries are installed
  libacl1 libcap2 libcrypt1 libhiredis0.14 libidn2-0 libmemcached11 libmemcachedutil2 libpam0g
  libpcre2-8-0 libpcre2-posix3 libsodium23 libssl3 zlib1g
  # downloads on the file systems people download to: images made and mounted by the tests (FUSE mounts,
  # loop devices)
  fuse3 bindfs ntfs-3g exfat-fuse exfatprogs fusefat dosfstools sshfs e2fsprogs btrfs-progs util-linux
)

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  as_root apt-get update -qq
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
