#!/usr/bin/env bash
# Turns the static Linux programs in dist/ into packages for managed
# desktops, writes the third-party notices, and checksums all of dist/.
#
#   release/package.sh [OUT]
#
# Reads dist/netcheck-VERSION-linux-x86_64 and -linux-aarch64 (from
# release/build.sh linux) and writes into OUT (default dist/):
#   THIRD-PARTY-NOTICES.txt            the licence and copyright texts of every
#                                      library inside a release program
#   netcheck_VERSION_amd64.deb, _arm64.deb
#   netcheck-VERSION-1.x86_64.rpm, .aarch64.rpm
#   SHA256SUMS                         every file in OUT (only when OUT is dist/)
# Each package holds /usr/bin/netcheck (the static program, unchanged), the
# man page, the licence and the notices. File times and build facts come from
# SOURCE_DATE_EPOCH, by default the last commit's time, so two runs on the
# same commit give the same bytes.
set -euo pipefail
shopt -s inherit_errexit

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
# shellcheck source=release/common.sh
. release/common.sh
dist=$root/dist
out=${1:-$dist}
mkdir -p "$out"
out=$(cd "$out" && pwd)

version=$(project_version)
if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  SOURCE_DATE_EPOCH=$(git log -1 --format=%ct 2>/dev/null) || {
    echo "package: not a git checkout: set SOURCE_DATE_EPOCH to the release's time" >&2
    exit 1
  }
fi
export SOURCE_DATE_EPOCH
# The package's maintainer: whoever made the release commit, unless named.
maintainer=${NETCHECK_PACKAGE_MAINTAINER:-$(git log -1 --format='%an <%ae>' 2>/dev/null || true)}
[ -n "$maintainer" ] || { echo "package: set NETCHECK_PACKAGE_MAINTAINER='Name <address>'" >&2; exit 1; }
release=1
packaging=$root/release/packaging

work=$(mktemp -d "${TMPDIR:-/tmp}/netcheck-package.XXXXXX")
trap 'rm -rf "$work"' EXIT
umask 022

# The licence texts come from the same pinned sources and toolchain as the
# programs: where release/fetch-source.sh unpacked them, and the pinned Zig.
sources=$(cache_path)/sources
zig=$(scripts/install-zig.sh)
notices=$out/THIRD-PARTY-NOTICES.txt
python3 release/notices.py write "$notices" --version "$version" \
  --sources "$sources" --zig "$(dirname "$zig")" --debian-copyright "$work/copyright"
python3 release/notices.py check "$notices"
licence=$(python3 release/notices.py spdx linux)

date_of() { LC_ALL=C date -u -d "@$SOURCE_DATE_EPOCH" "$@"; }
sed -e "s/@VERSION@/$version/g" -e "s/@DATE@/$(date_of +%Y-%m-%d)/g" \
  "$packaging/netcheck.1" | gzip -9n >"$work/netcheck.1.gz"

# stamp DIR: every file and directory under DIR gets the release's time.
stamp() { find "$1" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +; }

# deb PROGRAM ARCH: netcheck_VERSION_ARCH.deb in OUT.
deb() {
  local program=$1 arch=$2 tree=$work/deb-$2
  local doc=$tree/usr/share/doc/netcheck
  install -D -m 755 "$program" "$tree/usr/bin/netcheck"
  install -D -m 644 "$work/netcheck.1.gz" "$tree/usr/share/man/man1/netcheck.1.gz"
  install -D -m 644 "$work/copyright" "$doc/copyright"
  install -D -m 644 "$notices" "$doc/THIRD-PARTY-NOTICES.txt"
  install -D -m 644 "$packaging/lintian-overrides" "$tree/usr/share/lintian/overrides/netcheck"
  printf 'netcheck (%s) unstable; urgency=medium\n\n  * Release %s.\n\n -- %s  %s\n' \
    "$version" "$version" "$maintainer" "$(date_of -R)" | gzip -9n >"$doc/changelog.gz"
  chmod 644 "$doc/changelog.gz"
  mkdir -p "$tree/DEBIAN"
  (cd "$tree" && find usr -type f | LC_ALL=C sort | xargs md5sum) >"$tree/DEBIAN/md5sums"
  sed -e "s/@VERSION@/$version/" -e "s/@ARCH@/$arch/" -e "s|@MAINTAINER@|$maintainer|" \
    -e "s/@SIZE@/$(du -sk --apparent-size "$tree/usr" | cut -f1)/" \
    "$packaging/control" >"$tree/DEBIAN/control"
  chmod 644 "$tree/DEBIAN/md5sums" "$tree/DEBIAN/control"
  stamp "$tree"
  dpkg-deb --root-owner-group -Zxz --build "$tree" "$out/netcheck_${version}_$arch.deb" >/dev/null
}

# rpm PROGRAM ARCH: netcheck-VERSION-1.ARCH.rpm in OUT.
rpm_package() {
  local program=$1 arch=$2 top=$work/rpm-$2
  mkdir -p "$top/SOURCES"
  install -m 755 "$program" "$top/SOURCES/netcheck"
  cp "$work/netcheck.1.gz" LICENSE "$notices" "$top/SOURCES/"
  sed -e "s/@VERSION@/$version/" -e "s/@RELEASE@/$release/" -e "s|@LICENSE@|$licence|" \
    "$packaging/netcheck-rpm.in" >"$top/netcheck-rpm"
  stamp "$top"
  # The program goes in as it is: no stripping, no debug package, no build-id
  # links; build time, host and file times are the release's.
  HOME=$top rpmbuild -bb --quiet --target "$arch-linux" \
    --define "_topdir $top" --define "_rpmdir $top/RPMS" \
    --define "_build_name_fmt %%{NAME}-%%{VERSION}-%%{RELEASE}.%%{ARCH}.rpm" \
    --define "debug_package %{nil}" --define "__os_install_post %{nil}" \
    --define "_build_id_links none" --define "_buildhost netcheck.build" \
    --define "use_source_date_epoch_as_buildtime 1" \
    --define "clamp_mtime_to_source_date_epoch 1" \
    --define "_binary_payload w6.xzdio" \
    "$top/netcheck-rpm" >"$top/rpmbuild.log" 2>&1 || {
    cat "$top/rpmbuild.log" >&2
    exit 1
  }
  cp "$top/RPMS/netcheck-$version-$release.$arch.rpm" "$out/"
}

for arch in x86_64 aarch64; do
  program=$dist/netcheck-$version-linux-$arch
  [ -f "$program" ] || { echo "package: no $program (release/build.sh linux)" >&2; exit 1; }
  case $arch in
    x86_64) deb "$program" amd64 ;;
    aarch64) deb "$program" arm64 ;;
  esac
  rpm_package "$program" "$arch"
done

if [ "$out" = "$dist" ]; then
  (cd "$dist" && find . -maxdepth 1 -type f ! -name 'SHA256SUMS*' -printf '%P\n' | LC_ALL=C sort |
    xargs sha256sum >SHA256SUMS.new && mv SHA256SUMS.new SHA256SUMS)
fi
