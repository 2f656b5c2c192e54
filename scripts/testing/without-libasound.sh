#!/usr/bin/env bash
# Runs a command as on a machine without ALSA: inside a private mount
# namespace, every file the dynamic loader resolves libasound.so.2 to is
# covered with /dev/null, so loading the library fails ("file too short").
# Needs root (or CAP_SYS_ADMIN); the mounts vanish with the namespace.
#
# Usage: without-libasound.sh CMD [ARG...]
set -euo pipefail
[[ $# -ge 1 ]] || { sed -n '/^# Usage:/p' "$0" >&2; exit 2; }

# The loader's cache lists the build machine's own; another architecture's
# (for a program run under emulation) are found in their multiarch folders.
mapfile -t libs < <(
  { ldconfig -p | awk '$1 == "libasound.so.2" { print $NF }'
    ls /lib/*-linux-gnu*/libasound.so.2 /usr/lib/*-linux-gnu*/libasound.so.2 2>/dev/null
  } | xargs -r readlink -f | sort -u)
[[ ${#libs[@]} -gt 0 ]] || { echo "without-libasound: libasound.so.2 is not installed" >&2; exit 2; }

# The inner shell gets the library files first, then "--" and the command.
# shellcheck disable=SC2016
exec unshare --mount --propagation private sh -c '
  while [ "$1" != -- ]; do mount --bind /dev/null "$1" || exit 125; shift; done
  shift
  exec "$@"' sh "${libs[@]}" -- "$@"
