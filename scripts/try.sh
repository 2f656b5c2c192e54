#!/usr/bin/env bash
# Installs what is missing, builds a release chime and plays a tone on the
# default audio device.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh --to-play
cmake --preset release >/dev/null
cmake --build --preset release -j"$(nproc)" >/dev/null
exec build/release/chime play tone 440,200
