#!/usr/bin/env bash
# Installs what is missing, builds chime and runs the whole test suite:
# unit, end-to-end and sound-server tests in a release build and under
# ASan/UBSan, the end-to-end runs under valgrind, every fuzz target for
# FUZZ_SECONDS (default 60) each, two release builds of the commit compared
# byte for byte, the arm64 and armhf builds' tests under qemu-user and their
# synthesizer's samples compared with this machine's, and the Windows
# build's tests under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
jobs=$(nproc)

# Configures, builds and tests one preset, quietly but for the tests.
build_and_test() {
  local preset=$1
  shift
  echo "== $preset: $*"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j"$jobs" >/dev/null
  ctest --preset "$preset" -j"$jobs"
}

build_and_test release build and tests
build_and_test debug build and tests

echo "== valgrind memcheck"
scripts/testing/valgrind-e2e.sh build/release/chime

echo "== fuzzing"
scripts/testing/fuzz.sh

echo "== release: two builds of this commit from clones of their own, compared"
scripts/package/check-reproducible.sh

build_and_test arm64 cross build, tests under qemu-user
build_and_test armhf cross build, tests under qemu-user
echo "== the synthesizer on amd64, arm64 and armhf: the same samples"
scripts/testing/compare-tones.sh build/release build/arm64 build/armhf

echo "== windows: cross build, tests under Wine"
cmake --preset windows >/dev/null
cmake --build --preset windows -j"$jobs" >/dev/null
# The tests' prefix, made before they start, and its server kept running
# while they run; then that server, and only it, is stopped.
scripts/wine/wine-prefix.sh --start
status=0
# The unit tests' results do not depend on timing, but Wine itself fails to
# start a program now and then (no output at all, after 10 ms; once in a
# full run of the 457 on a loaded machine): a unit test that fails is
# run once more, and its first failure stays in the log. The end-to-end
# tests (label wine) judge their own tries.
ctest --preset windows -j"$jobs" -LE wine --repeat until-pass:2 || status=$?
ctest --preset windows -L wine || status=$?
scripts/wine/wine-prefix.sh --stop
exit "$status"
