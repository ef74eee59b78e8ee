#!/usr/bin/env bash
# A message bus of the tests' own: `private-dbus.sh start STATE` starts a dbus-daemon that listens on a socket
# in STATE only and writes its address to STATE/address; `private-dbus.sh stop STATE` ends it. Nothing on the
# machine's own buses is touched, and nothing is activated: services are the ones the tests register.
set -euo pipefail

command=$1
state=$2
# The session bus configuration the other private-bus tests use; only its address is ours.
bus_config=$(cd "$(dirname "$0")/../../../support/ui" && pwd)/session-bus.conf

stop() {
  if [ -f "$state/pid" ]; then
    kill "$(cat "$state/pid")" 2>/dev/null || true
    rm -f "$state/pid" "$state/address"
  fi
}

case "$command" in
  start)
    stop
    mkdir -p "$state"
    chmod 700 "$state"
    dbus-daemon --config-file="$bus_config" --address="unix:dir=$state" --fork --print-address=3 --print-pid=4 \
      3>"$state/address.new" 4>"$state/pid"
    mv "$state/address.new" "$state/address"
    test -s "$state/address"
    ;;
  stop)
    stop
    ;;
  *)
    echo "usage: $0 start|stop STATE" >&2
    exit 2
    ;;
esac
