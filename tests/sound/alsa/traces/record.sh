#!/usr/bin/env bash
# Records the end-of-sound traces in this directory on the real servers:
#   tests/sound/alsa/traces/record.sh BUILD_DIR [NAME...]
# BUILD_DIR holds tests/chime_end_trace (e.g. build/release). Each NAME
# (default: all) is one route: jack, pipewire-alsa, pipewire-alsa-1024,
# pipewire-alsa-2048, pipewire-pulse, pipewire-pulse-2048, pulse. Each plays a 440 Hz sine of
# 200 ms (16-bit mono, 44100 Hz) and writes NAME.trace here.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
sinks=$(cd "$here/../../../scripts/sinks" && pwd)
[[ $# -ge 1 ]] || { sed -n '2,8p' "$0" >&2; exit 2; }
tool=$(cd "$1" && pwd)/tests/chime_end_trace
shift
names=("$@")
[[ ${#names[@]} -gt 0 ]] ||
  names=(jack pipewire-alsa pipewire-alsa-1024 pipewire-alsa-2048 pipewire-pulse
    pipewire-pulse-2048 pulse)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
python3 - "$work/tone.wav" <<'PY'
import math, struct, sys, wave
with wave.open(sys.argv[1], "wb") as w:
    w.setnchannels(1); w.setsampwidth(2); w.setframerate(44100)
    w.writeframes(b"".join(struct.pack("<h", int(8191 * math.sin(2 * math.pi * 440 * i / 44100)))
                           for i in range(8820)))
PY

record() {
  local name=$1 script=$2
  shift 2
  local dir="$work/$name"
  mkdir "$dir"
  bash "$sinks/$script" start "$dir" "$@" >/dev/null
  (set -a; . "$dir/sink.env"; set +a; "$tool" "$work/tone.wav") >"$here/$name.trace" ||
    echo "record: $name: nothing played" >&2
  bash "$sinks/$script" stop "$dir"
}

for name in "${names[@]}"; do
  case $name in
    jack) record jack jack-sink.sh ;;
    pipewire-alsa) record "$name" pipewire-sink.sh --route alsa ;;
    pipewire-alsa-1024) record "$name" pipewire-sink.sh --route alsa --quantum 1024 ;;
    pipewire-alsa-2048) record "$name" pipewire-sink.sh --route alsa --quantum 2048 ;;
    pipewire-pulse) record "$name" pipewire-sink.sh --route pulse ;;
    pipewire-pulse-2048) record "$name" pipewire-sink.sh --route pulse --quantum 2048 ;;
    pulse) record pulse pulse-sink.sh ;;
    *) echo "record: unknown route $name" >&2; exit 2 ;;
  esac
done
