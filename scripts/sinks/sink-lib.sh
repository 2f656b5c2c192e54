# Shared by jack-sink.sh, pulse-sink.sh and pipewire-sink.sh, which source it:
# usage from the calling script's header, the reading of their COMMAND DIR
# [ARGUMENT...] command line, and the pid files and signals of the servers
# and recorders they run.
#
# Quirks they all share:
# - /etc/alsa/conf.d/99-pulse.conf redefines "default" as the pulse plugin
#   after ~/.asoundrc is read whenever some PulseAudio server answers; each
#   script pins PULSE_SERVER to its own socket, or to one that does not
#   exist.
# - A pid alone may name a zombie or a recycled process: live_pid checks the
#   name in /proc/PID/stat as well.

# Prints the "# Usage:" block of the calling script's header and exits 2.
usage() {
  sed -n '/^# Usage:/,/^# *$/p' "$0" >&2
  exit 2
}

# The canonical path of DIR for the script named NAME, which must exist and
# hold no whitespace or quotes (it goes into .asoundrc and environment
# lines unquoted); exits 2 otherwise.
sink_dir() {
  local name=$1 dir=$2
  [[ -d "$dir" ]] || { echo "$name: no directory $dir" >&2; exit 2; }
  dir=$(cd "$dir" && pwd -P)
  [[ "$dir" != *[[:space:]\'\"\\]* ]] ||
    { echo "$name: $dir: whitespace or quotes in the path" >&2; exit 2; }
  echo "$dir"
}

# Reads the calling script's command line, COMMAND DIR [ARGUMENT...], for
# the script named NAME: sets command, dir (checked, see sink_dir) and
# args, the arguments after DIR. Prints the usage and exits 2 without both.
sink_arguments() {
  local name=$1
  shift
  [[ $# -ge 2 ]] || usage
  command=$1
  dir=$(sink_dir "$name" "$2")
  shift 2
  args=("$@")
}

# The pid in FILE, if it still names a live process called NAME (not a
# zombie and not a recycled pid).
live_pid() {
  local file=$1 name=$2 pid stat
  [[ -f "$file" ]] || return 1
  pid=$(<"$file")
  stat=$(cat "/proc/$pid/stat" 2>/dev/null) || return 1
  [[ $stat == "$pid ($name) "[!Z]* ]] || return 1
  echo "$pid"
}

# Waits up to 5 s for the process PID, just started in the background, to
# have exec'd its program: until then it bears this shell's name, or that
# of env or setsid on the way, and live_pid would take it for gone. A busy
# machine may run the caller long before the child.
await_exec() {
  local pid=$1 shell i stat
  shell=$(cat "/proc/$$/comm")
  for ((i = 0; i < 500; i++)); do
    stat=$(cat "/proc/$pid/stat" 2>/dev/null) || return 0
    [[ $stat == "$pid ($shell) "* || $stat == "$pid (env) "* ||
      $stat == "$pid (setsid) "* ]] || return 0
    sleep 0.01
  done
}

# Tries CONDITION... every STEP seconds until it holds, SECONDS / STEP
# times at the most; returns 1 after the last, or at once when ALIVE... (its
# output discarded) fails: the process that was to make it hold has ended.
#   await SECONDS STEP ALIVE... -- CONDITION...
await() {
  local step=$2 tries i alive=()
  tries=$(awk -v bound="$1" -v step="$2" 'BEGIN { printf "%d", bound / step + 0.5 }')
  shift 2
  while [[ $1 != -- ]]; do
    alive+=("$1")
    shift
  done
  shift
  for ((i = 0; i < tries; i++)); do
    "$@" && return 0
    "${alive[@]}" >/dev/null || return 1
    sleep "$step"
  done
  return 1
}

# Sends SIGNAL (KILL, STOP, CONT...) to the process of FILE and NAME, or
# exits 1 saying that none runs for the sink's directory.
signal_process() {
  local file=$1 name=$2 signal=$3 pid
  pid=$(live_pid "$file" "$name") ||
    { echo "$(basename "$0" .sh): no $name runs for $dir" >&2; exit 1; }
  kill "-$signal" "$pid"
}

# Sends SIGCONT and SIGTERM to the process of FILE and NAME, waits up to
# 5 s, then sends SIGKILL and waits as long again.
end_process() {
  local file=$1 name=$2 pid i
  pid=$(live_pid "$file" "$name") || return 0
  kill -CONT "$pid" 2>/dev/null || true
  kill -TERM "$pid" 2>/dev/null || true
  for ((i = 0; i < 100; i++)); do
    live_pid "$file" "$name" >/dev/null || return 0
    sleep 0.05
  done
  kill -KILL "$pid" 2>/dev/null || true
  for ((i = 0; i < 100; i++)); do
    live_pid "$file" "$name" >/dev/null || return 0
    sleep 0.05
  done
}
