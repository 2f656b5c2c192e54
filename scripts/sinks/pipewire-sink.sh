#!/usr/bin/env bash
# A private PipeWire server with WirePlumber and pipewire-pulse, holding one
# null sink clocked at 44100 Hz with a chosen quantum, made the ALSA "default"
# of a throw-away HOME either through PipeWire's ALSA plugin or through the
# PulseAudio route; the sink's monitor can be recorded bit for bit.
#
# Usage:
#   pipewire-sink.sh start DIR [--quantum N|default] [--route alsa|pulse]
#                                    start the servers for DIR (an existing
#                                    empty directory, no whitespace in its
#                                    path) and print the environment a player
#                                    needs, one KEY=VALUE per line; the same
#                                    lines go to DIR/sink.env (source it with
#                                    set -a). --quantum N (16 to 8192) holds
#                                    the graph at N frames a cycle; default
#                                    (the default) leaves it to the players'
#                                    requests within PipeWire's own limits.
#                                    --route alsa (the default) plays through
#                                    PipeWire's ALSA plugin, --route pulse
#                                    through the pulse plugin to
#                                    pipewire-pulse
#   pipewire-sink.sh env DIR         print DIR/sink.env again
#   pipewire-sink.sh record DIR FILE [CHANNELS [FRAMES]]
#                                    record the sink's monitor as raw s16le at
#                                    44100 Hz (CHANNELS 1 or 2, default 1: the
#                                    left channel) into FILE in the
#                                    background; returns once the recorder is
#                                    linked to the sink. FRAMES is the
#                                    latency the recorder asks (default the
#                                    held quantum, else 256, see below)
#   pipewire-sink.sh record-stop DIR stop the recorder and wait until FILE is
#                                    complete
#   pipewire-sink.sh stop DIR        stop recorder and servers, wait for all
#   pipewire-sink.sh kill DIR [pipewire|pulse]
#                                    SIGKILL the server the player talks to
#                                    (pipewire on the ALSA route,
#                                    pipewire-pulse on the PulseAudio route),
#                                    or the one named
#   pipewire-sink.sh pause DIR [pipewire|pulse]
#                                    SIGSTOP it the same way: the player stalls
#   pipewire-sink.sh resume DIR      SIGCONT every server again
#
# The recording holds silence whenever nothing plays. The recorder's one
# channel is the sink's left channel alone: a mono player is copied to both
# channels at full scale, so that channel comes back bit for bit, where a
# mono mix of both would scale it by about 1.41. With a held quantum the
# recorder asks for that quantum. At the default quantum it asks for 256
# frames, what a player with 10 ms periods gets (PipeWire rounds a request
# down to a power of two): asking for more makes the graph idle at a larger
# quantum and switch when the player starts, and in most plays the switch
# drops or repeats a 256-frame piece near the start of the sound.
#
# PipeWire's ALSA plugin comes from Debian's pipewire-alsa, which cannot be
# installed beside pulseaudio; its deb, of the installed libpipewire's
# version where there is one, is fetched with apt-get download and unpacked
# into $CHIME_PIPEWIRE_ALSA_CACHE (default $XDG_CACHE_HOME/chime, else
# ~/.cache/chime) the first time the ALSA route starts, and named in the
# private .asoundrc. Only the PulseAudio route works without it.
#
# Quirks found on Debian's PipeWire 0.3.65 and WirePlumber 0.4.13, all handled
# here:
# - Without WirePlumber nothing links a player or recorder to the sink. It
#   needs no D-Bus once its flatpak portal, device monitors (ALSA with its
#   device reservation, V4L2, libcamera) and Bluetooth are off in its private
#   configuration. PipeWire and pipewire-pulse log that they cannot reach
#   the session bus (the portal and realtime modules are optional); that goes
#   to DIR/*.log with all their output.
# - The graph runs at 48000 Hz unless default.clock.rate says otherwise, and
#   a 44100 Hz sound is then resampled on the way in; the clock is held at
#   44100. default.clock.min-quantum and max-quantum hold a chosen quantum
#   (force-quantum in the configuration file did not take effect). PipeWire
#   raises min-quantum to 1024 on a machine it takes for a virtual one; the
#   drop-in pins that too.
# - Every tool finds its server through PIPEWIRE_RUNTIME_DIR or
#   XDG_RUNTIME_DIR, PulseAudio clients through PULSE_SERVER; servers and
#   tools run here with a cleared environment, so no PIPEWIRE_*, PULSE_* or
#   D-Bus variable of the caller leads them to another instance.
# - /etc/alsa/conf.d/99-pulse.conf redefines "default" as the pulse plugin
#   after ~/.asoundrc is read whenever a PulseAudio server answers, and
#   pipewire-pulse is one; on the ALSA route PULSE_SERVER names a socket that
#   does not exist, so it never finds one.
# - Each server runs alone in a session of its own: a stopped process whose
#   process group is orphaned gets SIGHUP and SIGCONT when a process of that
#   group exits, so a server sharing the group of this short-lived shell would
#   not stay paused (or would die).
# - Start-up takes about 150 ms.
#
# Seen on this sink with aplay 1.2.8 and pw-play 0.3.65:
# - On a busy machine a few % of plays show a glitch of one block (256
#   frames at the default quantum, 64 at quantum 64) in the recording,
#   aplay's too, so byte-exact checks may need a retry.
# - pw-play loses the last (length mod 1024) frames, at every quantum.
# - aplay --buffer-size=1 gets 128 frames from the ALSA plugin; at quantum
#   1024 only those are heard, and it ends about 2 s late.
# - Sounds at 1000 Hz and more are resampled whole. At 100 Hz and 10 Hz
#   PipeWire's resampler stops after its first block, whatever the client
#   (pw-play, paplay, aplay); ALSA's own rate plugin takes nothing under
#   4000 Hz, so no client here plays them.
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/sink-lib.sh"

sink_arguments pipewire-sink "$@"
set -- "${args[@]}"

cache=${CHIME_PIPEWIRE_ALSA_CACHE:-${XDG_CACHE_HOME:-${HOME:-/root}/.cache}/chime}
runtime="$dir/xdg"
pulse_socket="$runtime/pulse/native"
sink=chime

# The variables every server and tool here runs with, and nothing else.
server_env() {
  cat <<EOF
PATH=/usr/local/bin:/usr/bin:/bin
HOME=$dir
XDG_CONFIG_HOME=$dir/.config
XDG_STATE_HOME=$dir/state
XDG_RUNTIME_DIR=$runtime
PIPEWIRE_RUNTIME_DIR=$runtime
PULSE_RUNTIME_PATH=$runtime/pulse
PULSE_SERVER=unix:$pulse_socket
DBUS_SESSION_BUS_ADDRESS=unix:path=$dir/no-bus
DBUS_SYSTEM_BUS_ADDRESS=unix:path=$dir/no-bus
EOF
}

# What a player needs: the route decides whether PulseAudio clients find
# pipewire-pulse.
client_env() {
  local route=$1
  cat <<EOF
HOME=$dir
XDG_CONFIG_HOME=$dir/.config
XDG_RUNTIME_DIR=$runtime
PIPEWIRE_RUNTIME_DIR=$runtime
PULSE_RUNTIME_PATH=$runtime/pulse
EOF
  if [[ $route == pulse ]]; then
    echo "PULSE_SERVER=unix:$pulse_socket"
  else
    echo "PULSE_SERVER=unix:$dir/no-pulse-server"
  fi
}

mapfile -t server_vars < <(server_env)

with_env() {
  env -i "${server_vars[@]}" "$@"
}

# The pid of NAME's server or recorder here (see live_pid).
server_pid() { live_pid "$dir/$1.pid" "$1"; }

# Starts NAME in a session of its own, its output in DIR/NAME.log. A simple
# command run in the background is exec'd in the forked shell, env and
# setsid exec in turn (setsid does not fork, as a background job leads no
# process group), so $! is the server's own pid.
launch() {
  local name=$1
  shift
  env -i "${server_vars[@]}" setsid "$@" </dev/null >"$dir/$name.log" 2>&1 &
  echo $! >"$dir/$name.pid"
  await_exec $!
}

# Ends NAME's process here (see end_process) and removes its pid file.
end_server() {
  end_process "$dir/$1.pid" "$1"
  rm -f "$dir/$1.pid"
}

# The directory holding libasound_module_pcm_pipewire.so, fetched and
# unpacked on first use; one fetch at a time per cache.
alsa_plugin_dir() {
  local version found tmp
  version=$(dpkg-query -W -f='${Version}' libpipewire-0.3-0 2>/dev/null) || version=""
  mkdir -p "$cache"
  exec 9>"$cache/pipewire-alsa.lock"
  flock 9
  found=$(find "$cache/pipewire-alsa-${version:-any}" -name libasound_module_pcm_pipewire.so \
    2>/dev/null | head -n 1)
  if [[ -z $found ]]; then
    tmp=$(mktemp -d "$cache/fetch.XXXXXX")
    if ! fetch_alsa_plugin "$tmp" "$version" >"$tmp/fetch.log" 2>&1; then
      echo "pipewire-sink: could not fetch pipewire-alsa; apt-get said:" >&2
      cat "$tmp/fetch.log" >&2
      rm -rf "$tmp"
      exec 9>&-
      return 1
    fi
    rm -rf "$cache/pipewire-alsa-${version:-any}"
    mv "$tmp/root" "$cache/pipewire-alsa-${version:-any}"
    rm -rf "$tmp"
    found=$(find "$cache/pipewire-alsa-${version:-any}" -name libasound_module_pcm_pipewire.so |
      head -n 1)
  fi
  exec 9>&-
  [[ -n $found ]] || return 1
  dirname "$found"
}

# The installed libpipewire's version first (the plugin links against it),
# else whatever version the archive has; the package lists are refreshed
# once when neither is found and this runs as root.
fetch_alsa_plugin() {
  local tmp=$1 version=$2
  download() {
    (cd "$tmp" &&
      { { [[ -n $version ]] && apt-get download "pipewire-alsa=$version"; } ||
        apt-get download pipewire-alsa; })
  }
  if ! download; then
    [[ $(id -u) -eq 0 ]] || return 1
    apt-get update -qq && download
  fi
  dpkg-deb -x "$tmp"/pipewire-alsa_*.deb "$tmp/root"
}

write_server_config() {
  local quantum=$1
  mkdir -p "$runtime/pulse" "$dir/state" "$dir/.config/pipewire/pipewire.conf.d" \
    "$dir/.config/wireplumber/main.lua.d" "$dir/.config/wireplumber/bluetooth.lua.d"
  chmod 700 "$runtime" "$runtime/pulse"
  {
    echo "context.properties = {"
    echo "  default.clock.rate = 44100"
    echo "  default.clock.allowed-rates = [ 44100 ]"
    if [[ $quantum == default ]]; then
      echo "  vm.overrides = { default.clock.min-quantum = 16 }"
    else
      echo "  default.clock.quantum = $quantum"
      echo "  default.clock.min-quantum = $quantum"
      echo "  default.clock.max-quantum = $quantum"
      echo "  default.clock.quantum-limit = 8192"
      echo "  vm.overrides = { default.clock.min-quantum = $quantum }"
    fi
    cat <<EOF
}
context.objects = [
  { factory = adapter
    args = {
      factory.name = support.null-audio-sink
      node.name = $sink
      node.description = "chime test sink"
      media.class = Audio/Sink
      audio.rate = 44100
      audio.channels = 2
      audio.position = [ FL FR ]
      priority.session = 2000
      priority.driver = 30000
      object.linger = true
    }
  }
]
EOF
  } >"$dir/.config/pipewire/pipewire.conf.d/50-chime-sink.conf"
  # Same names as the packaged files, so these replace them.
  cat >"$dir/.config/wireplumber/main.lua.d/90-enable-all.lua" <<'EOF'
-- No device monitors, no flatpak portal: nothing here needs D-Bus.
load_module("metadata")
default_access.properties["enable-flatpak-portal"] = false
default_access.enable()
device_defaults.enable()
stream_defaults.enable()
load_script("intended-roles.lua")
EOF
  cat >"$dir/.config/wireplumber/bluetooth.lua.d/90-enable-all.lua" <<'EOF'
-- No Bluetooth monitor.
EOF
}

write_alsa_config() {
  local route=$1 plugins
  if [[ $route == pulse ]]; then
    cat >"$dir/.asoundrc" <<EOF
pcm.!default {
  type pulse
  server "unix:$pulse_socket"
}
ctl.!default {
  type pulse
  server "unix:$pulse_socket"
}
EOF
    return 0
  fi
  plugins=$(alsa_plugin_dir) || return 1
  cat >"$dir/.asoundrc" <<EOF
pcm_type.pipewire {
  lib "$plugins/libasound_module_pcm_pipewire.so"
}
ctl_type.pipewire {
  lib "$plugins/libasound_module_ctl_pipewire.so"
}
pcm.!default {
  type pipewire
}
ctl.!default {
  type pipewire
}
EOF
}

# True while none of the three servers has ended.
servers_running() {
  server_pid pipewire >/dev/null && server_pid wireplumber >/dev/null &&
    server_pid pipewire-pulse >/dev/null
}

# Ready once pipewire-pulse answers and WirePlumber has made the null sink
# the default: from then on both routes link a new stream to it.
servers_ready() {
  with_env pactl info 2>/dev/null | grep -qx "Default Sink: $sink" &&
    with_env pw-metadata -n default 0 default.audio.sink 2>/dev/null |
      grep -q "\"name\":\"$sink\""
}

start() {
  local quantum=default route=alsa
  while [[ $# -gt 0 ]]; do
    case $1 in
      --quantum) [[ $# -ge 2 ]] || usage; quantum=$2; shift 2 ;;
      --route) [[ $# -ge 2 ]] || usage; route=$2; shift 2 ;;
      *) usage ;;
    esac
  done
  if [[ $quantum != default ]]; then
    [[ $quantum =~ ^[0-9]+$ ]] && ((quantum >= 16 && quantum <= 8192)) ||
      { echo "pipewire-sink: quantum $quantum is not 16 to 8192 or default" >&2; exit 2; }
  fi
  [[ $route == alsa || $route == pulse ]] ||
    { echo "pipewire-sink: route $route is not alsa or pulse" >&2; exit 2; }
  if server_pid pipewire >/dev/null; then
    echo "pipewire-sink: a server already runs for $dir" >&2
    exit 1
  fi
  write_server_config "$quantum"
  write_alsa_config "$route" || exit 1
  client_env "$route" >"$dir/sink.env"
  echo "$route" >"$dir/route"
  echo "$quantum" >"$dir/quantum"

  launch pipewire pipewire
  if await 5 0.02 server_pid pipewire -- test -S "$runtime/pipewire-0"; then
    launch wireplumber wireplumber
    launch pipewire-pulse pipewire-pulse
    if await 5 0.02 servers_running -- servers_ready; then
      cat "$dir/sink.env"
      return 0
    fi
  fi
  echo "pipewire-sink: the servers did not come up; their logs:" >&2
  tail -n +1 "$dir"/pipewire.log "$dir"/wireplumber.log "$dir"/pipewire-pulse.log >&2 2>/dev/null || true
  stop
  exit 1
}

# True once every channel of the recorder has a link from the sink's monitor.
recorder_linked() {
  local channels=$1 links
  links=$(with_env pw-link -l 2>/dev/null) || return 1
  grep -q "|-> pw-record:input_FL" <<<"$links" || return 1
  [[ $channels -eq 1 ]] || grep -q "|-> pw-record:input_FR" <<<"$links"
}

record() {
  local file=$1 channels=${2:-1} latency=${3:-} map
  case $channels in
    1) map=FL ;;
    2) map=FL,FR ;;
    *) usage ;;
  esac
  server_pid pipewire >/dev/null || { echo "pipewire-sink: no server runs for $dir" >&2; exit 1; }
  if server_pid pw-record >/dev/null; then
    echo "pipewire-sink: a recorder already runs for $dir" >&2
    exit 1
  fi
  [[ $file == /* ]] || file="$PWD/$file"
  if [[ -z $latency ]]; then
    latency=256
    [[ -f $dir/quantum && $(<"$dir/quantum") != default ]] && latency=$(<"$dir/quantum")
  fi
  [[ $latency =~ ^[0-9]+$ && $latency -gt 0 ]] || usage
  launch pw-record pw-record --target "$sink" -P '{ stream.capture.sink = true }' \
    --rate 44100 --channels "$channels" --channel-map "$map" --format s16 \
    --latency "$latency" "$file"
  await 5 0.02 server_pid pw-record -- recorder_linked "$channels" && return 0
  echo "pipewire-sink: the recorder did not link; its log:" >&2
  cat "$dir/pw-record.log" >&2
  end_server pw-record
  exit 1
}

stop() {
  end_server pw-record
  end_server pipewire-pulse
  end_server wireplumber
  end_server pipewire
}

# The server a player on this DIR's route talks to, or the one named.
target() {
  local which=${1:-}
  if [[ -z $which ]]; then
    which=alsa
    [[ -f $dir/route ]] && which=$(<"$dir/route")
    [[ $which == pulse ]] || which=pipewire
  fi
  case $which in
    pipewire) echo pipewire ;;
    pulse) echo pipewire-pulse ;;
    *) usage ;;
  esac
}

signal() {
  local name
  name=$(target "${2:-}")
  signal_process "$dir/$name.pid" "$name" "$1"
}

resume() {
  local name pid
  for name in pipewire wireplumber pipewire-pulse; do
    if pid=$(server_pid "$name"); then kill -CONT "$pid"; fi
  done
}

case $command in
  start) start "$@" ;;
  env) cat "$dir/sink.env" ;;
  record) [[ $# -ge 1 ]] || usage; record "$1" "${2:-1}" "${3:-}" ;;
  record-stop) end_server pw-record ;;
  stop) stop ;;
  kill) signal KILL "${1:-}" ;;
  pause) signal STOP "${1:-}" ;;
  resume) resume ;;
  *) usage ;;
esac
