#!/usr/bin/env bash
# Checks what release/package.sh left in a release directory, as a
# distribution and an operator would: that it holds this version's files and
# no others, the checksums, the notices, that a second build gives the
# same packages, lintian on each .deb, each .rpm's metadata and file list,
# and that every package installs into a scratch root with dpkg or rpm, puts
# the static program there byte for byte, and removes without a trace.
#
#   release/check_packages.sh [--dist DIR]
#
# DIR is dist/ unless given.
# Prints one line per failed check and exits 1 if any failed. Runs as root,
# through sudo when started by another user (dpkg installs as root only).
set -euo pipefail
shopt -s inherit_errexit
[ "$(id -u)" -eq 0 ] || exec sudo "$0" "$@"

root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=release/common.sh
. "$root/release/common.sh"
dist=$(release_dir "$@")
[ "${1:-}" != --dist ] || shift 2
cd "$root"
version=$(project_version)
failed=0
fail() {
  echo "check_packages: $*" >&2
  failed=$((failed + 1))
}

work=$(mktemp -d "${TMPDIR:-/tmp}/netcheck-check-packages.XXXXXX")
trap 'rm -rf "$work"' EXIT

# Checksums: SHA256SUMS lists every other file of the directory, and each
# matches; those are exactly this version's release files.
(cd "$dist" && sha256sum --quiet --strict -c SHA256SUMS) >&2 ||
  fail "$dist/SHA256SUMS: sha256sum -c fails"
listed=$(awk '{ sub(/^\*/, "", $2); print $2 }' "$dist/SHA256SUMS" | LC_ALL=C sort)
present=$(cd "$dist" && find . -mindepth 1 -maxdepth 1 ! -name SHA256SUMS -printf '%P\n' | LC_ALL=C sort)
expected=$(release_files "$version" | LC_ALL=C sort)
[ "$listed" = "$present" ] ||
  fail "$dist/SHA256SUMS lists other files than $dist holds: $(diff <(echo "$listed") <(echo "$present") | grep '^[<>]' | tr '\n' ' ')"
[ "$present" = "$expected" ] ||
  fail "$dist holds other files than release $version's: $(diff <(echo "$expected") <(echo "$present") | grep '^[<>]' | tr '\n' ' ')"

python3 release/notices.py check "$dist/THIRD-PARTY-NOTICES.txt" ||
  fail "$dist/THIRD-PARTY-NOTICES.txt is incomplete"

debs=() rpms=()
for arch in "${linux_arches[@]}"; do
  debs+=("$(deb_file netcheck "$version" "$arch")")
  rpms+=("$(rpm_file netcheck "$version" "$arch")")
done

# The same commit gives the same bytes.
release/package.sh --dist "$dist" "$work/again" >/dev/null
for p in "${debs[@]}" "${rpms[@]}" THIRD-PARTY-NOTICES.txt README-zh.txt; do
  cmp -s "$dist/$p" "$work/again/$p" || fail "$p: a second build gives other bytes"
done

# listing DIR [FIND-TEST...]: every path under DIR (or those passing the
# tests) but the package manager's own database.
listing() {
  local dir=$1
  shift
  (cd "$dir" && find . -path ./var/lib/dpkg -prune -o -path ./var/lib/rpm -prune -o \
    -path ./var/log -prune -o "${@:--true}" -print | LC_ALL=C sort)
}

# installed_ok SCRATCH ARCH PACKAGE: the installed program is the static one,
# with both man pages and the users' guide of this release.
installed_ok() {
  cmp -s "$1/usr/bin/netcheck" "$dist/netcheck-$version-linux-$2" ||
    fail "$3: the installed /usr/bin/netcheck is not $dist/netcheck-$version-linux-$2"
  [ -x "$1/usr/bin/netcheck" ] || fail "$3: /usr/bin/netcheck is not executable"
  local page
  for page in man1 zh_CN/man1; do
    zcat "$1/usr/share/man/$page/netcheck.1.gz" 2>/dev/null | grep -q "^\.TH NETCHECK 1 .*netcheck $version" ||
      fail "$3: no man page $page/netcheck.1 of version $version"
  done
  cmp -s "$1/usr/share/doc/netcheck/README-zh.txt" "$dist/README-zh.txt" ||
    fail "$3: the installed users' guide is not $dist/README-zh.txt"
}

# Debian 12's lintian predates loong64, which its dpkg knows: lintian gets
# each missing architecture's dpkg variables, and loong64's file(1)
# signature, from a data directory of its own, as later releases carry them.
# It then checks the program's architecture in every package alike.
lintian_data=$work/lintian-data
mkdir -p "$lintian_data/data/architectures" "$lintian_data/data/binaries"
mapfile -t deb_arches < <(for arch in "${linux_arches[@]}"; do deb_arch "$arch"; done)
python3 - /usr/share/lintian/data/architectures/host.json \
  "$lintian_data/data/architectures/host.json" "${deb_arches[@]}" <<'EOF'
import json
import subprocess
import sys

base, out, *arches = sys.argv[1:]
with open(base) as f:
    data = json.load(f)
for arch in arches:
    if arch not in data["host_variables"]:
        found = subprocess.run(["dpkg-architecture", "-a", arch], capture_output=True, text=True,
                               check=True).stdout
        data["host_variables"][arch] = dict(line.split("=", 1) for line in found.splitlines()
                                            if line.startswith("DEB_HOST_"))
with open(out, "w") as f:
    json.dump(data, f, indent=3, sort_keys=True)
EOF
if ! grep -q '^loong64 ' /usr/share/lintian/data/binaries/arch-regex; then
  printf '@include-parent\nloong64       ~~^ELF 64-bit LSB .* LoongArch,\n' \
    >"$lintian_data/data/binaries/arch-regex"
fi

for arch in "${linux_arches[@]}"; do
  deb=$(deb_file netcheck "$version" "$arch")
  # Warnings fail too: each one left is either fixed or overridden in the
  # package with its reason.
  # lintian leaves its scratch files in TMPDIR: in $work, they go with it.
  TMPDIR=$work lintian --include-dir "$lintian_data" --fail-on error,warning \
    --tag-display-limit 0 "$dist/$deb" \
    >"$work/lintian.log" 2>&1 ||
    fail "$deb: lintian: $(grep -v 'root privileges' "$work/lintian.log" | tr '\n' ' ')"

  scratch=$work/dpkg-$arch
  mkdir -p "$scratch/var/lib/dpkg/info" "$scratch/var/lib/dpkg/updates"
  touch "$scratch/var/lib/dpkg/status"
  before=$(listing "$scratch")
  # --force-architecture: every architecture's package goes into a scratch
  # root here.
  if dpkg --root="$scratch" --force-architecture --log=/dev/null -i "$dist/$deb" >"$work/dpkg.log" 2>&1; then
    installed_ok "$scratch" "$arch" "$deb"
    [ -f "$scratch/usr/share/doc/netcheck/copyright" ] || fail "$deb: no copyright file"
    zcat "$scratch/usr/share/doc/netcheck/changelog.gz" 2>/dev/null |
      dpkg-parsechangelog -l - -S Version 2>/dev/null | grep -qx "$version" ||
      fail "$deb: its changelog's newest version is not $version"
    dpkg --root="$scratch" --log=/dev/null --purge netcheck >>"$work/dpkg.log" 2>&1 ||
      fail "$deb: dpkg --purge fails: $(cat "$work/dpkg.log")"
    [ "$(listing "$scratch")" = "$before" ] ||
      fail "$deb: left behind: $(diff <(echo "$before") <(listing "$scratch") | grep '^>' | tr '\n' ' ')"
  else
    fail "$deb: dpkg -i fails: $(cat "$work/dpkg.log")"
  fi
done

# rpm_field PACKAGE TAG
rpm_field() { rpm -qp --queryformat "%{$2}" "$dist/$1" 2>/dev/null; }
for arch in "${linux_arches[@]}"; do
  rpm=$(rpm_file netcheck "$version" "$arch")
  licence=$(python3 release/notices.py spdx "linux-$arch")
  for expect in "NAME=netcheck" "VERSION=$version" "RELEASE=1" "ARCH=$arch" "LICENSE=$licence"; do
    found=$(rpm_field "$rpm" "${expect%%=*}")
    [ "$found" = "${expect#*=}" ] || fail "$rpm: ${expect%%=*} is '$found', not '${expect#*=}'"
  done
  files=$(rpm -qlp "$dist/$rpm" 2>/dev/null)
  want=$(printf '%s\n' /usr/bin/netcheck /usr/share/doc/netcheck \
    /usr/share/doc/netcheck/README-zh.txt /usr/share/licenses/netcheck \
    /usr/share/licenses/netcheck/LICENSE \
    /usr/share/licenses/netcheck/THIRD-PARTY-NOTICES.txt /usr/share/man/man1/netcheck.1.gz \
    /usr/share/man/zh_CN/man1/netcheck.1.gz)
  [ "$files" = "$want" ] || fail "$rpm: holds $(echo "$files" | tr '\n' ' ')"
  rpm -qp --changelog "$dist/$rpm" 2>/dev/null | head -n 1 | grep -q " - $version-1\$" ||
    fail "$rpm: its %changelog's newest entry is not $version-1"
  ! rpm -qp --requires "$dist/$rpm" 2>/dev/null | grep -qv '^rpmlib(' ||
    fail "$rpm: requires more than rpm itself: $(rpm -qp --requires "$dist/$rpm" | tr '\n' ' ')"

  scratch=$work/rpm-$arch
  mkdir -p "$scratch"
  rpm_in=(rpm --root "$scratch" --dbpath /var/lib/rpm)
  "${rpm_in[@]}" --initdb
  # An rpm leaves the directories the distribution's filesystem package
  # owns (/usr/bin and the like); of the directories, only its own must go.
  own=('(' ! -type d -o -name '*netcheck*' ')')
  before=$(listing "$scratch" "${own[@]}")
  if "${rpm_in[@]}" -i --ignorearch --nodeps "$dist/$rpm" >"$work/rpm.log" 2>&1; then
    installed_ok "$scratch" "$arch" "$rpm"
    [ -f "$scratch/usr/share/licenses/netcheck/THIRD-PARTY-NOTICES.txt" ] ||
      fail "$rpm: no notices installed"
    "${rpm_in[@]}" -e netcheck >>"$work/rpm.log" 2>&1 || fail "$rpm: rpm -e fails: $(cat "$work/rpm.log")"
    [ "$(listing "$scratch" "${own[@]}")" = "$before" ] ||
      fail "$rpm: left behind: $(diff <(echo "$before") <(listing "$scratch" "${own[@]}") |
        grep '^>' | tr '\n' ' ')"
  else
    fail "$rpm: rpm -i fails: $(cat "$work/rpm.log")"
  fi
done

if [ "$failed" -ne 0 ]; then
  echo "check_packages: $failed checks failed" >&2
  exit 1
fi
echo "packages, checksums and notices: all checks passed" >&2
