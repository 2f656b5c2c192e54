#!/usr/bin/env bash
# Runs lintian on chime's .deb in DIR, as CI does (as root, hence
# --allow-root), and fails on any error or warning. Usage: lintian-deb.sh DIR
set -euo pipefail
[[ $# -eq 1 ]] || { echo "usage: $0 DIR" >&2; exit 2; }
debs=("$1"/chime_*.deb)
[[ -f "${debs[0]}" ]] || { echo "no chime_*.deb in $1" >&2; exit 1; }
status=0
report=$(lintian --allow-root --fail-on error,warning "${debs[@]}" 2>&1) || status=$?
[[ -n "$report" ]] && printf '%s\n' "$report"
if [[ $status -ne 0 ]] || grep -q '^[EW]: ' <<<"$report"; then
  echo "lintian: errors or warnings in ${debs[*]}" >&2
  exit 1
fi
echo "lintian: no errors or warnings in ${debs[*]##*/}"
