#!/usr/bin/env bash
# Runs a command as cron, at or a systemd system unit start a job: with
# only HOME and PATH in its environment, beside a per-user runtime
# directory /run/user/UID laid out as LAYOUT, where the pulse server whose
# listening socket is SOCKET is found at /run/user/UID/pulse/native. All of
# it happens in a private mount namespace with a tmpfs on /run/user (on a
# system without /run/user, a tmpfs on /run that holds one), so nothing
# outside is touched; the mounts vanish with the namespace. Needs root (or
# CAP_SYS_ADMIN).
#
# Usage: in-user-runtime-dir.sh LAYOUT SOCKET UID [--give-socket] -- CMD [ARG...]
#
# LAYOUT is one of
#   private    /run/user/UID a directory of UID's, mode 0700, as logind
#              makes it
#   writable   the same, mode 0777: anyone could have put the socket there
#   foreign    the same, mode 0700, but owned by another UID (UID + 4242)
#   symlink    /run/user/UID a symlink to a private directory beside it
#   none       no /run/user/UID at all
# The socket is bind-mounted, so it keeps its owner (the server's user);
# --give-socket first makes SOCKET itself UID's (chown), as a server of
# that user's would have it. CMD runs as UID (setpriv, no groups, no
# capabilities) unless UID is 0.
#
# CMD's environment is HOME and PATH of this script's own, and of
# XDG_RUNTIME_DIR, PULSE_SERVER (the variables that say where to look) and
# LSAN_OPTIONS (for a sanitized build) those this script was given.
set -euo pipefail
usage() { sed -n '/^# Usage:/p' "$0" >&2; exit 2; }
[[ $# -ge 5 ]] || usage
layout=$1 socket=$2 uid=$3
shift 3
give=0
if [[ $1 == --give-socket ]]; then
  give=1
  shift
fi
[[ $1 == -- && $# -ge 2 ]] || usage
shift
[[ $uid =~ ^[0-9]+$ ]] || usage
case $layout in private | writable | foreign | symlink | none) ;; *) usage ;; esac
[[ -S $socket ]] || { echo "in-user-runtime-dir: $socket is no socket" >&2; exit 2; }
((give)) && chown "$uid:$uid" "$socket"

keep=("HOME=$HOME" "PATH=$PATH")
for name in XDG_RUNTIME_DIR PULSE_SERVER LSAN_OPTIONS; do
  [[ -v $name ]] && keep+=("$name=${!name}")
done

# The inner shell gets the layout, the socket and the UID, then the
# environment up to "--", then the command.
# shellcheck disable=SC2016
exec unshare --mount --propagation private bash -c '
  set -euo pipefail
  layout=$1 socket=$2 uid=$3
  shift 3
  # A system without /run/user gets one inside a private /run.
  if [[ ! -d /run/user ]]; then
    mount -t tmpfs -o mode=0755 chime-run /run
    mkdir /run/user
  fi
  mount -t tmpfs -o mode=0755 chime-run-user /run/user
  dir=/run/user/$uid
  # Where the socket goes; a symlink points at it.
  real=$dir
  [[ $layout == symlink ]] && real=/run/user/real-$uid
  if [[ $layout != none ]]; then
    mkdir -m 0700 "$real" "$real/pulse"
    chown "$uid:$uid" "$real" "$real/pulse"
    : >"$real/pulse/native"
    mount --bind "$socket" "$real/pulse/native"
    case $layout in
      writable) chmod 0777 "$real" ;;
      foreign) chown "$((uid + 4242)):$((uid + 4242))" "$real" ;;
      symlink) ln -s "$real" "$dir" ;;
    esac
  fi
  env=()
  while [[ $1 != -- ]]; do env+=("$1"); shift; done
  shift
  if ((uid == 0)); then
    exec env -i "${env[@]}" "$@"
  fi
  exec setpriv --reuid="$uid" --regid="$uid" --clear-groups \
    --inh-caps=-all env -i "${env[@]}" "$@"' \
  bash "$layout" "$socket" "$uid" "${keep[@]}" -- "$@"
