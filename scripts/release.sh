#!/usr/bin/env bash
# Builds the release into dist/: the Debian packages for amd64, arm64 and
# armhf (the release, arm64 and armhf presets), the Windows zip (windows
# preset, mingw-w64) and SHA256SUMS, then runs lintian on the packages and
# the zip's layout check. Run it on a clean clone: it
# builds what is checked out, and the times in the archives are the date of
# the commit (SOURCE_DATE_EPOCH), so two clones of one commit give the same
# bytes (scripts/package/check-reproducible.sh compares them).
set -euo pipefail
cd "$(dirname "$0")/.."
[[ "${1:-}" == "--no-install" ]] || scripts/install-deps.sh --to-release
jobs=${JOBS:-$(nproc)}

SOURCE_DATE_EPOCH=$(git log -1 --format=%ct)
export SOURCE_DATE_EPOCH
export TZ=UTC LC_ALL=C
version=$(sed -n 's/^project(chime VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)

rm -rf dist build/dist
mkdir -p dist
for preset in release arm64 armhf; do
  echo "== Debian package ($preset)"
  cmake --preset "$preset" -B build/dist/"$preset" -DCHIME_BUILD_TESTS=OFF >/dev/null
  cmake --build build/dist/"$preset" -j"$jobs" --target deb >/dev/null
  cp build/dist/"$preset"/dist/chime_"$version"-1_*.deb dist/
done

echo "== Windows zip"
cmake --preset windows -B build/dist/windows -DCHIME_BUILD_TESTS=OFF >/dev/null
cmake --build build/dist/windows -j"$jobs" --target zip >/dev/null
cp build/dist/windows/dist/chime-"$version"-win64.zip dist/

(cd dist && sha256sum -- *.deb *.zip >SHA256SUMS)

echo "== checks"
scripts/package/lintian-deb.sh dist
(cd build/dist/windows &&
 cmake -DZIP="$OLDPWD/dist/chime-$version-win64.zip" -DVERSION="$version" \
       -DSOURCE_DIR="$OLDPWD" -P "$OLDPWD/cmake/check_zip.cmake")
echo "zip layout: chime-$version-win64/ holds LICENSE, README.md, chime.exe"
(cd dist && sha256sum --quiet -c SHA256SUMS)
echo "== dist/ ($(git rev-parse --short HEAD)$(git diff --quiet HEAD || echo ', with uncommitted changes'))"
cat dist/SHA256SUMS
