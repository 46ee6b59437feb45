#!/usr/bin/env bash
# install.sh and uninstall.sh from the release tarball, unpacked as a user would, against
# throwaway roots: the exact files an install leaves, a second install changing nothing, an
# uninstall taking away all of it but what was there before, systemctl only ever printed,
# and each refusal leaving the root untouched.
#   install_test.sh RELEASE_TARBALL
set -euo pipefail
work=$(mktemp -d /tmp/korvid-install-test.XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir "$work/unpacked"
tar -C "$work/unpacked" -xzf "$1"
bundle=$(find "$work/unpacked" -mindepth 1 -maxdepth 1 -type d)
for f in korvidvpn korvidd korvidctl install.sh uninstall.sh README; do
  [ -x "$bundle/$f" ] || [ "$f" = README ] || { echo "FAIL: the release has no program $f" >&2; exit 1; }
done
[ -s "$bundle/README" ] || { echo "FAIL: the release has no README" >&2; exit 1; }
failures=0
fail() {
  printf 'FAIL: %s\n' "$*" >&2
  failures=$((failures + 1))
}
tree() { (cd "$1" && find . -mindepth 1 \( -type f -o -type l \) -printf '%p %m\n' -o -type d -printf '%p/\n' | sort); }

# A user every Debian system has; the service is never started here, only named.
user=nobody

root=$work/root
mkdir -p "$root/usr/local/share/applications"
echo '[Desktop Entry]' >"$root/usr/local/share/applications/other.desktop"
mkdir -p "$root/var/lib"
before=$(tree "$root")

expected="/etc/systemd/system/korvidd.service 644
/etc/systemd/system/korvidd@.service 644
/opt/korvidvpn/bin/korvidctl 755
/opt/korvidvpn/bin/korvidd 755
/opt/korvidvpn/bin/korvidvpn 755
/opt/korvidvpn/geo/geoip.dat 644
/opt/korvidvpn/geo/geosite.dat 644
/opt/korvidvpn/installed 644
/opt/korvidvpn/uninstall.sh 755
/usr/local/bin/korvidctl 777
/usr/local/share/applications/korvidvpn.desktop 644
/usr/local/share/applications/other.desktop 644
/usr/local/share/bash-completion/completions/korvidctl 644
/usr/local/share/fish/vendor_completions.d/korvidctl.fish 644
/usr/local/share/man/man1/korvidctl.1 644
/usr/local/share/metainfo/korvidvpn.metainfo.xml 644
/usr/local/share/zsh/site-functions/_korvidctl 644"
for size in 16 22 24 32 48 64 128 256 512; do
  expected+=$'\n'"/usr/local/share/icons/hicolor/${size}x${size}/apps/korvidvpn.png 644"
done
expected+=$'\n'"/usr/local/share/icons/hicolor/scalable/apps/korvidvpn.svg 644"
expected=$(sort <<<"$expected")
files() { (cd "$1" && find . \( -type f -o -type l \) -printf '/%P %m\n' | sort); }

# --- install, twice ---
for round in first second; do
  if ! out=$(SUDO_USER=$user "$bundle/install.sh" --root "$root" 2>&1); then
    fail "$round install: $out"
    continue
  fi
  [ "$(files "$root")" = "$expected" ] || fail "$round install left:"$'\n'"$(diff <(echo "$expected") <(files "$root"))"
  grep -q "skipped (--root): systemctl enable --now korvidd@$user.service" <<<"$out" ||
    fail "$round install did not print the service's enablement: $out"
  ! grep -q 'running:' <<<"$out" || fail "$round install ran something on this machine: $out"
done
[ "$(readlink "$root/usr/local/bin/korvidctl")" = /opt/korvidvpn/bin/korvidctl ] || fail "korvidctl link"
bash -c 'source "$1" && complete -p korvidctl' sh "$root/usr/local/share/bash-completion/completions/korvidctl" \
  >/dev/null 2>&1 || fail "the installed bash completion does not load"
cmp -s "$bundle/korvidd" "$root/opt/korvidvpn/bin/korvidd" || fail "korvidd is not the release's"
[ "$(sort "$root/opt/korvidvpn/installed" | uniq -d)" = "" ] || fail "the second install listed files twice"

# --- uninstall: back to the tree before ---
# What the services keep there: a saved tunnel and lockdown on, which must not outlive them.
mkdir -p -m 0711 "$root/var/lib/korvidvpn"
mkdir -p -m 0700 "$root/var/lib/korvidvpn/$user"
echo '{"on":true,"allow_lan":true}' >"$root/var/lib/korvidvpn/$user/lockdown.json"
echo '{}' >"$root/var/lib/korvidvpn/$user/tunnel.json"
if ! out=$("$root/opt/korvidvpn/uninstall.sh" --root "$root" 2>&1); then
  fail "uninstall: $out"
fi
grep -q "skipped (--root): systemctl disable --now korvidd@$user.service" <<<"$out" ||
  fail "uninstall did not print the service's stop: $out"
[ "$(tree "$root")" = "$before" ] || fail "uninstall left:"$'\n'"$(diff <(echo "$before") <(tree "$root"))"

# --- refusals: each names its reason and writes nothing ---
# A folder whose package list names one that no system has.
cp -a "$bundle" "$work/needs-more"
echo korvid-no-such-package >>"$work/needs-more/share/runtime-packages"
# A PATH without systemctl.
mkdir "$work/no-systemd"
for d in /usr/local/bin /usr/bin /usr/sbin; do
  # Names already linked from an earlier directory keep the earlier one, as on the PATH.
  ln -s "$d"/* "$work/no-systemd/" 2>/dev/null || true
done
rm -f "$work/no-systemd/systemctl"
# A root where a file stands where the icons' directory must go: install fails half-way
# and must take back what it already put in place.
mkdir -p "$work/blocked/usr/local/share"
touch "$work/blocked/usr/local/share/icons"

while IFS='|' read -r what env folder args reason; do
  r=$work/refuse
  rm -rf "$r"
  if [ "$folder" = blocked ]; then cp -a "$work/blocked" "$r"; else mkdir -p "$r"; fi
  start=$(tree "$r")
  dir=$bundle
  [ "$folder" = needs-more ] && dir=$work/needs-more
  # shellcheck disable=SC2086 # env and args are word lists of this table
  if out=$(env -u SUDO_USER $env "$dir/install.sh" --root "$r" $args 2>&1); then
    fail "$what: install succeeded: $out"
  fi
  grep -qF -- "$reason" <<<"$out" || fail "$what: no '$reason' in: $out"
  [ "$(tree "$r")" = "$start" ] || fail "$what: left behind:"$'\n'"$(diff <(echo "$start") <(tree "$r"))"
done <<EOF
no sudo user||||run it with sudo from your own account
sudo from root|SUDO_USER=root|||run it with sudo from your own account
named root|SUDO_USER=$user||--user root|refusing to run the per-user service as root
unknown user|SUDO_USER=$user||--user korvid-nobody-here|there is no user named korvid-nobody-here
missing package|SUDO_USER=$user|needs-more||missing Debian packages: korvid-no-such-package
no systemd|SUDO_USER=$user PATH=$work/no-systemd|||systemd is not installed
half-way failure|SUDO_USER=$user|blocked||removing what this run installed
EOF

if [ "$failures" -gt 0 ]; then
  echo "$failures failure(s)" >&2
  exit 1
fi
echo "install and uninstall: all cases passed"
