#!/usr/bin/env bash
# Runs a command against a keyring of its own: a private home, a private D-Bus session bus and, in mode
# "keyring", an unlocked gnome-keyring-daemon on it. Works without a display and as root.
#   run-with-keyring.sh keyring|bus-without-keyring|no-bus COMMAND [ARGS...]
set -euo pipefail
mode=$1
shift

home=$(mktemp -d "${TMPDIR:-/tmp}/quillmere-keyring-XXXXXX")
cleanup() { rm -rf "$home"; }
trap cleanup EXIT

export HOME=$home/home
export XDG_DATA_HOME=$home/home/.local/share
export XDG_CONFIG_HOME=$home/home/.config
export XDG_CACHE_HOME=$home/home/.cache
export XDG_RUNTIME_DIR=$home/run
mkdir -p "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$home" "$XDG_RUNTIME_DIR"
unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS GNOME_KEYRING_CONTROL SSH_AUTH_SOCK
export QUILLMERE_PRIVATE_KEYRING=$mode
export QUILLMERE_PRIVATE_HOME=$HOME

# A session bus that activates nothing, so no Secret Service can be started on demand.
bus_config=$(cd "$(dirname "$0")/../../support/ui" && pwd)/session-bus.conf

status=0
case $mode in
keyring)
  dbus-run-session --config-file="$bus_config" -- bash -c '
    set -e
    printf %s quillmere-test | gnome-keyring-daemon --unlock --components=secrets >/dev/null
    # The daemon returns before it owns its bus name; wait for it (at most 20 s).
    for _ in $(seq 200); do
      if dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
          org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q "boolean true"; then
        exec "$@"
      fi
      sleep 0.1
    done
    echo "gnome-keyring-daemon did not appear on the session bus" >&2
    exit 1' run-with-keyring "$@" || status=$?
  ;;
bus-without-keyring)
  dbus-run-session --config-file="$bus_config" -- "$@" || status=$?
  ;;
no-bus)
  DBUS_SESSION_BUS_ADDRESS=unix:path=$home/no-such-bus "$@" || status=$?
  ;;
*)
  echo "unknown mode $mode" >&2
  exit 2
  ;;
esac
exit "$status"
