#!/usr/bin/env bash
# Turns the static Linux programs of a release directory into packages for
# managed desktops, writes the users' guide and the third-party notices, and
# checksums the release.
#
#   release/package.sh [--dist DIR] [OUT]
#
# Reads DIR/netcheck-VERSION-linux-ARCH for each of x86_64, aarch64 and
# loongarch64 (DIR by default dist/; from release/build.sh linux) and writes
# into OUT (default DIR):
#   README-zh.txt                      the users' guide as plain text, naming
#                                      this release's files
#   THIRD-PARTY-NOTICES.txt            the licence and copyright texts of every
#                                      library inside a release program
#   netcheck_VERSION_amd64.deb, _arm64.deb, _loong64.deb
#   netcheck-VERSION-1.x86_64.rpm, .aarch64.rpm, .loongarch64.rpm
#   SHA256SUMS                         the release's files (release_files in
#                                      release/common.sh; only when OUT is DIR,
#                                      which must then hold all of them and
#                                      nothing else)
# Each package holds /usr/bin/netcheck (the static program, unchanged), the
# English and Chinese man pages, the users' guide, the changelog (from
# CHANGELOG.md), the licence and the notices. The packages' maintainer is
# NETCHECK_PACKAGE_MAINTAINER ('Name <address>'), by default the netcheck
# project. File times and build facts come from SOURCE_DATE_EPOCH, by default
# the last commit's time, so two runs on the same commit give the same bytes.
set -euo pipefail
shopt -s inherit_errexit

root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=release/common.sh
. "$root/release/common.sh"
dist=$(release_dir "$@")
[ "${1:-}" != --dist ] || shift 2
out=${1:-$dist}
mkdir -p "$out"
out=$(cd "$out" && pwd)
cd "$root"

version=$(project_version)
mapfile -t files < <(release_files "$version" | LC_ALL=C sort)
if [ "$out" = "$dist" ]; then
  rm -f "$dist/SHA256SUMS"
  others=$(cd "$dist" && find . -mindepth 1 -maxdepth 1 -printf '%P\n' | LC_ALL=C sort |
    comm -23 - <(printf '%s\n' "${files[@]}"))
  if [ -n "$others" ]; then
    echo "package: $dist holds files of no release $version: $(echo "$others" | tr '\n' ' ')" >&2
    exit 1
  fi
fi
if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  SOURCE_DATE_EPOCH=$(git log -1 --format=%ct 2>/dev/null) || {
    echo "package: not a git checkout: set SOURCE_DATE_EPOCH to the release's time" >&2
    exit 1
  }
fi
export SOURCE_DATE_EPOCH
# The packages' maintainer: whoever publishes the release names themselves;
# otherwise the project, never the author of the last commit.
maintainer=${NETCHECK_PACKAGE_MAINTAINER:-netcheck project <maintainers@netcheck.invalid>}
[[ $maintainer =~ ^[^\<\>|]+\ \<[^\<\>|\ ]+@[^\<\>|\ ]+\>$ ]] || {
  echo "package: NETCHECK_PACKAGE_MAINTAINER must read 'Name <address>', got '$maintainer'" >&2
  exit 1
}
changelog_version=$(python3 release/changelog.py version CHANGELOG.md)
[ "$changelog_version" = "$version" ] || {
  echo "package: CHANGELOG.md's newest version is $changelog_version, the project's $version" >&2
  exit 1
}
release=1
packaging=$root/release/packaging

work=$(mktemp -d "${TMPDIR:-/tmp}/netcheck-package.XXXXXX")
trap 'rm -rf "$work"' EXIT
umask 022

# The licence texts come from the same pinned sources and toolchain as the
# programs: where release/fetch-source.sh unpacked them, and the pinned Zigs.
sources=$(cache_path)/sources
zig=$(scripts/install-zig.sh)
zig_loongarch64=$(scripts/install-zig.sh loongarch64-linux-musl)
notices=$out/THIRD-PARTY-NOTICES.txt
python3 release/notices.py write "$notices" --version "$version" --sources "$sources" \
  --zig "$(dirname "$zig")" --zig-loongarch64 "$(dirname "$zig_loongarch64")" \
  --debian-copyright "$work/copyright"
python3 release/notices.py check "$notices"

date_of() { LC_ALL=C date -u -d "@$SOURCE_DATE_EPOCH" "$@"; }
# manpage PAGE: the man page with this release's version and date.
manpage() {
  sed -e "s/@VERSION@/$version/g" -e "s/@DATE@/$(date_of +%Y-%m-%d)/g" "$packaging/$1"
}
manpage netcheck.1 | gzip -9n >"$work/netcheck.1.gz"
# Chinese text has no spaces where groff could break a line: a break point
# (\:) after every Chinese character, in the text but not in comments or the
# title line.
manpage netcheck.zh_CN.1 |
  perl -CSD -pe 's/([\x{3000}-\x{9fff}\x{ff00}-\x{ffef}])(?!$)/$1\\:/g unless /^\.(TH|\\")/' |
  gzip -9n >"$work/netcheck.zh_CN.1.gz"

# The school users' guide as plain text naming this release's files: beside
# the programs, and in the packages.
guide=$out/README-zh.txt
sed -e '/^<!--.*-->$/d' -e "s/netcheck-VERSION-/netcheck-$version-/g" \
  docs/user-guide.zh.md >"$guide"
python3 release/changelog.py deb CHANGELOG.md --maintainer "$maintainer" | gzip -9n >"$work/changelog.gz"
python3 release/changelog.py rpm CHANGELOG.md --maintainer "$maintainer" >"$work/rpm-changelog"

# stamp DIR: every file and directory under DIR gets the release's time.
stamp() { find "$1" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +; }

# deb PROGRAM ARCH: netcheck_VERSION_DEBARCH.deb in OUT.
deb() {
  local program=$1 arch=$2 tree=$work/deb-$2 deb_arch
  deb_arch=$(deb_arch "$arch")
  local doc=$tree/usr/share/doc/netcheck
  install -D -m 755 "$program" "$tree/usr/bin/netcheck"
  install -D -m 644 "$work/netcheck.1.gz" "$tree/usr/share/man/man1/netcheck.1.gz"
  install -D -m 644 "$work/netcheck.zh_CN.1.gz" "$tree/usr/share/man/zh_CN/man1/netcheck.1.gz"
  install -D -m 644 "$work/copyright/linux-$arch" "$doc/copyright"
  install -D -m 644 "$notices" "$doc/THIRD-PARTY-NOTICES.txt"
  install -D -m 644 "$guide" "$doc/README-zh.txt"
  install -D -m 644 "$work/changelog.gz" "$doc/changelog.gz"
  install -D -m 644 "$packaging/lintian-overrides" "$tree/usr/share/lintian/overrides/netcheck"
  mkdir -p "$tree/DEBIAN"
  (cd "$tree" && find usr -type f | LC_ALL=C sort | xargs md5sum) >"$tree/DEBIAN/md5sums"
  sed -e "s/@VERSION@/$version/" -e "s/@ARCH@/$deb_arch/" -e "s|@MAINTAINER@|$maintainer|" \
    -e "s/@SIZE@/$(du -sk --apparent-size "$tree/usr" | cut -f1)/" \
    "$packaging/control" >"$tree/DEBIAN/control"
  chmod 644 "$tree/DEBIAN/md5sums" "$tree/DEBIAN/control"
  stamp "$tree"
  dpkg-deb --root-owner-group -Zxz --build "$tree" "$out/netcheck_${version}_$deb_arch.deb" >/dev/null
}

# rpm PROGRAM ARCH: netcheck-VERSION-1.ARCH.rpm in OUT.
rpm_package() {
  local program=$1 arch=$2 top=$work/rpm-$2 licence
  licence=$(python3 release/notices.py spdx "linux-$arch")
  mkdir -p "$top/SOURCES"
  install -m 755 "$program" "$top/SOURCES/netcheck"
  cp "$work/netcheck.1.gz" "$work/netcheck.zh_CN.1.gz" LICENSE "$notices" "$guide" \
    "$top/SOURCES/"
  sed -e "s/@VERSION@/$version/" -e "s/@RELEASE@/$release/" -e "s|@LICENSE@|$licence|" \
    -e "s|@PACKAGER@|$maintainer|" -e "/^@CHANGELOG@\$/r $work/rpm-changelog" -e '/^@CHANGELOG@$/d' \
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

for arch in "${linux_arches[@]}"; do
  program=$dist/netcheck-$version-linux-$arch
  [ -f "$program" ] || { echo "package: no $program (release/build.sh linux)" >&2; exit 1; }
  deb "$program" "$arch"
  rpm_package "$program" "$arch"
done

# SHA256SUMS names the release's files, and the directory must hold those
# and no others: a file of another version beside them would be published
# as if it were part of this one.
if [ "$out" = "$dist" ]; then
  mapfile -t missing < <(cd "$dist" && for f in "${files[@]}"; do [ -f "$f" ] || echo "$f"; done)
  if [ ${#missing[@]} -ne 0 ]; then
    echo "package: $dist lacks ${missing[*]}" >&2
    exit 1
  fi
  (cd "$dist" && sha256sum "${files[@]}" >SHA256SUMS.new && mv SHA256SUMS.new SHA256SUMS)
fi
