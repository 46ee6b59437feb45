# bash completion for korvidctl

_korvidctl() {
  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD - 1]}
  local commands="parse tunnel-config status connect disconnect lockdown servers probe import add remove refresh
    speedtest login logout account"
  case $prev in
  --socket | --headers)
    COMPREPLY=($(compgen -f -- "$cur"))
    return
    ;;
  esac
  # The command is the first word that is not the global --socket PATH.
  local i=1 cmd=
  while [ "$i" -lt "$COMP_CWORD" ]; do
    case ${COMP_WORDS[i]} in
    --socket) i=$((i + 2)) ;;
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
  lockdown) words="on off --no-lan" ;;
  import) words="--yes -" ;;
  add) words="-" ;;
  *) words="" ;;
  esac
  COMPREPLY=($(compgen -W "$words" -- "$cur"))
}
complete -F _korvidctl korvidctl
