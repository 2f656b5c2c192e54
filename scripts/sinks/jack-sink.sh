#!/usr/bin/env bash
# A private JACK server on the dummy driver, which consumes audio at the pace
# of a real device, made the ALSA "default" of a throw-away HOME. The file
# plugin in front of it captures, byte for byte, what a player writes.
#
# Usage:
#   jack-sink.sh start DIR [OPTION...]
#                            start a server for DIR (an existing empty directory,
#                            no whitespace in its path) and print the environment
#                            a player needs, one KEY=VALUE per line; the same
#                            lines go to DIR/sink.env (source it with set -a)
#   jack-sink.sh config DIR [OPTION...]
#                            only write DIR/.asoundrc and DIR/sink.env: JACK is
#                            configured but no server runs
#     --duplex               for Wine's audio driver, which opens both directions
#                            and finds no device without a capture side:
#                            "default" also records, from the server's capture
#                            ports, and has no plug layer, so that it offers
#                            only the server's rate and format, 32-bit float
#                            stereo (mono sounds arrive on both channels)
#     --playback-to CLIENT   send playback to CLIENT:in_1 and CLIENT:in_2 (a
#                            client that must exist before a player starts)
#                            instead of the server's own playback ports
#     --one-port             send playback to the first of those ports only (a
#                            mono set-up: the JACK plugin then offers one
#                            channel, and the plug layer mixes down to it)
#     --period FRAMES        the server's period (default 256)
#   jack-sink.sh env DIR     print DIR/sink.env again
#   jack-sink.sh stop DIR    stop the server, wait for it, clean up after it
#                            (after a kill, free its entry in the registry)
#   jack-sink.sh kill DIR    SIGKILL the server, e.g. in the middle of a play
#   jack-sink.sh pause DIR   SIGSTOP the server: the player's output stalls
#   jack-sink.sh resume DIR  SIGCONT it again
#   jack-sink.sh xruns DIR   print the lines of the server's log that report
#                            an xrun (a cycle some client was late for)
#
# What a player then writes to "default" lands in DIR/capture.raw in the
# format the player chose (the file plugin sits before the plug conversion).
# The plugin truncates the file on every open and creates it only on open:
# remove it before a run to tell "never opened" from "opened, wrote nothing".
# aplay pads its last period with silence, so its capture is the WAV data
# followed by zeros up to a period boundary.
#
# Quirks found on Debian's jackd2 1.9.21, all handled here:
# - jackd prints a banner and, at start, three "no message buffer overruns"
#   lines; everything goes to DIR/jackd.log.
# - It runs in realtime mode as root and locks its shared segment in memory;
#   --port-max 32 shrinks that segment from about 100 MB to about 40 MB.
# - Clients print "Cannot connect to server socket..." to stderr while no
#   server answers, so readiness is polled with their stderr discarded.
# - JACK_NO_START_SERVER=1 keeps any JACK client from launching a server of
#   its own when none answers.
# - /etc/alsa/conf.d/99-pulse.conf redefines "default" as the pulse plugin
#   whenever some PulseAudio server answers, and it is applied after
#   ~/.asoundrc; PULSE_SERVER names a socket that does not exist, so it never
#   finds one.
# - At most eight JACK servers can run on the machine at once, whoever started
#   them: a ninth exits with "Too many servers already active". start then
#   retries for up to two minutes, so parallel tests queue for a slot.
# - A SIGKILLed server leaves its socket and semaphores in /dev/shm, which
#   stop removes, and its shared segments (about 40 MB), which the next
#   server to start on the machine reclaims.
# - It also leaves its entry in the shared registry of servers
#   (/dev/shm/jack-shm-registry), and JACK frees an entry only for a new
#   server of the same name; these are all unique, so eight kills would
#   leave no room for any server on the machine, for good. start frees the
#   entries whose server is gone, and stop after a kill runs a server of
#   the killed one's name and stops it cleanly.
#
# Faults, as seen by aplay 1.2.8:
# - kill mid-play: libjack prints "Cannot read socket fd = N err = Success",
#   "CheckRes error" and "JackSocketClientChannel read fail", then aplay
#   blocks in its write for good (a test needs a timeout). The capture holds
#   what was written up to then, which runs ahead of what was heard.
# - pause/resume: no messages; the player blocks while the server is stopped
#   and finishes after resume, later by the time it was stopped, with the
#   capture intact.
# - config (no server): opening the PCM fails at once and creates no
#   capture.raw. libjack prints
#     Cannot connect to server socket err = No such file or directory
#     Cannot connect to server request channel
#     jack server is not running or cannot be started
#     JackShmReadWritePtr::~JackShmReadWritePtr - Init not done for -1, skipping unlock
#   (the last line twice), and aplay "audio open error: No such file or
#   directory".
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/sink-lib.sh"

sink_arguments jack-sink "$@"
set -- "${args[@]}"
duplex=false
playback_to=system
playback_ports=2
period=256
while [[ $# -gt 0 ]]; do
  case $1 in
    --duplex) duplex=true ;;
    --playback-to)
      [[ $# -ge 2 ]] || usage
      playback_to=$2
      shift ;;
    --one-port) playback_ports=1 ;;
    --period)
      [[ $# -ge 2 && $2 =~ ^[0-9]+$ ]] || usage
      period=$2
      shift ;;
    *) usage ;;
  esac
  shift
done
if [[ $playback_to == system ]]; then
  ports=("system:playback_1" "system:playback_2")
else
  ports=("$playback_to:in_1" "$playback_to:in_2")
fi
if [[ $playback_ports -eq 1 ]]; then
  playback_ports="0 ${ports[0]}"
else
  playback_ports="0 ${ports[0]} 1 ${ports[1]}"
fi

export JACK_NO_AUDIO_RESERVATION=1 JACK_NO_START_SERVER=1

write_config() {
  local name=$1
  if $duplex; then
    # Straight into the JACK plugin, whose only format is the server's own
    # (32-bit float at 44100 Hz, one channel a port): a player that picks
    # the rate itself, as Wine's driver does, then picks that one. The
    # plugin's client names otherwise come from the program's path, which
    # it truncates with a warning on stderr.
    cat >"$dir/.asoundrc" <<EOF
pcm.!default {
  type asym
  playback.pcm {
    type file
    slave.pcm {
      type jack
      name "player"
      playback_ports { $playback_ports }
    }
    file "$dir/capture.raw"
    format "raw"
  }
  capture.pcm {
    type jack
    name "player"
    capture_ports { 0 system:capture_1 1 system:capture_2 }
  }
}
EOF
  else
    cat >"$dir/.asoundrc" <<EOF
pcm.!default {
  type file
  slave.pcm "chime_jack"
  file "$dir/capture.raw"
  format "raw"
}
pcm.chime_jack {
  type plug
  slave.pcm {
    type jack
    playback_ports { $playback_ports }
  }
}
EOF
  fi
  cat >"$dir/sink.env" <<EOF
HOME=$dir
XDG_CONFIG_HOME=$dir/.config
JACK_DEFAULT_SERVER=$name
JACK_NO_AUDIO_RESERVATION=1
JACK_NO_START_SERVER=1
PULSE_SERVER=unix:$dir/no-pulse-server
EOF
  echo "$name" >"$dir/jackd.name"
}

server_pid() { live_pid "$dir/jackd.pid" jackd; }

server_ready() {
  # A client can hang on a server that is still coming up; it is asked again.
  timeout 5 jack_lsp -s "$1" 2>/dev/null | grep -qx system:playback_2
}

# Launches jackd once and waits for its ports: 0 when ready, 1 when it failed,
# 3 when the machine already runs as many JACK servers as the shared registry
# in /dev/shm holds (eight).
# Frees the registry's entries of servers that no longer run: the header's
# 24 bytes, then eight entries of a pid and a name, as long as the header
# says; an entry is free when its pid is 0.
free_dead_entries() {
  [[ -f /dev/shm/jack-shm-registry ]] || return 0
  python3 - /dev/shm/jack-shm-registry <<'PY' || true
import os, struct, sys
with open(sys.argv[1], "r+b") as registry:
    header = registry.read(24)
    if len(header) < 24 or header[:4] != b"KCAJ":
        sys.exit(0)
    header_bytes = struct.unpack_from("<I", header, 16)[0]
    entry_bytes = (header_bytes - 24) // 8
    for i in range(8):
        at = 24 + i * entry_bytes
        registry.seek(at)
        pid = struct.unpack("<i", registry.read(4))[0]
        if pid <= 0:
            continue
        try:
            os.kill(pid, 0)
        except ProcessLookupError:
            registry.seek(at)
            registry.write(bytes(entry_bytes))
        except PermissionError:
            pass
PY
}

launch() {
  local name=$1
  jackd --name "$name" --port-max 32 -d dummy -r 44100 -p "$period" \
    </dev/null >"$dir/jackd.log" 2>&1 &
  echo $! >"$dir/jackd.pid"
  await_exec $!
  await 10 0.1 server_pid -- server_ready "$name" && return 0
  if ! server_pid >/dev/null; then
    grep -q "Too many servers already active" "$dir/jackd.log" && return 3
  fi
  return 1
}

start() {
  if server_pid >/dev/null; then
    echo "jack-sink: a server already runs for $dir" >&2
    exit 1
  fi
  local name="chime-$$-$RANDOM" deadline=$((SECONDS + 120)) result
  write_config "$name"
  while :; do
    result=0
    free_dead_entries
    launch "$name" || result=$?
    [[ $result -eq 3 && $SECONDS -lt $deadline ]] || break
    sleep "0.$((RANDOM % 5 + 2))"
  done
  if [[ $result -eq 0 ]]; then
    cat "$dir/sink.env"
    return 0
  fi
  echo "jack-sink: server $name did not come up; its log:" >&2
  cat "$dir/jackd.log" >&2
  stop
  exit 1
}

remove_leftovers() {
  local name
  [[ -f "$dir/jackd.name" ]] || return 0
  name=$(<"$dir/jackd.name")
  rm -f /dev/shm/jack_"${name}"_* /dev/shm/jack_sem."$(id -u)"_"${name}"_*
}

stop() {
  end_process "$dir/jackd.pid" jackd
  remove_leftovers
  if [[ -f "$dir/jackd.killed" ]]; then
    launch "$(<"$dir/jackd.name")" || true
    end_process "$dir/jackd.pid" jackd
    remove_leftovers
  fi
  rm -f "$dir/jackd.pid" "$dir/jackd.killed"
}

# A killed server is marked, so that stop knows to clean up after it.
signal() {
  server_pid >/dev/null && [[ $1 == KILL ]] && touch "$dir/jackd.killed"
  signal_process "$dir/jackd.pid" jackd "$1"
}

case $command in
  start) start ;;
  config) write_config "chime-none-$$"; cat "$dir/sink.env" ;;
  env) cat "$dir/sink.env" ;;
  stop) stop ;;
  kill) signal KILL ;;
  pause) signal STOP ;;
  resume) signal CONT ;;
  xruns) grep -i xrun "$dir/jackd.log" || true ;;
  *) usage ;;
esac
