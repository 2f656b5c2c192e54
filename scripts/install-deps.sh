#!/usr/bin/env bash
# Installs the Debian packages chime needs to build, play and test. Quiet
# when everything is already there.
set -euo pipefail

packages=(
  build-essential cmake g++ clang libclang-rt-14-dev
  libasound2-dev libasound2 libasound2-plugins alsa-utils
  libgtest-dev libbenchmark-dev valgrind
  jackd2 pulseaudio pulseaudio-utils sox util-linux python3
)
# --to-play: only what building and playing a sound needs.
if [[ "${1:-}" == "--to-play" ]]; then
  packages=(build-essential cmake g++ libgtest-dev libasound2-dev libasound2 libasound2-plugins)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" ||
    missing+=("$p")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

sudo=""
[[ $(id -u) -ne 0 ]] && sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null
