#!/usr/bin/env bash
# Installs what is missing, builds chime and runs the whole test suite:
# unit, end-to-end and sound-server tests in a release build and under
# ASan/UBSan, the end-to-end runs under valgrind, every fuzz target for
# FUZZ_SECONDS (default 60) each, two release builds of the commit compared
# byte for byte, the README's quick start in a fresh Debian root, the arm64
# and armhf builds' tests under qemu-user and their synthesizer's samples
# compared with this machine's, and the Windows build's tests under Wine.
# Each stage prints its time, and the run ends with a table of the stages,
# their times and results, and their count. The first stage that fails ends
# the run, which then fails; the table is printed all the same.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

# The stages run so far: name, seconds, result.
stage_names=() stage_seconds=() stage_results=()
current="" current_start=0 run_start=$SECONDS
minutes() { printf '%d min %02d s' $(($1 / 60)) $(($1 % 60)); }
record() {
  local seconds=$((SECONDS - current_start))
  stage_names+=("$current") stage_seconds+=("$seconds") stage_results+=("$1")
  echo "-- $current: $1, $(minutes "$seconds")"
  current=""
}
# The table, at the end of every run: after a stage failed, or the run was
# stopped by a signal (the shell then exits with status 0 here, and is
# killed by the signal after this), that stage is the last one, with what
# ended it.
table() {
  local status=$? result=passed i
  if [[ $status -ne 0 ]]; then
    result="failed (exit status $status)"
  elif [[ -n $current ]]; then
    result=stopped
  fi
  [[ -z $current ]] || record "$result"
  echo "== stages ($(nproc) CPUs)"
  for i in "${!stage_names[@]}"; do
    printf '%-52s %14s  %s\n' "${stage_names[i]}" "$(minutes "${stage_seconds[i]}")" "${stage_results[i]}"
  done
  printf '%-52s %14s  %s\n' "the whole run" "$(minutes $((SECONDS - run_start)))" "$result"
  local passed=0 failed=0 skipped=0
  for i in "${stage_results[@]}"; do
    case $i in
      passed) passed=$((passed + 1)) ;;
      skipped) skipped=$((skipped + 1)) ;;
      *) failed=$((failed + 1)) ;;
    esac
  done
  echo "stages: $passed passed, $failed failed, $skipped skipped"
}
trap table EXIT

# stage NAME COMMAND...: COMMAND as a stage. It is not run in a condition,
# so that set -e holds inside it: its first failing command ends the run.
stage() {
  current=$1 current_start=$SECONDS
  shift
  echo "== $current"
  "$@"
  record passed
}
# skippable_stage NAME SCRIPT...: a script that exits 77 when this machine
# cannot run it (and says why); its own set -e is its own.
skippable_stage() {
  current=$1 current_start=$SECONDS
  shift
  echo "== $current"
  local status=0
  "$@" || status=$?
  [[ $status -eq 0 || $status -eq 77 ]] || exit "$status"
  record "$([[ $status -eq 0 ]] && echo passed || echo skipped)"
}

# Configures, builds and tests one preset, quietly but for the tests.
build_and_test() {
  cmake --preset "$1" >/dev/null
  cmake --build --preset "$1" -j"$jobs" >/dev/null
  ctest --preset "$1" -j"$jobs"
}

windows() {
  cmake --preset windows >/dev/null
  cmake --build --preset windows -j"$jobs" >/dev/null
  # The tests' prefix, made before they start, and its server kept running
  # while they run; then that server, and only it, is stopped.
  scripts/wine/wine-prefix.sh --start
  local status=0
  # The unit tests' results do not depend on timing, but Wine itself fails
  # to start a program now and then (no output at all, after 10 ms; once in
  # a full run of the 457 on a loaded machine): a unit test that fails is
  # run once more, and its first failure stays in the log. The end-to-end
  # tests (label wine) judge their own tries against the recorder, and a
  # group that fails is run once more as well: once in 108 runs of the
  # period group a program died inside Wine before it played ("Unhandled
  # page fault on execute access" at a data address of the C runtime's
  # thread library, nothing captured). Its first failure stays in the log.
  ctest --preset windows -j"$jobs" -LE wine --repeat until-pass:2 || status=$?
  ctest --preset windows -L wine --repeat until-pass:2 || status=$?
  scripts/wine/wine-prefix.sh --stop
  return "$status"
}

stage "installs: the suite's Debian packages" scripts/install-deps.sh
stage "release: build and tests" build_and_test release
stage "debug: build and tests (ASan, UBSan)" build_and_test debug
stage "valgrind memcheck" scripts/testing/valgrind-e2e.sh build/release/chime
stage "fuzzing" scripts/testing/fuzz.sh
stage "reproducibility: two release builds compared" scripts/package/check-reproducible.sh
skippable_stage "quick start in a fresh Debian root" scripts/testing/fresh-root.sh
stage "arm64: cross build, tests under qemu-user" build_and_test arm64
stage "armhf: cross build, tests under qemu-user" build_and_test armhf
stage "the synthesizer on amd64, arm64, armhf: same samples" \
  scripts/testing/compare-tones.sh build/release build/arm64 build/armhf
stage "windows: cross build, tests under Wine" windows
