# bash completion for zorb. The commands and their options are read from
# zorb's own help, so they are always those of the zorb being completed.

_zorb_words() {
  # The words of the lines in a part of the help ("Subcommands:",
  # "Options:") that name a command or an option.
  "$@" --help 2>/dev/null | awk -v want="$_zorb_part" '
    /^[A-Za-z]+:$/ { part = $0; next }
    part == want && /^  [^ ]/ {
      n = split($1, names, ",")
      for (i = 1; i <= n; i++) { sub(/=.*/, "", names[i]); print names[i] }
    }'
}

# Without the bash-completion package there is no _init_completion or
# _filedir: the words come from bash's own COMP_WORDS, and files from
# compgen.
_zorb_files() {
  if declare -F _filedir >/dev/null; then
    _filedir "$@"
  elif [[ $1 == -d ]]; then
    COMPREPLY=($(compgen -d -- "$cur"))
  else
    # Folders, and the files of the extension (an extglob "@(a|b)" too).
    local glob=0
    shopt -q extglob || { shopt -s extglob; glob=1; }
    if [[ -n $1 ]]; then
      COMPREPLY=($(compgen -d -- "$cur") $(compgen -f -X "!*.$1" -- "$cur"))
    else
      COMPREPLY=($(compgen -f -- "$cur"))
    fi
    ((glob)) && shopt -u extglob
  fi
}

_zorb() {
  local cur prev words cword
  if declare -F _init_completion >/dev/null; then
    _init_completion || return
  else
    words=("${COMP_WORDS[@]}") cword=$COMP_CWORD
    cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD - 1]}
  fi
  local zorb=${words[0]} command="" i
  for ((i = 1; i < cword; i++)); do
    case ${words[i]} in
      --module) ((i++)) ;;
      -*) ;;
      *) command=${words[i]}; break ;;
    esac
  done

  if [[ -z $command ]]; then
    if [[ $prev == --module ]]; then
      _zorb_files so
    elif [[ $cur == -* ]]; then
      COMPREPLY=($(compgen -W "$(_zorb_part=Options: _zorb_words "$zorb")" -- "$cur"))
    else
      COMPREPLY=($(compgen -W "$(_zorb_part=Subcommands: _zorb_words "$zorb")" -- "$cur"))
    fi
    return
  fi

  case $prev in
    -o | --output)
      if [[ $command == unpack ]]; then _zorb_files -d; else _zorb_files; fi
      return ;;
    --output-dir) _zorb_files -d; return ;;
    --with) _zorb_files; return ;;
    --tag | --cast | -T | --threads | --level | --rate | --latency) return ;;
  esac
  if [[ $cur == -* ]]; then
    COMPREPLY=($(compgen -W "$(_zorb_part=Options: _zorb_words "$zorb" "$command")" -- "$cur"))
    return
  fi
  case $command in
    build) _zorb_files json ;;
    compress) _zorb_files pkmv ;;
    verify) _zorb_files '@(pkmv|zorb)' ;;
    expand) _zorb_files zorb ;;
    unpack) _zorb_files plux ;;
    inspect | test | report) _zorb_files '@(zorb|plux|pkmv)' ;;
    *) _zorb_files ;;
  esac
} && complete -F _zorb zorb
