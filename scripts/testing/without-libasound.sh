#!/usr/bin/env bash
# Runs a command as on a machine without ALSA: libasound.so.2 is covered
# with /dev/null in a private mount namespace (see without-library.sh).
# Needs root (or CAP_SYS_ADMIN).
#
# Usage: without-libasound.sh CMD [ARG...]
set -euo pipefail
[[ $# -ge 1 ]] || { sed -n '/^# Usage:/p' "$0" >&2; exit 2; }
exec "$(dirname "${BASH_SOURCE[0]}")/without-library.sh" libasound.so.2 -- "$@"
