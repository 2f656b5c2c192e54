# Bash completion for chime: `chime play tone|wav FILE`.
# chime upper-cases each argument before it reads it, command words and
# file name alike (with the case mapping of the C.UTF-8 locale), so a path
# is offered only when it is its own upper case: those are the paths that
# typing any case of them opens.

# The text of a word as the shell will hand it over: an opening quote
# dropped, or else each backslash escape resolved.
_chime_dequote() {
  local word=$1 out="" i
  case $word in
    \"* | \'*)
      out=${word:1}
      out=${out%[\"\']}
      ;;
    *)
      for ((i = 0; i < ${#word}; i++)); do
        if [[ ${word:i:1} == \\ ]]; then ((i++)); fi
        out+=${word:i:1}
      done
      ;;
  esac
  printf '%s' "$out"
}

_chime() {
  # Set here so that the upper case matches chime's whatever the user's locale.
  local LC_ALL=C.UTF-8
  local cur word
  cur=$(_chime_dequote "${COMP_WORDS[COMP_CWORD]}")
  COMPREPLY=()
  local -a words=()
  case $COMP_CWORD in
    1) words=(play) ;;
    2) [[ ${COMP_WORDS[1]^^} == PLAY ]] && words=(tone wav) ;;
    3)
      if [[ ${COMP_WORDS[1]^^} == PLAY && ${COMP_WORDS[2]^^} == WAV ]]; then
        # Quoting of the chosen names, and a slash after a folder.
        compopt -o filenames 2>/dev/null
        local path
        while IFS= read -r path; do
          [[ $path == "${path^^}" ]] && COMPREPLY+=("$path")
        done < <(compgen -f -- "${cur^^}")
      fi
      return 0
      ;;
  esac
  for word in "${words[@]}"; do
    [[ ${word^^} == "${cur^^}"* ]] && COMPREPLY+=("$word")
  done
  return 0
}

complete -F _chime chime
