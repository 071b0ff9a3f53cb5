# shellcheck shell=bash
# What the scripts that make .deb and .rpm packages share (release/package.sh,
# release/package_collector.sh); sourced after release/common.sh, never run.
#
# A packaging script calls package_start once, then builds each package's
# tree and hands it to deb_build or rpm_build. Every file and build fact of
# a package takes its time from SOURCE_DATE_EPOCH, so that two runs on the
# same commit give the same bytes.

# package_start SCRIPT: checks and sets what every package of this release
# takes, naming SCRIPT in its messages:
#   version     the project's (project_version), which must be CHANGELOG.md's
#               newest
#   maintainer  NETCHECK_PACKAGE_MAINTAINER ('Name <address>'), by default
#               the netcheck project, never the author of the last commit
#   work        a scratch directory, removed when the script exits
# and exports SOURCE_DATE_EPOCH, by default the last commit's time. Files
# are made with umask 022 from here on.
# shellcheck disable=SC2034 # the variables are the caller's
package_start() {
  local script=$1 changelog_version
  version=$(project_version)
  if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
    SOURCE_DATE_EPOCH=$(git log -1 --format=%ct 2>/dev/null) || {
      echo "$script: not a git checkout: set SOURCE_DATE_EPOCH to the release's time" >&2
      exit 1
    }
  fi
  export SOURCE_DATE_EPOCH
  maintainer=${NETCHECK_PACKAGE_MAINTAINER:-netcheck project <maintainers@netcheck.invalid>}
  [[ $maintainer =~ ^[^\<\>|]+\ \<[^\<\>|\ ]+@[^\<\>|\ ]+\>$ ]] || {
    echo "$script: NETCHECK_PACKAGE_MAINTAINER must read 'Name <address>', got '$maintainer'" >&2
    exit 1
  }
  changelog_version=$(python3 release/changelog.py version CHANGELOG.md)
  [ "$changelog_version" = "$version" ] || {
    echo "$script: CHANGELOG.md's newest version is $changelog_version, the project's $version" >&2
    exit 1
  }
  work=$(mktemp -d "${TMPDIR:-/tmp}/netcheck-$script.XXXXXX")
  trap 'rm -rf "$work"' EXIT
  umask 022
}

# date_of [FORMAT...]: the release's time, as date(1) formats it, in UTC.
date_of() { LC_ALL=C date -u -d "@$SOURCE_DATE_EPOCH" "$@"; }

# stamp DIR: every file and directory under DIR gets the release's time.
stamp() { find "$1" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +; }

# manpage FILE: the man page FILE with this release's version and date.
manpage() {
  sed -e "s/@VERSION@/$version/g" -e "s/@DATE@/$(date_of +%Y-%m-%d)/g" "$1"
}

# package_changelogs NAME: the package NAME's changelogs from CHANGELOG.md:
# the .deb's in $work/changelog.gz, the RPM's %changelog in
# $work/rpm-changelog.
package_changelogs() {
  python3 release/changelog.py deb CHANGELOG.md --maintainer "$maintainer" |
    sed "1s/^netcheck /$1 /" | gzip -9n >"$work/changelog.gz"
  python3 release/changelog.py rpm CHANGELOG.md --maintainer "$maintainer" >"$work/rpm-changelog"
}

# deb_build TREE CONTROL PACKAGE ARCH DIR [SED-EXPRESSION...]: PACKAGE's
# .deb for ARCH (deb_file) in DIR, made of TREE, which holds the installed
# files and DEBIAN/ with the maintainer scripts and conffiles, if any.
# DEBIAN/md5sums gets every file but DEBIAN's and the conffiles, as
# dh_md5sums makes it; DEBIAN/control is CONTROL with the version, Debian's
# name of ARCH, the maintainer and the installed size in KiB put in, and
# the SED-EXPRESSIONs applied.
deb_build() {
  local tree=$1 control=$2 package=$3 arch=$4 dir=$5 deb_arch deb conffiles=()
  shift 5
  deb_arch=$(deb_arch "$arch")
  deb=$(deb_file "$package" "$version" "$arch")
  mkdir -p "$tree/DEBIAN"
  [ ! -f "$tree/DEBIAN/conffiles" ] || mapfile -t conffiles <"$tree/DEBIAN/conffiles"
  (cd "$tree" && find . -path ./DEBIAN -prune -o -type f -printf '%P\n' | LC_ALL=C sort |
    grep -vxF -f <(printf '%s\n' "${conffiles[@]#/}") | xargs -d '\n' md5sum) >"$tree/DEBIAN/md5sums"
  local size
  size=$(cd "$tree" && find . -mindepth 1 -maxdepth 1 ! -name DEBIAN -print0 |
    xargs -0 du -sk --apparent-size | awk '{ s += $1 } END { print s }')
  local expressions=() expression
  for expression in "$@"; do
    expressions+=(-e "$expression")
  done
  sed -e "s/@VERSION@/$version/" -e "s/@ARCH@/$deb_arch/" -e "s|@MAINTAINER@|$maintainer|" \
    -e "s/@SIZE@/$size/" "${expressions[@]}" "$control" >"$tree/DEBIAN/control"
  chmod 644 "$tree/DEBIAN/md5sums" "$tree/DEBIAN/control"
  [ ! -f "$tree/DEBIAN/conffiles" ] || chmod 644 "$tree/DEBIAN/conffiles"
  stamp "$tree"
  dpkg-deb --root-owner-group -Zxz --build "$tree" "$dir/$deb" >/dev/null
}

# rpm_build TOP RECIPE PACKAGE ARCH DIR [SED-EXPRESSION...]: PACKAGE's .rpm
# for ARCH (rpm_file) in DIR, built in TOP from RECIPE, a template of
# rpmbuild's input, and what TOP/SOURCES/ holds. The recipe gets the version,
# the release, the packager and the %changelog put in, and the
# SED-EXPRESSIONs applied. What the recipe installs goes in as it is: no stripping, no debug package, no build-id
# links; build time, host and file times are the release's.
# shellcheck disable=SC2154 # rpm_release: release/common.sh
rpm_build() {
  local top=$1 recipe=$2 package=$3 arch=$4 dir=$5
  shift 5
  local expressions=() expression
  for expression in "$@"; do
    expressions+=(-e "$expression")
  done
  sed -e "s/@VERSION@/$version/" -e "s/@RELEASE@/$rpm_release/" -e "s|@PACKAGER@|$maintainer|" \
    "${expressions[@]}" -e "/^@CHANGELOG@\$/r $work/rpm-changelog" -e '/^@CHANGELOG@$/d' \
    "$recipe" >"$top/$package-rpm"
  stamp "$top"
  HOME=$top rpmbuild -bb --quiet --target "$arch-linux" \
    --define "_topdir $top" --define "_rpmdir $top/RPMS" \
    --define "_build_name_fmt %%{NAME}-%%{VERSION}-%%{RELEASE}.%%{ARCH}.rpm" \
    --define "debug_package %{nil}" --define "__os_install_post %{nil}" \
    --define "_build_id_links none" --define "_buildhost netcheck.build" \
    --define "use_source_date_epoch_as_buildtime 1" \
    --define "clamp_mtime_to_source_date_epoch 1" \
    --define "_binary_payload w6.xzdio" \
    "$top/$package-rpm" >"$top/rpmbuild.log" 2>&1 || {
    cat "$top/rpmbuild.log" >&2
    exit 1
  }
  cp "$top/RPMS/$(rpm_file "$package" "$version" "$arch")" "$dir/"
}
