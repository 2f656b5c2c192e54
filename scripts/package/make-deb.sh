#!/usr/bin/env bash
# Writes OUT_DIR/chime_VERSION-1_ARCH.deb from a configured and built Linux
# build directory. Usage: make-deb.sh BUILD_DIR OUT_DIR VERSION MAINTAINER
#
# The package is put together here with dpkg-deb rather than by CPack, so
# that every byte is chosen: members sorted, owned by root, one mode per
# kind of entry whatever the umask, every time SOURCE_DATE_EPOCH (the
# commit's date unless set), xz on one thread, and the changelog and
# copyright file that CPack does not write.
set -euo pipefail
[[ $# -eq 4 ]] || { echo "usage: $0 BUILD_DIR OUT_DIR VERSION MAINTAINER" >&2; exit 2; }
build_dir=$(cd "$1" && pwd)
out_dir=$2
version=$3-1
maintainer=$4
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
packaging=$source_dir/packaging
# The build's own architecture and strip, from its cache: a cross build's
# program is for another machine than this one.
cache_value() { sed -n "s/^$1:[A-Z]*=//p" "$build_dir/CMakeCache.txt"; }
arch=$(cache_value CHIME_DEB_ARCHITECTURE)
strip_program=$(cache_value CMAKE_STRIP)
[[ -n "$arch" && -n "$strip_program" ]] ||
  { echo "$build_dir names no package architecture or strip program" >&2; exit 1; }

if [[ -z "${SOURCE_DATE_EPOCH:-}" ]]; then
  SOURCE_DATE_EPOCH=$(git -C "$source_dir" log -1 --format=%ct 2>/dev/null ||
                      date -d "$(dpkg-parsechangelog -l "$packaging/changelog" -S Date)" +%s)
fi
export SOURCE_DATE_EPOCH
export LC_ALL=C

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
stage=$work/stage
cmake --install "$build_dir" --prefix "$stage/usr" --strip >/dev/null
# As dh_strip does: the compiler's version notes are of no use at run time.
"$strip_program" --remove-section=.comment --remove-section=.note "$stage/usr/bin/chime"

doc=$stage/usr/share/doc/chime
mkdir -p "$doc"
cp "$packaging/copyright" "$doc/copyright"
gzip -9 -n -c "$packaging/changelog" >"$doc/changelog.Debian.gz"
mkdir -p "$stage/usr/share/lintian/overrides"
cp "$packaging/lintian-overrides" "$stage/usr/share/lintian/overrides/chime"

# dpkg-shlibdeps wants a source package around the binary it reads.
mkdir -p "$work/src/debian"
printf 'Source: chime\n\nPackage: chime\nArchitecture: any\n' >"$work/src/debian/control"
# For another architecture it reads that architecture's libraries, which
# multiarch installs beside this machine's, and their symbols files.
depends=$(cd "$work/src" &&
          DEB_HOST_ARCH=$arch dpkg-shlibdeps -O "$stage/usr/bin/chime" 2>"$work/shlibdeps.log" |
          sed -n 's/^shlibs:Depends=//p') || true
if [[ -z "$depends" ]]; then
  echo "dpkg-shlibdeps found no dependencies:" >&2
  cat "$work/shlibdeps.log" >&2
  exit 1
fi

find "$stage" -type d -exec chmod 0755 {} +
find "$stage" -type f -exec chmod 0644 {} +
chmod 0755 "$stage/usr/bin/chime"

# Installed-Size as dpkg-gencontrol counts it: KiB per file, rounded up,
# and one per directory, so that it does not depend on the file system.
installed_size=$(find "$stage/usr" -printf '%y %s\n' |
                 awk '$1 == "f" { n += int(($2 + 1023) / 1024) } $1 != "f" { n += 1 } END { print n }')

mkdir -m 0755 "$stage/DEBIAN"
(cd "$stage" && find usr -type f | sort | xargs md5sum) >"$stage/DEBIAN/md5sums"
sed -e "s|@VERSION@|$version|" \
    -e "s|@ARCH@|$arch|" \
    -e "s|@MAINTAINER@|$maintainer|" \
    -e "s|@INSTALLED_SIZE@|$installed_size|" \
    -e "s|@DEPENDS@|$depends|" \
    "$packaging/control.in" >"$stage/DEBIAN/control"
chmod 0644 "$stage/DEBIAN/md5sums" "$stage/DEBIAN/control"
find "$stage" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +

mkdir -p "$out_dir"
deb=$out_dir/chime_${version}_$arch.deb
dpkg-deb --root-owner-group -Zxz --threads-max=1 --build "$stage" "$deb" >/dev/null
echo "$deb"
