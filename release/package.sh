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
#                                      which must then hold all of them, the
#                                      collection server's packages from
#                                      release/package_collector.sh among them,
#                                      and nothing else)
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
# shellcheck source=release/lib/packaging.sh
. "$root/release/lib/packaging.sh"
dist=$(release_dir "$@")
[ "${1:-}" != --dist ] || shift 2
out=${1:-$dist}
mkdir -p "$out"
out=$(cd "$out" && pwd)
cd "$root"

package_start package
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
packaging=$root/release/packaging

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

manpage "$packaging/netcheck.1" | gzip -9n >"$work/netcheck.1.gz"
# Chinese text has no spaces where groff could break a line: a break point
# (\:) after every Chinese character, in the text but not in comments or the
# title line.
manpage "$packaging/netcheck.zh_CN.1" |
  perl -CSD -pe 's/([\x{3000}-\x{9fff}\x{ff00}-\x{ffef}])(?!$)/$1\\:/g unless /^\.(TH|\\")/' |
  gzip -9n >"$work/netcheck.zh_CN.1.gz"

# The school users' guide as plain text naming this release's files: beside
# the programs, and in the packages.
guide=$out/README-zh.txt
sed -e '/^<!--.*-->$/d' -e "s/netcheck-VERSION-/netcheck-$version-/g" \
  docs/user-guide.zh.md >"$guide"
package_changelogs netcheck

# deb PROGRAM ARCH: netcheck's .deb for ARCH in OUT.
deb() {
  local program=$1 arch=$2 tree=$work/deb-$2
  local doc=$tree/usr/share/doc/netcheck
  install -D -m 755 "$program" "$tree/usr/bin/netcheck"
  install -D -m 644 "$work/netcheck.1.gz" "$tree/usr/share/man/man1/netcheck.1.gz"
  install -D -m 644 "$work/netcheck.zh_CN.1.gz" "$tree/usr/share/man/zh_CN/man1/netcheck.1.gz"
  install -D -m 644 "$work/copyright/linux-$arch" "$doc/copyright"
  install -D -m 644 "$notices" "$doc/THIRD-PARTY-NOTICES.txt"
  install -D -m 644 "$guide" "$doc/README-zh.txt"
  install -D -m 644 "$work/changelog.gz" "$doc/changelog.gz"
  install -D -m 644 "$packaging/lintian-overrides" "$tree/usr/share/lintian/overrides/netcheck"
  deb_build "$tree" "$packaging/control" netcheck "$arch" "$out"
}

# rpm_package PROGRAM ARCH: netcheck's .rpm for ARCH in OUT.
rpm_package() {
  local program=$1 arch=$2 top=$work/rpm-$2 licence
  licence=$(python3 release/notices.py spdx "linux-$arch")
  mkdir -p "$top/SOURCES"
  install -m 755 "$program" "$top/SOURCES/netcheck"
  cp "$work/netcheck.1.gz" "$work/netcheck.zh_CN.1.gz" LICENSE "$notices" "$guide" \
    "$top/SOURCES/"
  rpm_build "$top" "$packaging/netcheck-rpm.in" netcheck "$arch" "$out" "s|@LICENSE@|$licence|"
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
