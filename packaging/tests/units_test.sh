#!/usr/bin/env bash
# systemd-analyze verify on both units, installed as install.sh installs them into a
# throwaway root that holds the release's korvidd and the distribution's own units (the
# targets ours are ordered against). Any complaint fails, a warning too; and the same check
# must fail once the program the units start is gone, or it proves nothing.
#   units_test.sh RELEASE_DIR
set -euo pipefail
bundle=$(cd "$1" && pwd)
command -v systemd-analyze >/dev/null || { echo "systemd-analyze is not installed"; exit 1; }
root=$(mktemp -d /tmp/korvid-units-test.XXXXXX)
trap 'rm -rf "$root"' EXIT
mkdir -p "$root/usr/lib/systemd" "$root/etc/systemd/system" "$root/opt/korvidvpn/bin"
cp -R /usr/lib/systemd/system "$root/usr/lib/systemd/"
install -m 644 "$bundle/share/korvidd.service" "$bundle/share/korvidd@.service" "$root/etc/systemd/system/"
install -m 755 "$bundle/korvidd" "$root/opt/korvidvpn/bin/korvidd"

status=0
for unit in korvidd.service korvidd@alice.service; do
  if ! out=$(systemd-analyze verify --root="$root" --man=no "$unit" 2>&1) || [ -n "$out" ]; then
    printf 'FAIL: %s: %s\n' "$unit" "$out" >&2
    status=1
  fi
done
rm "$root/opt/korvidvpn/bin/korvidd"
if systemd-analyze verify --root="$root" --man=no korvidd@alice.service >/dev/null 2>&1; then
  echo "FAIL: verify passed without the program the unit starts" >&2
  status=1
fi

# The two units grant the same single capability, the one the privilege test runs the
# daemon with.
for unit in korvidd.service korvidd@.service; do
  for key in CapabilityBoundingSet AmbientCapabilities; do
    value=$(sed -n "s/^$key=//p" "$bundle/share/$unit")
    if [ "$value" != CAP_NET_ADMIN ]; then
      printf 'FAIL: %s: %s=%s\n' "$unit" "$key" "$value" >&2
      status=1
    fi
  done
done
# Readiness and the state directory, as the daemon expects them: the system-wide one
# traversable for the per-user instances' directories below it, those the user's alone.
expect() {
  local unit=$1 key=$2 want=$3 value
  value=$(sed -n "s/^$key=//p" "$bundle/share/$unit")
  if [ "$value" != "$want" ]; then
    printf 'FAIL: %s: %s=%s, not %s\n' "$unit" "$key" "$value" "$want" >&2
    status=1
  fi
}
for unit in korvidd.service korvidd@.service; do
  expect "$unit" Type notify
  expect "$unit" NotifyAccess main
done
expect korvidd.service StateDirectory korvidvpn
expect korvidd.service StateDirectoryMode 0711
expect korvidd@.service StateDirectory 'korvidvpn/%i'
expect korvidd@.service StateDirectoryMode 0700
# verify judges these keys too: a misspelt value of them is a complaint.
install -m 755 "$bundle/korvidd" "$root/opt/korvidvpn/bin/korvidd"
for broken in 's/^Type=notify$/Type=notfy/' 's/^NotifyAccess=main$/NotifyAccess=primary/'; do
  sed "$broken" "$bundle/share/korvidd.service" >"$root/etc/systemd/system/korvidd.service"
  if out=$(systemd-analyze verify --root="$root" --man=no korvidd.service 2>&1) && [ -z "$out" ]; then
    printf 'FAIL: verify passed a unit changed by %s\n' "$broken" >&2
    status=1
  fi
done
[ "$status" = 0 ] && echo "units: verified"
exit "$status"
