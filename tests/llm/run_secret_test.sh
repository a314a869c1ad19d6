#!/bin/sh
# Runs the Secret Service check ($1) inside a private D-Bus session with its
# own gnome-keyring daemon, unlocked with an empty password (one empty line
# on its standard input), in a throwaway
# home directory. Stops the daemon (by its process id) before the session
# ends.
set -u
check=$1
if ! command -v dbus-run-session >/dev/null || ! command -v gnome-keyring-daemon >/dev/null; then
  echo "dbus-run-session and gnome-keyring-daemon are needed (packages dbus-daemon, gnome-keyring)" >&2
  exit 1
fi
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
cat > "$root/session.sh" <<'INNER'
set -u
root=$1 check=$2
export HOME="$root/home" XDG_DATA_HOME="$root/home/data" XDG_RUNTIME_DIR="$root/run" XDG_CONFIG_HOME="$root/home/config"
mkdir -p "$HOME" "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
printf '\n' | gnome-keyring-daemon --daemonize --unlock --components=secrets >/dev/null 2>&1
# The process id of the daemon that holds the Secret Service name, if any.
keyring_pid() {
  dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.GetConnectionUnixProcessID string:org.freedesktop.secrets 2>/dev/null |
    awk '/uint32/ {print $2}'
}
pid=""
for i in 1 2 3 4 5 6 7 8 9 10 20 30 40 50; do
  pid=$(keyring_pid)
  [ -n "$pid" ] && break
  sleep 0.1
done
if [ -z "$pid" ]; then
  echo "the keyring daemon did not come up" >&2
  exit 1
fi
"$check"
rc=$?
# Only while it still holds the name: once the daemon is gone, its process id
# may be another process's.
[ "$(keyring_pid)" = "$pid" ] && kill "$pid" 2>/dev/null
exit $rc
INNER
dbus-run-session -- sh "$root/session.sh" "$root" "$check" 2> "$root/stderr"
rc=$?
grep -v 'Failed to set fd limit' "$root/stderr" >&2
exit $rc
