#!/usr/bin/env bash
# Builds the release of the checked-out commit twice, each from a clone of
# its own at a different path, at a different time and with a different
# umask, time zone, locale and file times, and fails unless the two dist/
# folders are the same bytes. The clones come from the repository, so only
# committed work is compared: uncommitted changes are in neither build.
set -euo pipefail
cd "$(dirname "$0")/../.."
repo=$PWD
commit=$(git rev-parse HEAD)
git diff --quiet HEAD ||
  echo "note: uncommitted changes are not built; comparing commit ${commit:0:12}"
scripts/install-deps.sh --to-release

work=$(mktemp -d "${TMPDIR:-/tmp}/chime-repro.XXXXXX")
trap 'rm -rf "$work"' EXIT
start=$SECONDS
# build DIR [FILE_DATE]: the commit, fetched into a new repository at DIR
# (with its files dated FILE_DATE if given), and its release built there.
build() {
  git init -q "$1"
  git -C "$1" fetch -q --depth 1 "file://$repo" "$commit"
  git -C "$1" checkout -q --detach FETCH_HEAD
  [[ -z "${2:-}" ]] ||
    find "$1" -path "$1/.git" -prune -o -exec touch -h -d "$2" {} +
  "$1/scripts/release.sh" --no-install >"$1.log" 2>&1 ||
    { cat "$1.log"; echo "the release build in $1 failed" >&2; exit 1; }
}
(umask 022; export TZ=UTC LC_ALL=C; build "$work/a/chime")
(umask 077; export TZ=Pacific/Kiritimati LC_ALL=C.UTF-8
 build "$work/second/build-here/chime" "2001-02-03 04:05")

a=$work/a/chime/dist b=$work/second/build-here/chime/dist
if ! diff -r "$a" "$b" >/dev/null; then
  echo "dist/ differs between the two builds of ${commit:0:12}:" >&2
  (cd "$a" && sha256sum -- *) >&2
  (cd "$b" && sha256sum -- *) >&2
  exit 1
fi
echo "reproducible: ${commit:0:12} gives the same dist/ from two clones ($((SECONDS - start)) s):"
cat "$a/SHA256SUMS"
