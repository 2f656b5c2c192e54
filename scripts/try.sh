#!/usr/bin/env bash
# Installs what is missing, builds a release chime and plays a tone on the
# default audio device. Only the program is built; scripts/test.sh builds
# the rest of the same build directory.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh --to-play
cmake --preset release >/dev/null
cmake --build --preset release -j"$(nproc)" --target chime >/dev/null
exec build/release/chime play tone 440,200
