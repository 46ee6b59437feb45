#!/bin/sh
# Runs a command on a private session bus whose Secret Service answers lookups but has no login
# collection to store into, as outside a graphical login (SSH, a console, su), in a throwaway home.
# No display: the keyring's unlock prompt must fail rather than wait for someone.
set -eu
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
export HOME="$tmp" XDG_DATA_HOME="$tmp/data" XDG_CONFIG_HOME="$tmp/config" XDG_CACHE_HOME="$tmp/cache" \
  XDG_RUNTIME_DIR="$tmp/run"
unset DISPLAY WAYLAND_DISPLAY
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
dbus-run-session -- sh -c '
  gnome-keyring-daemon --foreground --components=secrets </dev/null >/dev/null 2>&1 &
  keyring=$!
  i=0
  until dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
        org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q true; do
    i=$((i + 1)); [ $i -lt 100 ] || { echo "keyring did not start" >&2; kill $keyring; exit 1; }
    sleep 0.05
  done
  rc=0
  KORVID_NO_LOGIN_KEYRING=1 "$@" || rc=$?
  kill $keyring; wait $keyring 2>/dev/null || true
  exit $rc' sh "$@"
