#!/usr/bin/env bash
# Installs KorvidVPN from this release folder and starts the tunnel service for the desktop
# user who ran sudo:
#
#   sudo ./install.sh                 the service for $SUDO_USER
#   sudo ./install.sh --user NAME     the service for NAME
#   ./install.sh --root DIR           everything into DIR instead of /, and the systemctl
#                                     calls printed rather than run (DESTDIR=DIR does the same)
#
# Everything is checked before anything is written; if a later step fails, what this run put
# in place is removed again. Running it again replaces the files and leaves the service on.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
prefix=/opt/korvidvpn
root=${DESTDIR:-}
user=${SUDO_USER:-}
named_user=0

say() { printf 'install.sh: %s\n' "$*"; }
die() {
  printf 'install.sh: %s\n' "$*" >&2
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
  --user)
    [ $# -ge 2 ] || die "--user needs a user name"
    user=$2
    named_user=1
    shift 2
    ;;
  --user=*)
    user=${1#--user=}
    named_user=1
    shift
    ;;
  -h | --help)
    sed -n '2,9s/^# \{0,1\}//p' "$0"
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

# --- checks: nothing is written until all of them pass ---

if [ -z "$root" ] && [ "$(id -u)" -ne 0 ]; then
  die "run it as root: sudo ./install.sh"
fi
for f in korvidd korvidctl korvidvpn geo/geoip.dat geo/geosite.dat share/korvidd.service share/korvidd@.service \
  share/korvidvpn.desktop share/korvidvpn.metainfo.xml share/korvidctl.1 share/runtime-packages share/completions/korvidctl.bash share/completions/_korvidctl \
  share/completions/korvidctl.fish uninstall.sh; do
  [ -e "$here/$f" ] || die "this folder is incomplete: $f is missing (unpack the whole release again)"
done

if [ -z "$user" ] || { [ "$user" = root ] && [ "$named_user" = 0 ]; }; then
  die "no desktop user to run the service for: run it with sudo from your own account," \
    "or name the user with --user NAME"
fi
case $user in
*/* | -* | *[[:space:]]*) die "not a user name: $user" ;;
esac
if [ -n "$root" ] && [ -f "$root/etc/passwd" ]; then
  entry=$(awk -F: -v u="$user" '$1 == u' "$root/etc/passwd")
else
  entry=$(getent passwd "$user" || true)
fi
[ -n "$entry" ] || die "there is no user named $user"
[ "$(printf '%s' "$entry" | cut -d: -f3)" != 0 ] ||
  die "refusing to run the per-user service as root ($user); name the desktop user with --user NAME"

command -v systemctl >/dev/null 2>&1 || die "systemd is not installed here, and the tunnel service needs it"
if [ -z "$root" ] && [ ! -d /run/systemd/system ]; then
  die "systemd is not running on this machine, and the tunnel service needs it"
fi

command -v dpkg-query >/dev/null 2>&1 || die "dpkg-query is missing: this installer is for Debian and its kin"
wanted=()
while read -r pkg; do
  case $pkg in '' | '#'*) continue ;; esac
  wanted+=("$pkg")
done <"$here/share/runtime-packages"
# One query for all of them: dpkg reads its whole database on every call.
installed=$(dpkg-query -W -f='${Package} ${db:Status-Abbrev}\n' "${wanted[@]}" 2>/dev/null || true)
missing=()
for pkg in "${wanted[@]}"; do
  grep -q "^$pkg ii" <<<"$installed" || missing+=("$pkg")
done
if [ ${#missing[@]} -gt 0 ]; then
  die "missing Debian packages: ${missing[*]}" $'\n'"install them first: sudo apt install ${missing[*]}"
fi

# --- install ---

manifest=$root$prefix/installed
declare -A seen=()
entries=()
if [ -f "$manifest" ]; then
  while read -r line; do
    seen[$line]=1
    entries+=("$line")
  done <"$manifest"
fi
note() {
  if [ -z "${seen[$1]:-}" ]; then
    seen[$1]=1
    entries+=("$1")
  fi
}
# Creates a directory with its missing parents, remembering each one made so that
# uninstall.sh takes away only those.
make_dir() {
  local d=$1 missing_dirs=()
  while [ ! -d "$root$d" ]; do
    missing_dirs=("$d" "${missing_dirs[@]}")
    d=$(dirname "$d")
  done
  for d in "${missing_dirs[@]}"; do
    install -d -m 755 "$root$d"
    note "d $d"
  done
}
put() { # put MODE SOURCE TARGET
  make_dir "$(dirname "$3")"
  install -m "$1" "$2" "$root$3"
  note "f $3"
  say "installed $3"
}

failed=1
rollback() {
  if [ "$failed" = 1 ]; then
    printf 'install.sh: failed; removing what this run installed\n' >&2
    if [ -f "$manifest" ] || [ ${#entries[@]} -gt 0 ]; then
      [ -d "$root$prefix" ] && printf '%s\n' "${entries[@]}" >"$manifest"
      "$here/uninstall.sh" ${root:+--root "$root"} >&2 || true
    fi
  fi
}
trap rollback EXIT

# A running service keeps its old program until it restarts.
restart=0
if [ -f "$root$prefix/bin/korvidd" ] && ! cmp -s "$here/korvidd" "$root$prefix/bin/korvidd"; then
  restart=1
fi

make_dir "$prefix"
for b in korvidd korvidctl korvidvpn; do put 755 "$here/$b" "$prefix/bin/$b"; done
for g in geoip.dat geosite.dat; do put 644 "$here/geo/$g" "$prefix/geo/$g"; done
put 755 "$here/uninstall.sh" "$prefix/uninstall.sh"
put 644 "$here/share/korvidd.service" /etc/systemd/system/korvidd.service
put 644 "$here/share/korvidd@.service" /etc/systemd/system/korvidd@.service
put 644 "$here/share/korvidvpn.desktop" /usr/local/share/applications/korvidvpn.desktop
# Software centres describe the app from this.
put 644 "$here/share/korvidvpn.metainfo.xml" /usr/local/share/metainfo/korvidvpn.metainfo.xml
while IFS= read -r icon; do
  put 644 "$here/share/icons/$icon" "/usr/local/share/icons/$icon"
done < <(cd "$here/share/icons" && find . -type f -name 'korvidvpn.*' | sed 's|^\./||' | sort)
# Where bash-completion, Debian's zsh and fish look for completions outside packages.
put 644 "$here/share/completions/korvidctl.bash" /usr/local/share/bash-completion/completions/korvidctl
put 644 "$here/share/completions/_korvidctl" /usr/local/share/zsh/site-functions/_korvidctl
put 644 "$here/share/completions/korvidctl.fish" /usr/local/share/fish/vendor_completions.d/korvidctl.fish
put 644 "$here/share/korvidctl.1" /usr/local/share/man/man1/korvidctl.1
make_dir /usr/local/bin
ln -sfn "$prefix/bin/korvidctl" "$root/usr/local/bin/korvidctl"
note "f /usr/local/bin/korvidctl"
say "linked /usr/local/bin/korvidctl -> $prefix/bin/korvidctl"
note "f $prefix/installed"
# uninstall.sh stops and disables the instances it finds here even where no enablement
# link says so (an installation into --root).
note "u $user"
printf '%s\n' "${entries[@]}" >"$manifest"

# --- the service and the desktop's caches ---

run() {
  if [ -n "$root" ]; then
    say "skipped (--root): $*"
  else
    say "running: $*"
    "$@"
  fi
}
unit="korvidd@$user.service"
run systemctl daemon-reload
if [ "$restart" = 1 ]; then
  run systemctl try-restart korvidd.service 'korvidd@*.service'
fi
# An earlier installation may have enabled the system-wide daemon, whose socket is root's
# alone; the user's own instance takes its place.
if [ -e "$root/etc/systemd/system/multi-user.target.wants/korvidd.service" ]; then
  run systemctl disable --now korvidd.service
fi
run systemctl enable --now "$unit"
# The desktop then knows the app as the handler of korvidvpn:// links.
if command -v update-desktop-database >/dev/null 2>&1; then
  run update-desktop-database -q /usr/local/share/applications
fi
failed=0

say "done: $unit runs the tunnel service for $user; its socket is /run/korvidvpn/$user/ctl.sock"
say "start KorvidVPN from the applications menu, or run $prefix/bin/korvidvpn"
say "to remove it: sudo $prefix/uninstall.sh"
