#!/usr/bin/env bash
# Makes the private Wine prefix that the Windows build's tests run in, once:
# a 64-bit prefix whose display driver is "null" (no window can be made
# headless without it) and whose audio driver is ALSA (otherwise Wine may
# pick whatever PulseAudio server it happens to find). Quiet on success;
# what Wine prints while it builds the prefix goes to PREFIX.log.
#
# Usage:
#   wine-prefix.sh [PREFIX]          make the prefix if it is not there yet
#   wine-prefix.sh --start [PREFIX]  make it, and start its server so that it
#                                    stays until --stop, with Wine's own
#                                    services already running
#   wine-prefix.sh --stop [PREFIX]   stop that server and every program in
#                                    the prefix, and only those
# PREFIX defaults to $WINEPREFIX, else build/wine-prefix in the tree.
#
# The first program in a fresh server starts Wine's services (services.exe,
# winedevice.exe, ...), which inherit its standard handles and live as long
# as the server: a test runner that reads that program's output through a
# pipe would wait for them. --start runs them with their handles on
# /dev/null first.
set -euo pipefail

repo=$(cd "$(dirname "$0")/../.." && pwd -P)
action=make
case ${1:-} in
  --start) action=start; shift ;;
  --stop) action=stop; shift ;;
esac
prefix=${1:-${WINEPREFIX:-$repo/build/wine-prefix}}
wine_dir=/usr/lib/wine
export WINEPREFIX=$prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="

if [[ $action == stop ]]; then
  [[ -d $prefix ]] && "$wine_dir/wineserver" -k 2>/dev/null || true
  exit 0
fi

if [[ ! -x $wine_dir/wine64 ]]; then
  echo "wine-prefix: $wine_dir/wine64 is missing (Debian package wine64)" >&2
  exit 1
fi

mkdir -p "$(dirname "$prefix")"
# Tests started in parallel all ask for the prefix at once.
exec 9>"$prefix.lock"
flock 9
if [[ ! -f $prefix/.chime-ready ]]; then
  rm -rf "$prefix"
  {
    "$wine_dir/wine64" wineboot --init
    for value in Graphics=null Audio=alsa; do
      "$wine_dir/wine64" reg add 'HKCU\Software\Wine\Drivers' \
        /v "${value%%=*}" /d "${value#*=}" /f
    done
    # Stopping the server writes the registry out.
    "$wine_dir/wineserver" -k || true
  } </dev/null >"$prefix.log" 2>&1
  grep -q '"Graphics"="null"' "$prefix/user.reg" ||
    { echo "wine-prefix: setting up $prefix failed; see $prefix.log" >&2; exit 1; }
  touch "$prefix/.chime-ready"
fi
exec 9>&-

if [[ $action == start ]]; then
  # Exits 2 when a server already runs for the prefix, which is as good.
  "$wine_dir/wineserver" -p 2>/dev/null || true
  # Only its side effect counts: it fails when the services already run.
  "$wine_dir/wine64" wineboot </dev/null >/dev/null 2>&1 || true
fi
