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

_zorb() {
  local cur prev words cword
  _init_completion || return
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
      _filedir so
    elif [[ $cur == -* ]]; then
      COMPREPLY=($(compgen -W "$(_zorb_part=Options: _zorb_words "$zorb")" -- "$cur"))
    else
      COMPREPLY=($(compgen -W "$(_zorb_part=Subcommands: _zorb_words "$zorb")" -- "$cur"))
    fi
    return
  fi

  case $prev in
    -o | --output)
      if [[ $command == unpack ]]; then _filedir -d; else _filedir; fi
      return ;;
    --output-dir) _filedir -d; return ;;
    --with) _filedir; return ;;
    --tag | --cast | -T | --threads | --level | --rate | --latency) return ;;
  esac
  if [[ $cur == -* ]]; then
    COMPREPLY=($(compgen -W "$(_zorb_part=Options: _zorb_words "$zorb" "$command")" -- "$cur"))
    return
  fi
  case $command in
    build) _filedir json ;;
    compress) _filedir pkmv ;;
    verify) _filedir '@(pkmv|zorb)' ;;
    expand) _filedir zorb ;;
    unpack) _filedir plux ;;
    inspect | test | report) _filedir '@(zorb|plux|pkmv)' ;;
    *) _filedir ;;
  esac
} && complete -F _zorb zorb
