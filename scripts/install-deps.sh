#!/usr/bin/env bash
# Installs the Debian packages chime needs to build, play and test. Quiet
# when everything is already there.
set -euo pipefail

packages=(
  build-essential cmake g++ clang libclang-rt-14-dev
  libasound2-dev libasound2 libasound2-plugins alsa-utils
  libgtest-dev libbenchmark-dev valgrind
  jackd2 pulseaudio pulseaudio-utils sox util-linux python3
  # A FUSE file system of the tests' own, whose calls hang.
  fuse3 libfuse3-dev
  # Full CPU load for the listening tests on JACK.
  stress-ng
  # The PipeWire test sink (its ALSA plugin is fetched by the sink script:
  # pipewire-alsa cannot be installed beside pulseaudio).
  pipewire pipewire-bin wireplumber pipewire-pulse
  # The pulse-protocol route's headers (the library is loaded at run
  # time), which the bench's own pulse-protocol client also links to.
  libpulse-dev libpulse0
  # The Windows build: mingw-w64's posix-threads compiler, GoogleTest's
  # sources to build with it, Wine's 64-bit loader to run the tests, and
  # the JACK headers for the Wine tests' recorder.
  g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 mingw-w64-x86-64-dev
  googletest wine wine64 libjack-jackd2-dev pkgconf
  # The release: the Windows zip, the package check and the completion's
  # loader, which its test drives.
  zip lintian bash-completion
  # The ARM builds: Debian's cross compilers, qemu-user to run what they
  # build, and the targets' own run-time libraries beside this machine's
  # (multiarch), which the tests run on and dpkg-shlibdeps reads.
  g++-aarch64-linux-gnu g++-arm-linux-gnueabihf qemu-user-static
  libc6:arm64 libstdc++6:arm64 libgcc-s1:arm64 libasound2:arm64
  libc6:armhf libstdc++6:armhf libgcc-s1:armhf libasound2:armhf
)
# --to-play: only what building and playing a sound needs.
if [[ "${1:-}" == "--to-play" ]]; then
  packages=(build-essential cmake g++ libgtest-dev libasound2-dev libasound2 libasound2-plugins)
fi

# The ARM targets' packages come from their architectures' lists.
foreign=()
if [[ "${1:-}" != "--to-play" ]]; then
  for arch in arm64 armhf; do
    dpkg --print-foreign-architectures | grep -qx "$arch" || foreign+=("$arch")
  done
fi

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
