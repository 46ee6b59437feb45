#!/usr/bin/env bash
# Stops the KorvidVPN services (the daemon removes its routing as it stops) and removes
# everything install.sh put in place. Each user's settings and secrets stay where they are.
#
#   sudo /opt/korvidvpn/uninstall.sh  (or ./uninstall.sh from the release folder)
#   ./uninstall.sh --root DIR         from an installation into DIR; systemctl calls printed
set -euo pipefail

prefix=/opt/korvidvpn
root=${DESTDIR:-}

say() { printf 'uninstall.sh: %s\n' "$*"; }
die() {
  printf 'uninstall.sh: %s\n' "$*" >&2
  exit 1
}

while [ $# -gt 0 ]; do
  case $1 in
  --root)
    [ $# -ge 2 ] || die "--root needs a directory"
    root=$2
    shift 2
    ;;
  --root=*)
    root=${1#--root=}
    shift
    ;;
  -h | --help)
    sed -n '2,6s/^# \{0,1\}//p' "$0"
    exit 0
    ;;
  *) die "unknown option: $1 (see --help)" ;;
  esac
done
if [ -n "$root" ]; then
  [ -d "$root" ] || die "--root $root is not a directory"
  root=$(cd "$root" && pwd)
  [ "$root" != / ] || root=
fi
if [ -z "$root" ] && [ "$(id -u)" -ne 0 ]; then
  die "run it as root: sudo $0"
fi

run() {
  if [ -n "$root" ]; then
    say "skipped (--root): $*"
  else
    say "running: $*"
    "$@" || say "($1 failed; going on)"
  fi
}
live_systemd=0
if [ -z "$root" ] && [ -d /run/systemd/system ] && command -v systemctl >/dev/null 2>&1; then
  live_systemd=1
fi

# Every instance of the per-user service: the users install.sh set it up for, the enabled
# ones by their links, and (on a running system) the ones started by hand.
declare -A units=()
if [ -f "$root$prefix/installed" ]; then
  while read -r kind name; do
    if [ "$kind" = u ]; then units["korvidd@$name.service"]=1; fi
  done <"$root$prefix/installed"
fi
for link in "$root"/etc/systemd/system/*.wants/korvidd@*.service; do
  [ -e "$link" ] || [ -L "$link" ] || continue
  units[$(basename "$link")]=1
done
if [ "$live_systemd" = 1 ]; then
  while read -r u _; do
    case $u in korvidd@*.service) units[$u]=1 ;; esac
  done < <(systemctl list-units --all --plain --no-legend 'korvidd@*.service' 2>/dev/null || true)
fi
if [ -n "$root" ] || [ "$live_systemd" = 1 ]; then
  for u in "${!units[@]}"; do run systemctl disable --now "$u"; done
  if [ -f "$root/etc/systemd/system/korvidd.service" ]; then
    run systemctl disable --now korvidd.service
  fi
elif [ -z "$root" ]; then
  say "systemd is not running here: no service to stop"
fi

# A stopped daemon leaves its lockdown table in place (an update must not leak): with the
# program gone nothing would ever lift it. The saved tunnel (server secrets) and the setting
# go with it.
if [ -z "$root" ] && command -v nft >/dev/null 2>&1 && nft list table inet korvidvpn_lock >/dev/null 2>&1; then
  run nft delete table inet korvidvpn_lock
fi
if [ -d "$root/var/lib/korvidvpn" ]; then
  rm -rf "$root/var/lib/korvidvpn"
  say "removed /var/lib/korvidvpn"
fi

# The files, as install.sh listed them; then the directories it made, deepest first, when
# nothing else has moved into them.
files=()
dirs=()
if [ -f "$root$prefix/installed" ]; then
  while read -r kind path; do
    case $kind in
    f) files+=("$path") ;;
    d) dirs+=("$path") ;;
    esac
  done <"$root$prefix/installed"
else
  files=(/etc/systemd/system/korvidd.service /etc/systemd/system/korvidd@.service
    /usr/local/share/applications/korvidvpn.desktop /usr/local/bin/korvidctl)
fi
for f in "${files[@]}"; do
  case $f in
  "$prefix"/*) ;; # goes with the folder below
  *)
    if [ -e "$root$f" ] || [ -L "$root$f" ]; then
      rm -f "$root$f"
      say "removed $f"
    fi
    ;;
  esac
done
if [ -d "$root$prefix" ]; then
  rm -rf "$root$prefix"
  say "removed $prefix"
fi
while read -r d; do
  if [ -z "$d" ] || [ "$d" = "$prefix" ]; then continue; fi
  rmdir "$root$d" 2>/dev/null || true
done < <(printf '%s\n' "${dirs[@]}" | awk '{ print length($0) "\t" $0 }' | sort -rn | cut -f2-)

if [ -n "$root" ] || [ "$live_systemd" = 1 ]; then
  run systemctl daemon-reload
fi
if command -v update-desktop-database >/dev/null 2>&1 && [ -d "$root/usr/local/share/applications" ]; then
  run update-desktop-database -q /usr/local/share/applications
  # The cache the install made, once no entry is left for it to describe.
  if [ -z "$root" ] && [ -z "$(find /usr/local/share/applications -name '*.desktop' -print -quit)" ]; then
    rm -f /usr/local/share/applications/mimeinfo.cache
  fi
fi
say "done; settings and secrets in each user's home are kept"
