#!/usr/bin/env bash
# Runs a command with a private, empty /dev: inside a private mount
# namespace a fresh tmpfs covers /dev, so there is no /dev/null (nor
# /dev/shm) to open. Needs root (or CAP_SYS_ADMIN); the mount vanishes
# with the namespace.
#
# Usage: without-dev-null.sh CMD [ARG...]
set -euo pipefail
[[ $# -ge 1 ]] || { sed -n '/^# Usage:/p' "$0" >&2; exit 2; }
# shellcheck disable=SC2016
exec unshare --mount --propagation private sh -c '
  mount -t tmpfs none /dev || exit 125
  exec "$@"' sh "$@"
