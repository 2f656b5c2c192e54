#!/usr/bin/env bash
# A private PulseAudio server with one null sink, clocked in real time, made
# the ALSA "default" of a throw-away HOME; its monitor can be recorded.
#
# Usage:
#   pulse-sink.sh start DIR [--refusing-tcp PORT]
#                                    start a server for DIR (an existing empty
#                                    directory, no whitespace in its path) and
#                                    print the environment a player needs, one
#                                    KEY=VALUE per line; the same lines go to
#                                    DIR/sink.env (source it with set -a).
#                                    --refusing-tcp PORT also listens on
#                                    127.0.0.1:PORT with no authentication
#                                    allowed: every client there is refused
#                                    ("Access denied")
#   pulse-sink.sh env DIR            print DIR/sink.env again
#   pulse-sink.sh record DIR FILE [CHANNELS [FRAMES]]
#                                    record the sink's monitor as raw s16le at
#                                    44100 Hz (CHANNELS 1 or 2, default 1) into
#                                    FILE in the background; returns once the
#                                    recorder is connected. FRAMES is the
#                                    latency the recorder asks (default 441,
#                                    10 ms): the sink mixes in blocks no
#                                    longer than it
#   pulse-sink.sh record-stop DIR    stop the recorder and wait until FILE is
#                                    complete
#   pulse-sink.sh stop DIR           stop recorder and server, wait for both
#   pulse-sink.sh kill DIR           SIGKILL the server, e.g. in the middle of
#                                    a play
#   pulse-sink.sh pause DIR          SIGSTOP the server: the player stalls
#   pulse-sink.sh resume DIR         SIGCONT it again
#
# The recording holds silence whenever nothing plays. The sink is loaded with
# norewinds=1: with rewinds, PulseAudio rewrites audio it already mixed when a
# stream starts, the monitor never sees the rewritten part, and a recording
# misses or garbles the first few milliseconds. Without rewinds a mono 16-bit
# 44100 Hz sound comes back bit for bit.
#
# Timing (aplay 1.2.8, PulseAudio 16.1): a 200 ms WAV takes about 0.24 s from
# start to exit and a 1 s WAV about 1.15 s. A null sink with rewinds (the
# module's default) makes the same 200 ms WAV take about 2.0 s, because the
# sink then renders in blocks of up to 2 s and a drain waits for the block.
#
# Quirks as root, all handled here:
# - The server warns "This program is not intended to be run as root" and
#   that it cannot reach D-Bus; both are harmless and go to DIR/pulse.log.
# - Clients find a server through PULSE_SERVER, else XDG_RUNTIME_DIR or
#   PULSE_RUNTIME_PATH, else fallbacks such as /tmp/pulse-*/ that other
#   servers on the machine may hold; PULSE_SERVER and the plugin's "server"
#   setting pin this one.
# - /etc/alsa/conf.d/99-pulse.conf redefines "default" as the pulse plugin
#   after ~/.asoundrc is read whenever a server answers; here that is the
#   same device, so it does no harm.
# - A SIGKILLed server leaves its pid file behind, and a new server for the
#   same DIR then refused to start ("Daemon already running"); the script
#   keeps its own pid file and tells the server to keep none.
#
# Faults, as seen by aplay 1.2.8:
# - kill mid-play: the connection drops; aplay reports "pcm_write: write
#   error: Input/output error" and exits at once.
# - pause/resume: the player blocks while the server is stopped; on resume
#   the sink catches up on the lost time, aplay reports "underrun!!! (at
#   least N ms long)" and finishes, and the recording is no longer exact.
# - stop (or kill), then play: the PCM fails to open at once ("PulseAudio:
#   Unable to connect: Connection refused").
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/sink-lib.sh"

sink_arguments pulse-sink "$@"
set -- "${args[@]}"

runtime="$dir/xdg/pulse"
socket="$runtime/native"
sink=chime

client_env() {
  cat <<EOF
HOME=$dir
XDG_CONFIG_HOME=$dir/.config
XDG_RUNTIME_DIR=$dir/xdg
PULSE_RUNTIME_PATH=$runtime
PULSE_SERVER=unix:$socket
EOF
}

mapfile -t client_vars < <(client_env)

# Every tool below talks to this server only.
with_env() {
  env -u DISPLAY "${client_vars[@]}" "$@"
}

server_pid() { live_pid "$dir/pulse.pid" pulseaudio; }
recorder_pid() { live_pid "$dir/parec.pid" parec; }

server_ready() {
  with_env pactl info 2>/dev/null | grep -qx "Default Sink: $sink"
}

start() {
  local refusing=()
  while [[ $# -gt 0 ]]; do
    case $1 in
      --refusing-tcp)
        [[ $# -ge 2 && $2 =~ ^[0-9]+$ ]] || usage
        # A client of the Unix socket is let in by its credentials whatever
        # the options; on TCP nothing lets one in.
        refusing=(-L "module-native-protocol-tcp listen=127.0.0.1 port=$2 auth-anonymous=0 auth-cookie-enabled=0")
        shift 2
        ;;
      *) usage ;;
    esac
  done
  if server_pid >/dev/null; then
    echo "pulse-sink: a server already runs for $dir" >&2
    exit 1
  fi
  mkdir -p "$runtime" "$dir/.config/pulse" "$dir/state"
  chmod 700 "$dir/xdg" "$runtime"
  cat >"$dir/.config/pulse/client.conf" <<EOF
autospawn = no
EOF
  cat >"$dir/.asoundrc" <<EOF
pcm.!default {
  type pulse
  server "unix:$socket"
}
ctl.!default {
  type pulse
  server "unix:$socket"
}
EOF
  client_env >"$dir/sink.env"
  # env, not with_env: $! must be the pid of the exec'd server itself.
  env -u DISPLAY "${client_vars[@]}" PULSE_STATE_PATH="$dir/state" \
    DBUS_SESSION_BUS_ADDRESS="unix:path=$dir/no-bus" pulseaudio -n --daemonize=no --system=no --exit-idle-time=-1 \
      --use-pid-file=no --disallow-exit --realtime=no --high-priority=no --log-target=stderr \
      -L "module-native-protocol-unix socket=$socket auth-anonymous=1 auth-cookie-enabled=0" \
      -L "module-null-sink sink_name=$sink rate=44100 channels=2 format=s16le norewinds=1" \
      "${refusing[@]}" \
      </dev/null >"$dir/pulse.log" 2>&1 &
  echo $! >"$dir/pulse.pid"
  await_exec $!
  if await 10 0.1 server_pid -- server_ready; then
    cat "$dir/sink.env"
    return 0
  fi
  echo "pulse-sink: the server did not come up; its log:" >&2
  cat "$dir/pulse.log" >&2
  stop
  exit 1
}

# True once the recorder has its stream on the server.
recorder_connected() {
  with_env pactl list short source-outputs 2>/dev/null | grep -q .
}

record() {
  local file=$1 channels=${2:-1} frames=${3:-441}
  [[ $frames =~ ^[0-9]+$ && $frames -gt 0 ]] || usage
  server_pid >/dev/null || { echo "pulse-sink: no server runs for $dir" >&2; exit 1; }
  if recorder_pid >/dev/null; then
    echo "pulse-sink: a recorder already runs for $dir" >&2
    exit 1
  fi
  env -u DISPLAY "${client_vars[@]}" parec --device="$sink.monitor" --format=s16le --rate=44100 \
    --channels="$channels" --latency-msec=$(((frames * 1000 + 44099) / 44100)) --raw "$file" \
    </dev/null >"$dir/parec.log" 2>&1 &
  echo $! >"$dir/parec.pid"
  await_exec $!
  await 10 0.1 recorder_pid -- recorder_connected && return 0
  echo "pulse-sink: the recorder did not connect; its log:" >&2
  cat "$dir/parec.log" >&2
  end_process "$dir/parec.pid" parec
  exit 1
}

stop() {
  end_process "$dir/parec.pid" parec
  end_process "$dir/pulse.pid" pulseaudio
  rm -f "$dir/pulse.pid" "$dir/parec.pid"
}

signal() { signal_process "$dir/pulse.pid" pulseaudio "$1"; }

case $command in
  start) start "$@" ;;
  env) cat "$dir/sink.env" ;;
  record) [[ $# -ge 1 ]] || usage; record "$1" "${2:-1}" "${3:-441}" ;;
  record-stop) end_process "$dir/parec.pid" parec; rm -f "$dir/parec.pid" ;;
  stop) stop ;;
  kill) signal KILL ;;
  pause) signal STOP ;;
  resume) signal CONT ;;
  *) usage ;;
esac
