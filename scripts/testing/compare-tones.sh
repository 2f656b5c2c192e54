#!/usr/bin/env bash
# Runs the synthesizer's sweep (tests/support/tone_sweep.cc) in a build of
# this machine and in each cross build, those under qemu-user, and fails
# unless every build prints the same checksums: the same samples, byte for
# byte, for every tone of the sweep, and the same bits from the number
# services the synthesizer computes them with. Prints what was compared.
#
# Usage: compare-tones.sh NATIVE_BUILD CROSS_BUILD...
# Each build is split into TONE_SWEEP_PARTS (default 4) runs at once.
set -euo pipefail
[[ $# -ge 2 ]] || { sed -n '/^# Usage:/p' "$0" >&2; exit 2; }
parts=${TONE_SWEEP_PARTS:-4}
work=$(mktemp -d "${TMPDIR:-/tmp}/chime-tones.XXXXXX")
trap 'rm -rf "$work"' EXIT

architecture() { sed -n 's/^CHIME_DEB_ARCHITECTURE:[A-Z]*=//p' "$1/CMakeCache.txt"; }

# The emulator of a build, by the architecture its cache names.
emulator() {
  case $(architecture "$1") in
    "$(dpkg --print-architecture)") ;;
    arm64) echo /usr/bin/qemu-aarch64-static ;;
    armhf) echo /usr/bin/qemu-arm-static ;;
    *) echo "compare-tones: no emulator known for $1" >&2; return 1 ;;
  esac
}

names=()
for build in "$@"; do
  tool=$build/tests/chime_tone_sweep
  [[ -x $tool ]] || { echo "compare-tones: $tool is not built" >&2; exit 1; }
  run=$(emulator "$build")
  name=$(architecture "$build")
  names+=("$name")
  for ((part = 0; part < parts; part++)); do
    # shellcheck disable=SC2086
    $run "$tool" "$part" "$parts" >"$work/$name.$part" &
  done
done
failed=0
wait || failed=1
[[ $failed -eq 0 ]] || { echo "compare-tones: a sweep failed to run" >&2; exit 1; }

native=${names[0]}
tones=0 values=0 bytes=0
for ((part = 0; part < parts; part++)); do
  read -r t b v < <(tail -1 "$work/$native.$part" |
                    sed 's/^\([0-9]*\) tones (\([0-9]*\) bytes.*), \([0-9]*\) values.*/\1 \2 \3/')
  tones=$((tones + t)) bytes=$((bytes + b)) values=$((values + v))
done
status=0
for name in "${names[@]:1}"; do
  differing=0
  for ((part = 0; part < parts; part++)); do
    differing=$((differing + $(diff "$work/$native.$part" "$work/$name.$part" | grep -c '^<' || true)))
  done
  if [[ $differing -eq 0 ]]; then
    echo "$name: the same as $native in all $tones tones ($bytes bytes of samples) and $values values of the sine, power and arc cosine"
  else
    echo "$name: $differing lines of checksums differ from $native's:" >&2
    for ((part = 0; part < parts; part++)); do
      diff "$work/$native.$part" "$work/$name.$part" | head -20 >&2 || true
    done
    status=1
  fi
done
exit "$status"
