#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a fixed budget
# (FUZZ_SECONDS, default 60) from its seed corpus. Fails on any crash.
set -euo pipefail
cd "$(dirname "$0")/../.."
seconds=${FUZZ_SECONDS:-60}
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j"$(nproc)" >/dev/null
mkdir -p build/fuzz/artifacts
for target in wav_chunks command_line tone_text synthesize_tone; do
  work=build/fuzz/corpus-$target
  mkdir -p "$work"
  log=build/fuzz/$target.log
  echo "== fuzz $target for ${seconds}s"
  if ! build/fuzz/fuzz/fuzz_$target -max_total_time="$seconds" -timeout=10 \
      -rss_limit_mb=4096 -print_final_stats=1 \
      -artifact_prefix=build/fuzz/artifacts/"$target"- \
      "$work" "fuzz/corpus/$target" >"$log" 2>&1; then
    tail -n 60 "$log"
    echo "fuzz $target: FAILED"
    exit 1
  fi
  grep -E '^stat::number_of_executed_units|^stat::peak_rss_mb' "$log" || true
  grep -E 'cov: [0-9]+' "$log" | tail -n 1 || true
done
