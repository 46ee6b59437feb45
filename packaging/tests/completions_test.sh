#!/usr/bin/env bash
# The shell completions against the program's own usage text, so a command or flag added to
# korvidctl without its completion fails here: bash's completion function run as bash would,
# fish's completions asked of fish itself, and zsh's parsed and checked for every name.
#   completions_test.sh KORVIDCTL COMPLETIONS_DIR
set -euo pipefail
ctl=$1
dir=$(cd "$2" && pwd)
failures=0
fail() {
  printf 'FAIL: %s\n' "$*" >&2
  failures=$((failures + 1))
}

usage=$("$ctl" --help)
# "korvidctl [--socket PATH] status [--json]" → "status --json"
table=$(sed -e 's/^usage://' -e 's/^ *korvidctl //' -e 's/^\[--socket PATH\] //' -e 's/   .*//' <<<"$usage" |
  awk '{ printf "%s", $1; for (i = 2; i <= NF; i++) { f = $i; gsub(/[][.]/, "", f); if (f ~ /^--/) printf " %s", f }; print "" }')
commands=$(awk '{ print $1 }' <<<"$table")
[ "$(wc -l <<<"$commands")" -ge 16 ] || fail "the usage text lists too few commands: $usage"

bash_complete() { # bash_complete WORD... : what completing the last word offers
  bash -c 'source "$1"; shift; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); _korvidctl; printf "%s\n" "${COMPREPLY[@]}"' \
    sh "$dir/korvidctl.bash" "$@"
}
bash -c "source '$dir/korvidctl.bash'; complete -p korvidctl" | grep -q -- '-F _korvidctl korvidctl' ||
  fail "bash: complete -p korvidctl does not name the function"
fish_complete() { fish -c "source '$dir/korvidctl.fish'; complete -C '$1'" | cut -f1; }
has() { grep -qx -- "$1" <<<"$2"; }

offered_bash=$(bash_complete korvidctl "")
offered_fish=$(fish_complete "korvidctl ")
for c in $commands; do
  has "$c" "$offered_bash" || fail "bash does not offer the command $c"
  has "$c" "$offered_fish" || fail "fish does not offer the command $c"
  grep -q "^    '$c:" "$dir/_korvidctl" || fail "zsh does not describe the command $c"
done
has --socket "$offered_bash" || fail "bash does not offer --socket"
# The global option's value is skipped when finding the command.
has status "$(bash_complete korvidctl --socket /run/x.sock sta)" || fail "bash loses the command after --socket PATH"
# bash hands "--socket=PATH" over as three words.
has status "$(bash_complete korvidctl --socket = /run/x.sock sta)" || fail "bash loses the command after --socket=PATH"
has --json "$(bash_complete korvidctl --socket = /run/x.sock status --)" || fail "bash loses the flags after --socket=PATH"
while read -r c flags; do
  for f in $flags; do
    has "$f" "$(bash_complete korvidctl "$c" --)" || fail "bash does not offer $f after $c"
    has "$f" "$(fish_complete "korvidctl $c --")" || fail "fish does not offer $f after $c"
    grep -E "^ *([a-z|-]+ \| )*$c( \| [a-z|-]+)*\) .*'\*?$f\[" "$dir/_korvidctl" >/dev/null ||
      fail "zsh does not offer $f after $c"
  done
done <<<"$table"
has "--json" "$(bash_complete korvidctl disconnect --)" && fail "bash offers --json after disconnect"
zsh -n "$dir/_korvidctl" || fail "zsh cannot parse _korvidctl"
head -1 "$dir/_korvidctl" | grep -qx '#compdef korvidctl' || fail "_korvidctl does not start with #compdef"

[ "$failures" = 0 ] || exit 1
echo "completions: ok"
