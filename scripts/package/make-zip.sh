#!/usr/bin/env bash
# Writes OUT_DIR/chime-VERSION-win64.zip from a configured and built Windows
# build directory: one folder holding chime.exe, README.md and LICENSE.
# Usage: make-zip.sh BUILD_DIR OUT_DIR VERSION
#
# Info-ZIP's zip rather than CPack: with -X it stores no owner and no extra
# time stamps, the members go in in the order given, and with every mtime
# set to SOURCE_DATE_EPOCH (the commit's date unless set) and the time zone
# fixed, the same tree gives the same bytes.
set -euo pipefail
[[ $# -eq 3 ]] || { echo "usage: $0 BUILD_DIR OUT_DIR VERSION" >&2; exit 2; }
build_dir=$(cd "$1" && pwd)
mkdir -p "$2"
out_dir=$(cd "$2" && pwd)
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
folder=chime-$3-win64

if [[ -z "${SOURCE_DATE_EPOCH:-}" ]]; then
  SOURCE_DATE_EPOCH=$(git -C "$source_dir" log -1 --format=%ct 2>/dev/null || date +%s)
fi
# zip stores local time.
export TZ=UTC LC_ALL=C

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cmake --install "$build_dir" --prefix "$work/$folder" --strip >/dev/null
find "$work/$folder" -type d -exec chmod 0755 {} +
find "$work/$folder" -type f -exec chmod 0644 {} +
chmod 0755 "$work/$folder/chime.exe"
find "$work/$folder" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +

zip=$out_dir/$folder.zip
rm -f "$zip"
(cd "$work" && find "$folder" -type f | sort | zip -X -9 -q "$zip" -@)
echo "$zip"
