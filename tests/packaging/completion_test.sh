#!/usr/bin/env bash
# Drives chime's bash completion as bash does (COMP_WORDS, COMP_CWORD) in a
# temporary folder and checks what it offers: the command words in any case,
# and only the files and folders whose upper-cased name exists, since that
# is the name chime opens. Usage: completion_test.sh COMPLETION_FILE
set -uo pipefail
completion=$(realpath "$1")
# shellcheck source=/dev/null
source "$completion"

dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
cd "$dir" || exit 1
touch BEEP.WAV BELL.WAV low.wav Mixed.Wav 'MY SONG.WAV' ÉCHO.WAV STRAßE.WAV
mkdir LOUD quiet Quiet2 && touch LOUD/BANG.WAV LOUD/soft.wav
mkdir -p QUIET && touch quiet/HUSH.WAV QUIET/SHH.WAV

failures=0
# check EXPECTED WORD...: completes the last WORD of `chime WORD...` and
# compares the offers, sorted and joined by "|", with EXPECTED.
check() {
  local expected=$1
  shift
  COMP_WORDS=(chime "$@")
  COMP_CWORD=$#
  COMP_LINE="chime $*"
  COMP_POINT=${#COMP_LINE}
  COMPREPLY=()
  _chime chime "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
  local got
  got=$(printf '%s\n' "${COMPREPLY[@]}" | LC_ALL=C sort | paste -sd '|')
  if [[ "$got" != "$expected" ]]; then
    printf 'FAIL: chime %s<TAB> offered "%s", expected "%s"\n' "$*" "$got" "$expected"
    failures=$((failures + 1))
  fi
}

# The command words, whatever case is typed.
check "play" ""
check "play" "p"
check "play" "PL"
check "play" "Pl"
check "" "x"
check "" "play" "tone" ""
check "" "wav" ""
check "tone|wav" "play" ""
check "tone|wav" "PLAY" ""
check "tone" "Play" "T"
check "wav" "pLaY" "wA"
check "" "play" "x"
# Files: only names that are their own upper case, matched on the upper
# case of what is typed.
check "BEEP.WAV" "play" "wav" "bee"
check "BEEP.WAV|BELL.WAV" "play" "wav" "be"
check "BEEP.WAV|BELL.WAV" "PLAY" "WAV" "Be"
check "LOUD" "play" "wav" "lo"
check "" "play" "wav" "mixed"
check "MY SONG.WAV" "play" "wav" "my"
check "MY SONG.WAV" "play" "wav" "my\\ s"
check "MY SONG.WAV" "play" "wav" "\"my s"
check "MY SONG.WAV" "play" "wav" "'my so"
# Letters beyond ASCII are upper-cased too, as chime does (ß has no
# single upper-case letter and stays).
check "ÉCHO.WAV" "play" "wav" "éc"
check "STRAßE.WAV" "play" "wav" "straß"
# Folders the same way: a lower-case folder with an upper-case twin gives
# the twin, one without a twin nothing, and inside a folder likewise.
check "QUIET" "play" "wav" "qui"
check "LOUD/BANG.WAV" "play" "wav" "loud/"
check "LOUD/BANG.WAV" "play" "wav" "Loud/b"
check "QUIET/SHH.WAV" "play" "wav" "quiet/"
check "" "play" "wav" "loud/so"
check "BEEP.WAV|BELL.WAV|LOUD|MY SONG.WAV|QUIET|STRAßE.WAV|ÉCHO.WAV" "play" "wav" ""
# The completion holds for one file argument only.
check "" "play" "wav" "BEEP.WAV" ""
# In a locale that upper-cases ASCII letters only, the same offers.
LC_ALL=C check "ÉCHO.WAV" "play" "wav" "éc"

if ! complete -p chime | grep -q -- '-F _chime chime$'; then
  echo "FAIL: the completion is not registered for chime"
  failures=$((failures + 1))
fi

# bash-completion loads a command's completion on first use from
# completions/NAME under its data directories: this file, installed as
# share/bash-completion/completions/chime, is found and defines it.
loader=/usr/share/bash-completion/bash_completion
if [[ -r $loader ]]; then
  mkdir -p share/bash-completion/completions
  cp "$completion" share/bash-completion/completions/chime
  if ! XDG_DATA_DIRS=$dir/share BASH_COMPLETION_USER_DIR=$dir/none bash --norc -c \
      "source $loader; complete -r chime 2>/dev/null; __load_completion chime && complete -p chime" |
      grep -q -- '-F _chime chime$'; then
    echo "FAIL: bash-completion does not load share/bash-completion/completions/chime"
    failures=$((failures + 1))
  fi
else
  echo "bash-completion is not installed: the loader check did not run"
fi

if [[ $failures -ne 0 ]]; then
  echo "$failures completion case(s) failed"
  exit 1
fi
echo "all completion cases passed"
