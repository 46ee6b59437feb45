# bash completion for korvidctl

_korvidctl() {
  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD - 1]}
  local commands="parse tunnel-config status connect watch disconnect lockdown servers probe import add remove refresh
    speedtest login logout account"
  # bash splits "--socket=PATH" at the "=" into three words.
  local before=
  [ "$COMP_CWORD" -ge 2 ] && before=${COMP_WORDS[COMP_CWORD - 2]}
  if [ "$prev" = --socket ] || [ "$prev" = --headers ] || { [ "$prev" = = ] && [ "$before" = --socket ]; }; then
    COMPREPLY=($(compgen -f -- "$cur"))
    return
  fi
  # The command is the first word that is not the global --socket PATH.
  local i=1 cmd=
  while [ "$i" -lt "$COMP_CWORD" ]; do
    case ${COMP_WORDS[i]} in
    --socket)
      if [ "${COMP_WORDS[i + 1]:-}" = = ]; then i=$((i + 3)); else i=$((i + 2)); fi
      ;;
    --socket=*) i=$((i + 1)) ;;
    *)
      cmd=${COMP_WORDS[i]}
      break
      ;;
    esac
  done
  local words
  case $cmd in
  '') words="--socket --help $commands" ;;
  parse) words="--json --headers" ;;
  tunnel-config) words="--exclude-net --exclude-process" ;;
  status | servers | speedtest | account) words="--json" ;;
  connect) words="auto" ;;
  watch) words="--json auto" ;;
  lockdown) words="on off --no-lan" ;;
  import) words="--yes -" ;;
  add) words="-" ;;
  *) words="" ;;
  esac
  COMPREPLY=($(compgen -W "$words" -- "$cur"))
}
complete -F _korvidctl korvidctl
