#!/usr/bin/env bash
# Installs a cross-built chime package into a root of its own architecture
# and plays a tone from there under qemu-user: the root holds only what the
# package's Depends and Recommends name and what those need, from the
# target's own Debian packages (fetched with apt-get download into
# CACHE_DIR on first use), so that a dependency the package forgets, or a
# version it asks too little of, shows. The tone must reach ALSA's file
# plugin as the synthesizer's samples, then silence.
#
# Usage: deb_root_test.sh DEB_DIR CACHE_DIR QEMU DUMP_TONE
# DUMP_TONE: bench/dump_tone.cc built for the target, run under QEMU on the
# target's multiarch libraries, for the expected samples.
set -euo pipefail
[[ $# -eq 4 ]] || { sed -n '/^# Usage:/p' "$0" >&2; exit 2; }
debs=("$1"/chime_*.deb)
[[ ${#debs[@]} -eq 1 && -f ${debs[0]} ]] || { echo "not one chime_*.deb in $1" >&2; exit 1; }
deb=${debs[0]}
cache=$2 qemu=$3 dump_tone=$4
arch=$(dpkg-deb -f "$deb" Architecture)
work=$(mktemp -d "${TMPDIR:-/tmp}/chime-deb-root.XXXXXX")
trap 'rm -rf "$work"' EXIT

# Package names of a relation field, without versions and alternatives.
names_of() { tr ',' '\n' <<<"$1" | sed 's/[(|].*//; s/ //g' | grep -v '^$'; }
depends=$(dpkg-deb -f "$deb" Depends)
recommends=$(dpkg-deb -f "$deb" Recommends)
wanted=()
while read -r name; do wanted+=("$name:$arch"); done < <(names_of "$depends,$recommends")
# Their own dependencies, as apt resolves them for that architecture;
# a package of every architecture (libasound2-data) comes without one.
mapfile -t closure < <(
  apt-cache depends --recurse --no-recommends --no-suggests --no-conflicts \
                    --no-breaks --no-replaces --no-enhances "${wanted[@]}" |
  grep -v -e '^ ' -e '^<' | sort -u)

# The versions apt would install, for every package at once (each call of
# apt-cache reads the lists of three architectures).
declare -A candidate
while read -r package version; do
  candidate[$package]=$version
done < <(apt-cache policy "${closure[@]}" "${wanted[@]}" |
         awk '/^[^ ]/ { name = substr($0, 1, length($0) - 1) }
              /^  Candidate:/ { print name, $2 }')

# Each package in a folder of its own, named by its version.
root=$work/root
mkdir -p "$root"
for package in "${closure[@]}"; do
  version=${candidate[$package]}
  folder=$cache/$(tr ':' '_' <<<"${package}_$version")
  if ! compgen -G "$folder/*.deb" >/dev/null; then
    mkdir -p "$folder"
    (cd "$folder" && apt-get download -qq "$package=$version" 2>"$work/download.log") ||
      { cat "$work/download.log" >&2; echo "apt-get download $package failed" >&2; exit 1; }
  fi
  dpkg -x "$folder"/*.deb "$root"
done
dpkg -x "$deb" "$root"

# Every Depends entry is met by the version the root holds.
while read -r entry; do
  name=$(sed 's/ .*//' <<<"$entry")
  wanted_version=$(sed -n 's/.*(>= \(.*\))/\1/p' <<<"$entry")
  have=${candidate[$name:$arch]}
  if [[ -n $wanted_version ]] && ! dpkg --compare-versions "$have" ge "$wanted_version"; then
    echo "$name $have in the root is older than Depends asks: $entry" >&2
    exit 1
  fi
done < <(tr ',' '\n' <<<"$depends" | sed 's/^ *//')

# The root's ALSA configuration is its own: qemu looks up a path in the root
# first and on this machine only when the root has none, and this
# machine's conf.d folders name plugins built for it alone.
mkdir -p "$root/etc/alsa/conf.d" "$root/usr/etc/alsa/conf.d" "$root/var/lib/alsa/conf.d"
: >"$root/etc/asound.conf"
home=$work/home
mkdir -p "$home"
printf 'pcm.!default {\n  type file\n  slave.pcm null\n  file "%s"\n  format raw\n}\n' \
  "$home/capture.raw" >"$home/.asoundrc"

# qemu falls back on this machine's files for the libraries too, and
# multiarch has installed the target's here: in a mount namespace of the
# run's own they are covered, so that the root's are the only ones.
libraries=$(readlink -f "/usr/lib/$(dpkg-architecture -a "$arch" -qDEB_HOST_MULTIARCH 2>/dev/null)")
[[ $(id -u) -eq 0 ]] || { echo "covering $libraries needs root: skipped"; exit 77; }
# shellcheck disable=SC2016
unshare --mount --propagation private sh -c 'mount -t tmpfs none "$1" && shift && exec "$@"' \
  sh "$libraries" env -i HOME="$home" PATH=/usr/bin:/bin "$qemu" -L "$root" "$root/usr/bin/chime" \
  play tone 440,200 >"$work/out" 2>&1 </dev/null || { cat "$work/out" >&2; echo "chime failed" >&2; exit 1; }
[[ ! -s $work/out ]] || { cat "$work/out" >&2; echo "chime printed something" >&2; exit 1; }

"$qemu" "$dump_tone" 440 200 "$work/expected.raw"
size=$(stat -c %s "$work/expected.raw")
[[ $size -gt 0 ]] || { echo "no expected samples" >&2; exit 1; }
[[ -f $home/capture.raw ]] || { echo "nothing reached the file plugin" >&2; exit 1; }
cmp -n "$size" "$work/expected.raw" "$home/capture.raw" ||
  { echo "the samples played are not the synthesizer's" >&2; exit 1; }
[[ $(stat -c %s "$home/capture.raw") -ge $size ]] || { echo "the tone was cut short" >&2; exit 1; }
[[ $(tail -c +$((size + 1)) "$home/capture.raw" | tr -d '\0' | wc -c) -eq 0 ]] ||
  { echo "something other than silence follows the tone" >&2; exit 1; }
echo "chime from $(basename "$deb"), in a root of ${#closure[@]} $arch packages (${closure[*]}), played the tone's $size bytes, then silence"
