#!/usr/bin/env bash
# The README's quick start on a machine that has nothing: a minimal Debian 12
# root made by mmdebstrap from Debian's packages (minbase, git and
# ca-certificates), the checked-out commit cloned into it, and there, as
# root:
#   1. scripts/try.sh, with ALSA's default written to a file (the root has
#      no sound card or server): the file must hold the synthesizer's samples
#      of the tone, byte for byte, then only silence;
#   2. the release's packages (install-deps.sh --to-release) and
#      scripts/release.sh on them alone;
#   3. the whole suite's packages, and every configure preset configured.
# Each purpose's packages are installed before the next one's, so that a
# package its purpose needs and is not tagged with shows here.
#
# Usage: fresh-root.sh
# Needs root, mmdebstrap, namespaces and Debian's mirror. Where one is
# missing it says why and exits 77 (skipped), but under CI (CI=true) it
# fails. The base root (mmdebstrap's tarball, before the clone) is kept in
# CHIME_ROOT_CACHE (default /var/cache/chime/fresh-root), named by a hash of
# what goes into it and made again once it is a week old; the packages
# installed into the root are kept there too, so that a later run
# downloads only what changed on the mirror.
set -euo pipefail
cd "$(dirname "$0")/../.."
export LC_ALL=C
suite=bookworm
mirror_host=deb.debian.org
# Bounds, in seconds, of each wait.
mmdebstrap_bound=900 clone_bound=300 install_bound=1800 build_bound=1800
configure_bound=300 lock_bound=900

cannot_run() {
  if [[ ${CI:-} == true ]]; then
    echo "fresh root: cannot run: $1; under CI (CI=true) this check must run" >&2
    exit 1
  fi
  echo "fresh root: skipped: $1"
  exit 77
}
[[ $# -eq 0 ]] || { sed -n '/^# Usage:/,/^set /p' "$0" | sed '$d' >&2; exit 2; }
[[ $(id -u) -eq 0 ]] || cannot_run "not root (the root's mounts and chroot need it)"
mmdebstrap_version=$(mmdebstrap --version 2>/dev/null) ||
  cannot_run "no mmdebstrap that runs (scripts/install-deps.sh installs it)"
unshare --mount --pid --fork --kill-child --propagation private true 2>/dev/null ||
  cannot_run "no mount and PID namespaces here (unshare failed)"
timeout 10 bash -c "exec 3<>/dev/tcp/$mirror_host/80" 2>/dev/null ||
  cannot_run "Debian's mirror $mirror_host:80 did not answer within 10 s"

commit=$(git rev-parse HEAD)
git_dir=$(cd "$(git rev-parse --git-common-dir)" && pwd)
git diff --quiet HEAD ||
  echo "fresh root: note: uncommitted changes are not in the clone; checking ${commit:0:12}"

cache=${CHIME_ROOT_CACHE:-/var/cache/chime/fresh-root}
mkdir -p "$cache"
work=$(mktemp -d "$cache/run.XXXXXX")
root=$work/root logs=$work/logs
mkdir -p "$root" "$logs"
start=$SECONDS
step_start=$SECONDS
say() { echo "fresh root: $* ($((SECONDS - step_start)) s)"; step_start=$SECONDS; }
# fail LOG MESSAGE: the end of what the step printed, then why.
fail() {
  [[ -z $1 || ! -s $1 ]] || { echo "--- the end of $(basename "$1"):"; tail -n 40 "$1"; echo "---"; } >&2
  echo "fresh root: $2" >&2
  exit 1
}
# The cache's lock, held while the base root is made and while the
# packages are taken from the cache or put back; the wait for it is bounded.
lock_cache() {
  exec 9>"$cache/lock"
  flock -w "$lock_bound" 9 && return
  echo "fresh root: another run held $cache/lock for $lock_bound s" >&2
  return 1
}
unlock_cache() { flock -u 9; }

# The long waits run in the background, so that a signal to this script is
# taken at once; the cleanup then ends them.
child=""
run() {
  "$@" &
  child=$!
  local status=0
  wait "$child" || status=$?
  child=""
  return "$status"
}
trap 'exit 143' TERM
trap 'exit 130' INT
# Everything mounted for the root is mounted in a mount namespace of the
# run's own, which ends with its processes (the PID namespace's, all of
# them killed when it ends): nothing can stay mounted here, whatever fails.
# The work folder is removed only when nothing under it is mounted.
# shellcheck disable=SC2317
cleanup() {
  local status=$? tries
  if [[ -n $child ]]; then
    # unshare's child, the namespace's first process, is killed when
    # unshare dies (--kill-child), and with it the whole namespace.
    kill -TERM "$child" 2>/dev/null || true
    for (( tries = 0; tries < 100; tries++ )); do
      kill -0 "$child" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL "$child" 2>/dev/null || true
    wait "$child" 2>/dev/null || true
  fi
  if [[ -d $root/var/cache/apt/archives ]] && compgen -G "$root/var/cache/apt/archives/*.deb" >/dev/null; then
    if lock_cache; then
      rm -rf "$cache/debs.new"
      mkdir "$cache/debs.new"
      ln "$root"/var/cache/apt/archives/*.deb "$cache/debs.new/"
      rm -rf "$cache/debs"
      mv "$cache/debs.new" "$cache/debs"
      unlock_cache
    fi
  fi
  if findmnt -rn -o TARGET | grep -q -F "$work"; then
    echo "fresh root: something is still mounted under $work; it is left there" >&2
    exit 1
  fi
  rm -rf --one-file-system "$work"
  exit "$status"
}
trap cleanup EXIT

# The base root. Its name changes with what goes into it.
include=git,ca-certificates
key=$(printf '%s\n' "$suite" minbase "$include" "$mmdebstrap_version" |
      sha256sum | cut -c1-16)
base=$cache/base-$suite-$key.tar
lock_cache || exit 1
if [[ ! -f $base ]] || [[ -n $(find "$base" -mtime +6) ]]; then
  # mmdebstrap mounts in its own temporary root: in a namespace of its own
  # too, so that a run cut short leaves no mount behind.
  TMPDIR=$work run timeout "$mmdebstrap_bound" \
    unshare --mount --pid --fork --kill-child --propagation private \
    mmdebstrap --variant=minbase --include="$include" --mode=root \
    "$suite" "$work/base.tar" >"$logs/mmdebstrap.log" 2>&1 ||
    fail "$logs/mmdebstrap.log" "mmdebstrap failed or did not finish within $mmdebstrap_bound s"
  rm -f "$cache"/base-*.tar
  mv "$work/base.tar" "$base"
  say "made the base root with mmdebstrap --variant=minbase --include=$include $suite"
else
  say "the base root from $base, made $(date -u -r "$base" '+%F %H:%M') UTC"
fi
tar --numeric-owner -xpf "$base" -C "$root"
# The packages an earlier run fetched; apt takes one only when it is the
# file its lists name.
if compgen -G "$cache/debs/*.deb" >/dev/null; then
  ln "$cache"/debs/*.deb "$root/var/cache/apt/archives/"
fi
unlock_cache

# What a new user's root has, and this check's own: no service starts
# from a package's scripts (nothing may run on after the check), dpkg does
# not wait for each file to reach the disk (a root thrown away at the end;
# as mmdebstrap makes it), the machine's name servers, and ALSA's default
# written to a file.
printf '#!/bin/sh\nexit 101\n' >"$root/usr/sbin/policy-rc.d"
chmod 0755 "$root/usr/sbin/policy-rc.d"
echo force-unsafe-io >"$root/etc/dpkg/dpkg.cfg.d/chime-check-unsafe-io"
cp -L /etc/resolv.conf "$root/etc/resolv.conf"
printf 'pcm.!default {\n  type file\n  slave.pcm null\n  file "/root/tone.raw"\n  format raw\n}\n' \
  >"$root/root/.asoundrc"
mkdir -p "$root/mnt/chime.git"

# The steps in the root, with proc, a /dev of its own and the repository
# (read-only) mounted; each mount is undone at the end, and the namespace
# undoes whatever is left.
# shellcheck disable=SC2016
in_namespace='
set -euo pipefail
root=$1 git_dir=$2 logs=$3
shift 3
mounts=()
unmount() { for (( i=${#mounts[@]} - 1; i >= 0; i-- )); do umount "${mounts[i]}" || true; done; }
trap unmount EXIT
mount_at() { mount "$@"; mounts+=("${!#}"); }
mount_at -t proc proc "$root/proc"
mount_at -t tmpfs -o mode=0755,nosuid dev "$root/dev"
for node in null zero full random urandom tty; do
  : >"$root/dev/$node"
  mount_at --bind "/dev/$node" "$root/dev/$node"
done
mkdir "$root/dev/pts" "$root/dev/shm"
mount_at -t devpts -o newinstance,ptmxmode=0666,mode=0620 devpts "$root/dev/pts"
mount_at -t tmpfs -o mode=1777,nosuid,nodev shm "$root/dev/shm"
ln -s pts/ptmx "$root/dev/ptmx"
ln -s /proc/self/fd "$root/dev/fd"
ln -s /proc/self/fd/0 "$root/dev/stdin"
ln -s /proc/self/fd/1 "$root/dev/stdout"
ln -s /proc/self/fd/2 "$root/dev/stderr"
mount_at --bind "$git_dir" "$root/mnt/chime.git"
mount -o remount,bind,ro "$root/mnt/chime.git"
# Each step: NAME BOUND COMMAND, run as a root login has it, its output in
# logs/NAME.log; a step that fails ends the run with its name.
while [[ $# -gt 0 ]]; do
  name=$1 bound=$2 command=$3
  shift 3
  started=$SECONDS
  status=0
  timeout --kill-after=10 "$bound" chroot "$root" /usr/bin/env -i HOME=/root USER=root \
    LOGNAME=root PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    TERM=dumb /bin/bash -c "set -euo pipefail; cd /root; $command" \
    </dev/null >"$logs/$name.log" 2>&1 || status=$?
  echo "$name $status $((SECONDS - started))" >>"$logs/steps"
  [[ $status -eq 0 ]] || exit 1
done
'

# What try.sh played: the tone's samples, byte for byte, then only silence.
read -r -d '' compare_step <<'EOF' || true
size=$(stat -c %s expected.raw)
test "$size" -gt 0 || { echo "chime_dump_tone wrote no samples"; exit 1; }
test -f tone.raw || { echo "scripts/try.sh played nothing into ALSA's file plugin"; exit 1; }
cmp -n "$size" expected.raw tone.raw ||
  { echo "the samples scripts/try.sh played are not the synthesizer's"; exit 1; }
test "$(stat -c %s tone.raw)" -ge "$size" || { echo "the tone was cut short"; exit 1; }
test "$(tail -c +$((size + 1)) tone.raw | tr -d '\0' | wc -c)" -eq 0 ||
  { echo "something other than silence follows the tone"; exit 1; }
echo "the tone's $size bytes exactly, then $(( $(stat -c %s tone.raw) - size )) bytes of silence"
EOF
# Every configure preset there is, each within its bound.
read -r -d '' configure_step <<'EOF' || true
cd chime
presets=$(cmake --list-presets | awk -F '"' 'NF > 2 { print $2 }')
for preset in $presets; do
  echo "== $preset"
  timeout @BOUND@ cmake --preset "$preset" >/dev/null
done
echo "configured every preset:" $presets
EOF
# NAME BOUND COMMAND, each run in /root of the root.
steps=(
  clone "$clone_bound"
  "git init -q chime && git -C chime fetch -q --depth 1 file:///mnt/chime.git $commit &&
   git -C chime checkout -q --detach FETCH_HEAD"
  try.sh "$install_bound" "chime/scripts/try.sh"
  expected "$build_bound"
  "cd chime && cmake --build --preset release --target chime_dump_tone >/dev/null &&
   build/release/tests/chime_dump_tone 440 200 /root/expected.raw"
  compare 10 "$compare_step"
  release-packages "$install_bound" "chime/scripts/install-deps.sh --to-release"
  release.sh "$build_bound" "chime/scripts/release.sh --no-install"
  suite-packages "$install_bound" "chime/scripts/install-deps.sh"
  configure "$((configure_bound * 10))" "${configure_step//@BOUND@/$configure_bound}"
  # Only the packages the mirror still has are kept for the next run.
  autoclean 120 "apt-get autoclean -qq"
)
: >"$logs/steps"
status=0
run unshare --mount --pid --fork --kill-child --propagation private \
  bash -c "$in_namespace" in-namespace "$root" "$git_dir" "$logs" "${steps[@]}" || status=$?
say "the steps in the root"

# What each step took, and the one that failed.
count() { dpkg-query --admindir="$root/var/lib/dpkg" -W -f='${Status}\n' | grep -c ' installed$'; }
while read -r name step_status seconds; do
  if [[ $step_status -ne 0 ]]; then
    reason="exit status $step_status"
    [[ $step_status -ne 124 ]] || reason="not finished within its bound"
    fail "$logs/$name.log" "$name failed in the root ($reason, after $seconds s)"
  fi
  echo "fresh root:   $name: $seconds s"
done <"$logs/steps"
[[ $status -eq 0 ]] || fail "" "the root's namespace failed before its steps (status $status)"

echo "fresh root: ${commit:0:12} in a $suite minbase root ($(count) packages in the end):" \
  "scripts/try.sh played $(tail -n 1 "$logs/compare.log");" \
  "scripts/release.sh built dist/ with the release's packages alone;" \
  "$(tail -n 1 "$logs/configure.log") ($((SECONDS - start)) s in all)"
