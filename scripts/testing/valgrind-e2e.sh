#!/usr/bin/env bash
# Runs the release chime under valgrind memcheck for play tone and play wav,
# through the real libasound into the file plugin. Fails on any memcheck
# error or definite leak.
set -euo pipefail
cd "$(dirname "$0")/../.."
chime=$(realpath "${1:-build/release/chime}")
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
cat >"$home/.asoundrc" <<RC
pcm.!default { type file slave.pcm null file "$home/capture.raw" format raw }
RC
sox -n -r 44100 -b 16 -c 2 "$home/BEEP.WAV" synth 0.3 sine 660 2>/dev/null ||
  python3 - "$home/BEEP.WAV" <<'PY'
import struct, sys, math
n = 13230
data = b"".join(struct.pack("<hh", int(8000 * math.sin(i / 10)), 0) for i in range(n))
hdr = b"RIFF" + struct.pack("<I", 36 + len(data)) + b"WAVE" + b"fmt " + \
    struct.pack("<IHHIIHH", 16, 1, 2, 44100, 44100 * 4, 4, 16) + b"data" + struct.pack("<I", len(data))
open(sys.argv[1], "wb").write(hdr + data)
PY

status=0
run() {
  local name=$1; shift
  local log="$home/valgrind-$name.log"
  (cd "$home" && HOME="$home" valgrind --quiet --error-exitcode=99 \
      --leak-check=full --errors-for-leak-kinds=definite \
      --log-file="$log" "$chime" "$@") || {
    echo "valgrind $name: FAILED"; cat "$log"; status=1; return; }
  [[ -s "$home/capture.raw" ]] || { echo "valgrind $name: nothing played"; status=1; }
  rm -f "$home/capture.raw"
  echo "valgrind $name: clean"
}
run tone play tone 440,200
run wav play wav beep.wav
exit $status
