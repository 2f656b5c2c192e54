#!/usr/bin/env bash
# Installs the Debian packages chime needs, for one purpose. Quiet when
# everything is already there.
#   install-deps.sh               the whole suite (scripts/test.sh): every package below
#   install-deps.sh --to-play     building chime and playing a sound (scripts/try.sh)
#   install-deps.sh --to-release  the release's packages, zip and checks (scripts/release.sh)
#   install-deps.sh --list [--to-play|--to-release]   prints the names, installs nothing
set -euo pipefail

# One package a line, with the purposes beyond the whole suite that need it.
# The suite builds, plays and releases too, so it installs every line: a
# package added here is never missing from it, and a package that building
# chime needs is tagged play and release. The quick start's check
# (scripts/testing/fresh-root.sh) installs each purpose's packages into a
# fresh Debian root and uses them there, so that a missing tag shows.
table=$(cat <<'EOF'
# Building chime: the compiler, CMake, GoogleTest (which the release
# preset finds when it is configured), and the ALSA and pulse-protocol
# headers (both libraries are loaded at run time).
build-essential                 play release
cmake                           play release
g++                             play release
libgtest-dev                    play
libasound2-dev                  play release
libpulse-dev                    play release
# Playing: libasound and its plugins for the sound servers, libpulse.
libasound2                      play
libasound2-plugins              play
libpulse0                       play
# The release: the commit date of its archives, the Windows zip, the
# package check.
git                             release
zip                             release
lintian                         release
# The Windows build: mingw-w64 with posix threads.
g++-mingw-w64-x86-64-posix      release
binutils-mingw-w64-x86-64       release
mingw-w64-x86-64-dev            release
# The ARM builds: Debian cross compilers, and the targets' own run-time
# libraries beside this machine's (multiarch), which dpkg-shlibdeps reads for
# the package and the tests run on.
g++-aarch64-linux-gnu           release
g++-arm-linux-gnueabihf         release
libc6:arm64                     release
libstdc++6:arm64                release
libgcc-s1:arm64                 release
libc6:armhf                     release
libstdc++6:armhf                release
libgcc-s1:armhf                 release
libasound2:arm64
libasound2:armhf
# The tests: fuzzing (clang), benchmarks, memcheck, the servers and the
# tools beside them.
clang
libclang-rt-14-dev
libbenchmark-dev
valgrind
alsa-utils
jackd2
pulseaudio
pulseaudio-utils
sox
util-linux
python3
# A FUSE file system of the tests' own, whose calls hang.
fuse3
libfuse3-dev
# Full CPU load for the listening tests on JACK.
stress-ng
# The PipeWire test sink (its ALSA plugin is fetched by the sink script:
# pipewire-alsa cannot be installed beside pulseaudio).
pipewire
pipewire-bin
wireplumber
pipewire-pulse
# The Windows tests: GoogleTest sources to build with mingw-w64, Wine's
# 64-bit loader, and the JACK headers for their recorder.
googletest
wine
wine64
libjack-jackd2-dev
pkgconf
# The completion loader, which its test drives.
bash-completion
# The ARM tests under emulation.
qemu-user-static
# The quick start's check: a fresh Debian root.
mmdebstrap
EOF
)

purpose=suite
list=false
for argument in "$@"; do
  case $argument in
    --to-play) purpose=play ;;
    --to-release) purpose=release ;;
    --list) list=true ;;
    *) sed -n '2,7p' "$0" >&2; exit 2 ;;
  esac
done
mapfile -t packages < <(awk -v purpose="$purpose" '{ sub(/#.*/, "") } NF {
    wanted = purpose == "suite"
    for (i = 2; i <= NF; i++) if ($i == purpose) wanted = 1
    if (wanted) print $1
  }' <<<"$table")
if $list; then
  printf '%s\n' "${packages[@]}"
  exit 0
fi

# A target's packages come from its architecture's lists.
foreign=()
for arch in $(printf '%s\n' "${packages[@]}" | sed -n 's/.*://p' | sort -u); do
  dpkg --print-foreign-architectures | grep -qx "$arch" || foreign+=("$arch")
done

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" ||
    missing+=("$p")
done
[[ ${#missing[@]} -eq 0 && ${#foreign[@]} -eq 0 ]] && exit 0

sudo=""
[[ $(id -u) -ne 0 ]] && sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
for arch in "${foreign[@]}"; do $sudo dpkg --add-architecture "$arch"; done
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null
