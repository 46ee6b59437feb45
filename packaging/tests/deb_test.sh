#!/usr/bin/env bash
# The .deb, packed by CPack from the programs already built: its exact file list, its
# Depends (the run-time list, covering every library the programs link), lintian with only
# the overrides the package carries, and an install and purge with dpkg into a throwaway
# root whose package database is a copy of this machine's, so the Depends must resolve.
#   deb_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
src=$(cd "$2" && pwd)
work=$(mktemp -d /tmp/korvid-deb-test.XXXXXX)
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  printf 'FAIL: %s\n' "$*" >&2
  failures=$((failures + 1))
}

(cd "$build" && cpack -G DEB -B "$work/out" >"$work/cpack.log" 2>&1) || {
  cat "$work/cpack.log" >&2
  exit 1
}
deb=$(find "$work/out" -maxdepth 1 -name 'korvidvpn_*.deb')
[ -f "$deb" ] || { echo "FAIL: cpack made no .deb" >&2; exit 1; }

# --- the files ---
expected="lib/systemd/system/korvidd.service 644
lib/systemd/system/korvidd@.service 644
opt/korvidvpn/bin/korvidctl 755
opt/korvidvpn/bin/korvidd 755
opt/korvidvpn/bin/korvidvpn 755
opt/korvidvpn/geo/geoip.dat 644
opt/korvidvpn/geo/geosite.dat 644
usr/bin/korvidctl -> /opt/korvidvpn/bin/korvidctl
usr/share/applications/korvidvpn.desktop 644
usr/share/bash-completion/completions/korvidctl 644
usr/share/fish/vendor_completions.d/korvidctl.fish 644
usr/share/metainfo/korvidvpn.metainfo.xml 644
usr/share/zsh/vendor-completions/_korvidctl 644
usr/share/doc/korvidvpn/changelog.gz 644
usr/share/doc/korvidvpn/copyright 644
usr/share/lintian/overrides/korvidvpn 644
usr/share/man/man1/korvidctl.1.gz 644"
for size in 16 22 24 32 48 64 128 256 512; do
  expected+=$'\n'"usr/share/icons/hicolor/${size}x${size}/apps/korvidvpn.png 644"
done
expected+=$'\n'"usr/share/icons/hicolor/scalable/apps/korvidvpn.svg 644"
expected=$(sort <<<"$expected")
mkdir "$work/x"
dpkg-deb -x "$deb" "$work/x"
actual=$(cd "$work/x" && find . \( -type f -printf '%P %m\n' \) -o \( -type l -printf '%P -> %l\n' \) | sort)
[ "$actual" = "$expected" ] || fail "files:"$'\n'"$(diff <(echo "$expected") <(echo "$actual"))"
owners=$(dpkg-deb -c "$deb" | awk '{ print $2 }' | sort -u)
[ "$owners" = root/root ] || fail "owners: $owners"
for b in korvidd korvidctl korvidvpn; do
  file "$work/x/opt/korvidvpn/bin/$b" | grep -q ', stripped' || fail "$b is not stripped"
done

# --- the AppStream file: valid, and naming the desktop entry and the link scheme it ships ---
meta=$work/x/usr/share/metainfo/korvidvpn.metainfo.xml
if command -v appstreamcli >/dev/null; then
  appstreamcli validate --no-net "$meta" >"$work/appstream.log" 2>&1 ||
    fail "appstreamcli validate:"$'\n'"$(cat "$work/appstream.log")"
else
  fail "appstreamcli is not installed"
fi
launchable=$(sed -n 's|.*<launchable type="desktop-id">\(.*\)</launchable>.*|\1|p' "$meta")
[ -f "$work/x/usr/share/applications/$launchable" ] || fail "the AppStream file launches '$launchable', not shipped"
for scheme in $(sed -n 's/^MimeType=//p' "$work/x/usr/share/applications/korvidvpn.desktop" | tr ';' ' '); do
  grep -q "<mediatype>$scheme</mediatype>" "$meta" || fail "the AppStream file does not provide $scheme"
done

# --- Depends: the run-time list, and every library the programs link is in it ---
wanted=$(grep -v '^#' "$src/packaging/runtime-packages" | sed '/^$/d' | sort)
depends=$(dpkg-deb -f "$deb" Depends | tr ',' '\n' | sed 's/^ *//; s/ *$//' | sort)
[ "$depends" = "$wanted" ] || fail "Depends:"$'\n'"$(diff <(echo "$wanted") <(echo "$depends"))"
# Every library the programs link, each with the package owning it. One dpkg -S for all:
# each call reads every package's file list. Merged /usr means dpkg may know a library by
# the /lib or the /usr/lib spelling of the path the loader found, or of the file behind it.
declare -A spellings=()
needed=()
for b in korvidd korvidctl korvidvpn; do
  while read -r lib path; do
    real=$(readlink -f "$path")
    needed+=("$b $lib $path $real")
    for p in "$path" "$real"; do
      spellings[${p#/usr}]=1
      spellings[/usr${p#/usr}]=1
    done
  done < <(ldd "$build/bin/$b" | awk '$2 == "=>" && $3 ~ /^\// { print $1, $3 }' |
    grep -F -f <(objdump -p "$build/bin/$b" | awk '/NEEDED/ { print $2 }'))
done
owners=$(dpkg -S "${!spellings[@]}" 2>/dev/null || true)
for entry in "${needed[@]}"; do
  read -r b lib path real <<<"$entry"
  pkg=$(awk -v p1="${path#/usr}" -v p2="/usr${path#/usr}" -v p3="${real#/usr}" -v p4="/usr${real#/usr}" \
    -F': ' '$2 == p1 || $2 == p2 || $2 == p3 || $2 == p4 { sub(/:.*/, "", $1); print $1; exit }' <<<"$owners")
  if [ -z "$pkg" ]; then
    fail "$b links $lib, which no package owns"
  elif ! grep -qx "$pkg" <<<"$depends"; then
    fail "$b links $lib from $pkg, which Depends does not name"
  fi
done
for f in Package Version Architecture Maintainer Section Priority Description; do
  [ -n "$(dpkg-deb -f "$deb" "$f")" ] || fail "no $f field"
done

# --- lintian: errors and warnings fail, apart from the package's own overrides ---
if command -v lintian >/dev/null; then
  lintian --fail-on error,warning "$deb" >"$work/lintian.log" 2>&1 || fail "lintian:"$'\n'"$(cat "$work/lintian.log")"
else
  fail "lintian is not installed"
fi

# --- dpkg into a throwaway root ---
root=$work/root
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
# This machine's records of the packages the .deb depends on (absent ones fail the install).
# shellcheck disable=SC2086 # one package name a word
dpkg-query -s $wanted >"$root/var/lib/dpkg/status" 2>/dev/null || true
# The maintainer scripts run here, not chrooted (the root has no shell); DPKG_ROOT tells
# them that this machine's systemd is not the one to touch, even with a sudo user set.
dpkg_root() { SUDO_USER=nobody dpkg --root="$root" --force-script-chrootless --log=/dev/null "$@"; }
if ! out=$(dpkg_root -i "$deb" 2>&1); then
  fail "dpkg -i: $out"
else
  grep -q 'sudo systemctl enable --now korvidd@USER.service' <<<"$out" || fail "postinst did not say how: $out"
  for f in opt/korvidvpn/bin/korvidd lib/systemd/system/korvidd@.service usr/bin/korvidctl; do
    [ -e "$root/$f" ] || [ -L "$root/$f" ] || fail "dpkg -i did not install $f"
  done
  [ "$(dpkg-query --root="$root" -W -f='${db:Status-Abbrev}' korvidvpn)" = "ii " ] || fail "not configured"
fi
if ! out=$(dpkg_root --purge korvidvpn 2>&1); then
  fail "dpkg --purge: $out"
fi
left=$(cd "$root" && find . -mindepth 1 -not -path ./var -not -path ./var/lib -not -path './var/lib/dpkg*' | sort)
[ -z "$left" ] || fail "left after purge:"$'\n'"$left"

if [ "$failures" -gt 0 ]; then
  echo "$failures failure(s)" >&2
  exit 1
fi
echo "deb: $(basename "$deb") checked"
