#!/usr/bin/env bash
# Builds netcheck-collector, the collection server, against Debian 12's own
# compiler and shared libraries, and packages it.
#
#   release/package_collector.sh [--dist DIR] [ARCH...]
#
# ARCH: x86_64 (the default on x86_64, or this machine's architecture) or
# aarch64, cross-built with Debian's cross compiler against Debian's arm64
# libraries (scripts/install-deps.sh collector-aarch64). For each it writes
# into DIR (default dist/):
#   netcheck-collector_VERSION_DEBARCH.deb
#   netcheck-collector-VERSION-1.ARCH.rpm
# Each is a plain CMake Release build with Debian's hardening flags
# (dpkg-buildflags), in build/collector-ARCH/, stripped. The packages hold
# /usr/bin/netcheck-collector, the systemd unit, the settings file
# (/etc/netcheck-collector/collector.conf, a configuration file the
# operator's edits survive), the nginx site, the man page
# netcheck-collector(8), the changelog (from CHANGELOG.md), the copyright
# file with the licences of the header-only libraries compiled in, and
# maintainer scripts that create the system user netcheck-collector. The
# .deb's Depends come from dpkg-shlibdeps. Neither package enables or
# starts the service on installation: the operator does, once the settings
# are right (docs/operators.md); an upgrade restarts it when it runs.
# Maintainer and times as in release/package.sh (release/lib/packaging.sh).
set -euo pipefail
shopt -s inherit_errexit

root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=release/common.sh
. "$root/release/common.sh"
# shellcheck source=release/lib/packaging.sh
. "$root/release/lib/packaging.sh"
dist=$(release_dir "$@")
[ "${1:-}" != --dist ] || shift 2
[ $# -gt 0 ] || set -- "$(uname -m)"
cd "$root"

package_start package_collector
packaging=$root/release/packaging/collector
name=netcheck-collector

manpage release/packaging/netcheck-collector.8 | gzip -9n >"$work/$name.8.gz"
package_changelogs "$name"
python3 release/notices.py collector-copyright "$work/copyright"

# build ARCH: builds the program for ARCH in build/collector-ARCH and prints
# the stripped program's path.
build() {
  local arch=$1 dir=$root/build/collector-$1 host_arch triplet cross=() strip=strip
  host_arch=$(deb_arch "$arch")
  triplet=$(dpkg-architecture -a "$host_arch" -q DEB_HOST_GNU_TYPE 2>/dev/null)
  if [ "$arch" != "$(uname -m)" ]; then
    if ! command -v "$triplet-g++" >/dev/null || [ ! -e "/usr/lib/$triplet/libpq.so.5" ] ||
      [ ! -e "/usr/lib/$triplet/pkgconfig/tomlplusplus.pc" ]; then
      echo "package_collector: no $triplet-g++ or no $host_arch libraries" \
        "(scripts/install-deps.sh collector-$arch)" >&2
      exit 1
    fi
    # libpq-dev is not multiarch: the machine's own headers (the same
    # for every 64-bit Linux) with the target's libpq5.
    cross=(-DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchains/debian-cross.cmake"
           -DNETCHECK_DEBIAN_TRIPLET="$triplet" -DPostgreSQL_LIBRARY="/usr/lib/$triplet/libpq.so.5")
    strip=$triplet-strip
  fi
  # Debian's hardening flags, as a Debian package's build gets them; no
  # debug info, as the program is stripped.
  local cppflags cxxflags ldflags
  cppflags=$(DEB_BUILD_MAINT_OPTIONS=hardening=+all DEB_HOST_ARCH=$host_arch dpkg-buildflags --get CPPFLAGS)
  cxxflags=$(DEB_BUILD_MAINT_OPTIONS=hardening=+all DEB_HOST_ARCH=$host_arch dpkg-buildflags --get CXXFLAGS |
    sed -e 's/\(^\| \)-g\( \|$\)/ /g' -e 's/\(^\| \)-O2\( \|$\)/ /g')
  ldflags=$(DEB_BUILD_MAINT_OPTIONS=hardening=+all DEB_HOST_ARCH=$host_arch dpkg-buildflags --get LDFLAGS)
  {
    cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DNETCHECK_BUILD_TESTS=OFF \
      -DNETCHECK_BUILD_COLLECTOR=ON "${cross[@]}" \
      -DCMAKE_CXX_FLAGS="$cppflags $cxxflags" -DCMAKE_EXE_LINKER_FLAGS="$ldflags" &&
      cmake --build "$dir" -j "$(build_jobs)" --target netcheck-collector
  } >"$dir.log" 2>&1 || {
    tail -n 40 "$dir.log" >&2
    echo "package_collector: building for $arch failed; see $dir.log" >&2
    exit 1
  }
  mkdir -p "$work/bin-$arch"
  # As dh_strip does.
  "$strip" --remove-section=.comment --remove-section=.note --strip-unneeded \
    -o "$work/bin-$arch/$name" "$dir/collector/$name"
  echo "$work/bin-$arch/$name"
}

# files TREE PROGRAM: the files both packages share, under TREE.
files() {
  local tree=$1 program=$2
  install -D -m 755 "$program" "$tree/usr/bin/$name"
  install -D -m 644 "$work/$name.8.gz" "$tree/usr/share/man/man8/$name.8.gz"
  install -D -m 644 deploy/collector.conf "$tree/etc/$name/collector.conf"
}

# deb PROGRAM ARCH: netcheck-collector's .deb for ARCH in DIR.
deb() {
  local program=$1 arch=$2 tree=$work/deb-$2 deb_arch
  deb_arch=$(deb_arch "$arch")
  local doc=$tree/usr/share/doc/$name
  files "$tree" "$program"
  install -D -m 644 deploy/systemd/$name.service "$tree/lib/systemd/system/$name.service"
  install -D -m 644 deploy/nginx/$name.conf "$tree/etc/nginx/sites-available/$name"
  install -D -m 644 "$work/copyright" "$doc/copyright"
  install -D -m 644 "$work/changelog.gz" "$doc/changelog.gz"
  mkdir -p "$tree/DEBIAN"
  install -m 755 "$packaging"/{postinst,prerm,postrm} "$tree/DEBIAN/"
  printf '%s\n' "/etc/$name/collector.conf" "/etc/nginx/sites-available/$name" >"$tree/DEBIAN/conffiles"
  # The shared libraries the program links, as the architecture's packages
  # name them. dpkg-shlibdeps wants a debian/control beside it.
  mkdir -p "$work/shlibs-$arch/debian"
  printf 'Source: %s\n\nPackage: %s\nArchitecture: any\n' "$name" "$name" \
    >"$work/shlibs-$arch/debian/control"
  local depends
  depends=$(cd "$work/shlibs-$arch" &&
    DEB_HOST_ARCH=$deb_arch dpkg-shlibdeps -O -e"$tree/usr/bin/$name" 2>"$work/shlibdeps.log" |
    sed -n 's/^shlibs:Depends=//p') || {
    cat "$work/shlibdeps.log" >&2
    exit 1
  }
  [ -n "$depends" ] || { echo "package_collector: dpkg-shlibdeps found no libraries" >&2; exit 1; }
  deb_build "$tree" "$packaging/control" "$name" "$arch" "$dist" "s/@DEPENDS@/$depends/"
}

# rpm_package PROGRAM ARCH: netcheck-collector's .rpm for ARCH in DIR. The
# program is stripped already; its libraries are found by rpmbuild's own
# dependency generator.
rpm_package() {
  local program=$1 arch=$2 top=$work/rpm-$2
  mkdir -p "$top/SOURCES"
  install -m 755 "$program" "$top/SOURCES/$name"
  cp "$work/$name.8.gz" deploy/collector.conf "deploy/systemd/$name.service" LICENSE "$top/SOURCES/"
  cp "deploy/nginx/$name.conf" "$top/SOURCES/nginx-site.conf"
  cp "$work/copyright" "$top/SOURCES/COPYRIGHT"
  rpm_build "$top" "$packaging/$name-rpm.in" "$name" "$arch" "$dist"
}

for arch in "$@"; do
  deb_arch "$arch" >/dev/null
  program=$(build "$arch")
  deb "$program" "$arch"
  rpm_package "$program" "$arch"
  echo "$dist/$(deb_file "$name" "$version" "$arch")"
  echo "$dist/$(rpm_file "$name" "$version" "$arch")"
done
