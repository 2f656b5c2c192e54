#!/usr/bin/env bash
# Runs a command as on a machine without the PulseAudio client library:
# libpulse.so.0 is covered with /dev/null in a private mount namespace (see
# without-library.sh), and so is ALSA's hook that loads the pulse plugin
# when a server runs, which comes with libpulse in the same package set and
# would otherwise fail every ALSA configuration.
# Needs root (or CAP_SYS_ADMIN).
#
# Usage: without-libpulse.sh CMD [ARG...]
set -euo pipefail
[[ $# -ge 1 ]] || { sed -n '/^# Usage:/p' "$0" >&2; exit 2; }
exec "$(dirname "${BASH_SOURCE[0]}")/without-library.sh" libpulse.so.0 \
  /etc/alsa/conf.d/99-pulse.conf -- "$@"
