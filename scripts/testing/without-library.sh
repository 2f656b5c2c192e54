#!/usr/bin/env bash
# Runs a command as on a machine without a shared library: inside a private
# mount namespace, every file the dynamic loader resolves SONAME to is
# covered with /dev/null, so loading the library fails ("file too short").
# The FILEs that come with the library (configuration that loads it) are
# covered too where they exist, as empty files. Needs root (or
# CAP_SYS_ADMIN); the mounts vanish with the namespace.
#
# Usage: without-library.sh SONAME [FILE...] -- CMD [ARG...]
set -euo pipefail
usage() { sed -n '/^# Usage:/p' "$0" >&2; exit 2; }
[[ $# -ge 3 ]] || usage
soname=$1
shift

# The loader's cache lists the build machine's own; another architecture's
# (for a program run under emulation) are found in their multiarch folders.
mapfile -t covered < <(
  { ldconfig -p | awk -v name="$soname" '$1 == name { print $NF }'
    ls /lib/*-linux-gnu*/"$soname" /usr/lib/*-linux-gnu*/"$soname" 2>/dev/null
  } | xargs -r readlink -f | sort -u)
[[ ${#covered[@]} -gt 0 ]] || { echo "without-library: $soname is not installed" >&2; exit 2; }
while [[ $# -gt 0 && $1 != -- ]]; do
  [[ -e $1 ]] && covered+=("$(readlink -f "$1")")
  shift
done
[[ $# -ge 2 ]] || usage
shift

# The inner shell gets the files first, then "--" and the command.
# shellcheck disable=SC2016
exec unshare --mount --propagation private sh -c '
  while [ "$1" != -- ]; do mount --bind /dev/null "$1" || exit 125; shift; done
  shift
  exec "$@"' sh "${covered[@]}" -- "$@"
