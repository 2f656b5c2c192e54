#!/usr/bin/env bash
# Makes the private Wine prefix that the Windows build's tests run in, once:
# a 64-bit prefix whose display driver is "null" (no window can be made
# headless without it) and whose audio driver is ALSA (otherwise Wine may
# pick whatever PulseAudio server it happens to find). Quiet on success;
# what Wine prints while it builds the prefix goes to PREFIX.log.
#
# Usage: wine-prefix.sh [PREFIX]   (default: build/wine-prefix in the tree)
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd -P)
prefix=${1:-${WINEPREFIX:-$repo/build/wine-prefix}}
wine_dir=/usr/lib/wine
export WINEPREFIX=$prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="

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
