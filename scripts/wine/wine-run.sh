#!/usr/bin/env bash
# Runs a Windows program under Wine's 64-bit loader in the project's
# private prefix (made on first use by wine-prefix.sh), with Wine's own
# messages off. The emulator of the Windows build's tests.
#
# Usage: wine-run.sh PROGRAM.exe [ARGUMENT...]
# WINEPREFIX, when set, names another prefix.
set -euo pipefail

repo=$(cd "$(dirname "$0")/../.." && pwd -P)
export WINEPREFIX=${WINEPREFIX:-$repo/build/wine-prefix}
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
[[ -f $WINEPREFIX/.chime-ready ]] || "$repo/scripts/wine/wine-prefix.sh" "$WINEPREFIX"
exec /usr/lib/wine/wine64 "$@"
