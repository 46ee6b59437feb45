#!/usr/bin/env bash
# The man page against the program's own usage text: every command and every flag is
# described, and groff renders the page without a warning.
#   manpage_test.sh KORVIDCTL MAN_PAGE
set -euo pipefail
ctl=$1
page=$2
failures=0
fail() {
  printf 'FAIL: %s\n' "$*" >&2
  failures=$((failures + 1))
}
warnings=$(groff -man -ww -z -Tutf8 "$page" 2>&1)
[ -z "$warnings" ] || fail "groff: $warnings"
text=$(MANWIDTH=200 man -l "$page" 2>/dev/null | col -b)
usage=$("$ctl" --help)
table=$(sed -e 's/^usage://' -e 's/^ *korvidctl //' -e 's/^\[--socket PATH\] //' -e 's/   .*//' <<<"$usage" |
  awk '{ printf "%s", $1; for (i = 2; i <= NF; i++) { f = $i; gsub(/[][.]/, "", f); if (f ~ /^--/) printf " %s", f }; print "" }')
[ "$(wc -l <<<"$table")" -ge 16 ] || fail "the usage text lists too few commands: $usage"
while read -r c flags; do
  # A command's entry is the line that starts with its name; its flags are on that line.
  entry=$(grep -E "^ {7}$c( |$)" <<<"$text" || true)
  [ -n "$entry" ] || { fail "no entry for $c"; continue; }
  for f in $flags; do
    grep -q -- "$f" <<<"$entry" || fail "the entry of $c lacks $f: $entry"
  done
done <<<"$table"
for word in --socket KORVID_CTL_SOCKET "EXIT STATUS"; do
  grep -q -- "$word" <<<"$text" || fail "the page does not mention $word"
done
[ "$failures" = 0 ] || exit 1
echo "man page: ok"
