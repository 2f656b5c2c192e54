#!/usr/bin/env bash
# Runs the release chime under valgrind memcheck for play tone and play wav,
# through the real libasound into the file plugin, and, where pulseaudio is
# installed, through libpulse to a private server with libasound hidden, so
# that the pulse protocol is the only route. Fails on any memcheck error or
# definite leak, or when nothing was played.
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
  [[ -s "$home/capture.raw" ]] || { echo "valgrind $name: nothing played"; status=1; return; }
  rm -f "$home/capture.raw"
  echo "valgrind $name: clean"
}
run tone play tone 440,200
run wav play wav beep.wav

# The pulse route: what reaches the server's monitor must not be silence.
if command -v pulseaudio >/dev/null && [[ $(id -u) -eq 0 ]]; then
  sink=$(mktemp -d)
  trap 'scripts/sinks/pulse-sink.sh stop "$sink" >/dev/null 2>&1 || true; rm -rf "$home" "$sink"' EXIT
  scripts/sinks/pulse-sink.sh start "$sink" >/dev/null
  cp "$home/BEEP.WAV" "$sink/BEEP.WAV"
  run_pulse() {
    local name=$1; shift
    local log="$sink/valgrind-$name.log" monitor="$sink/monitor.raw"
    scripts/sinks/pulse-sink.sh record "$sink" "$monitor" >/dev/null
    (cd "$sink" && set -a && . ./sink.env && set +a &&
     "$OLDPWD/scripts/testing/without-libasound.sh" valgrind --quiet \
       --error-exitcode=99 --leak-check=full --errors-for-leak-kinds=definite \
       --log-file="$log" "$chime" "$@") || {
      echo "valgrind $name: FAILED"; cat "$log"; status=1; }
    sleep 0.3
    scripts/sinks/pulse-sink.sh record-stop "$sink" >/dev/null
    if [[ $(tr -d '\0' <"$monitor" | wc -c) -eq 0 ]]; then
      echo "valgrind $name: nothing reached the server"; status=1; return
    fi
    echo "valgrind $name: clean"
  }
  run_pulse "pulse tone" play tone 440,200
  run_pulse "pulse wav" play wav beep.wav
else
  echo "valgrind pulse route: skipped (needs pulseaudio and root)"
fi
exit $status
