#!/usr/bin/env bash
# One release, from an empty directory to checked files: what ./dev release
# runs.
#
#   release/release.sh [--dist DIR] -DNETCHECK_SERVER_BASE_URL=https://... -DNETCHECK_PROBE_DOMAIN=...
#
# Refuses a release without both settings, or naming a host kept for
# examples (release_settings_problem in release/common.sh); the settings may
# come from the environment variables of the same names instead. Then
# empties DIR (default dist/), builds the macOS and the static Linux programs
# into it (release/build.sh) and the collection server's packages for each of
# collector_arches (release/package_collector.sh), puts the users' guide
# beside them as README-zh.txt, makes the programs' packages, the notices and
# SHA256SUMS (release/package.sh) and checks them all
# (release/check_packages.sh, release/check_collector_packages.sh). DIR ends
# up holding this version's files and nothing else.
set -euo pipefail
shopt -s inherit_errexit

root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=release/common.sh
. "$root/release/common.sh"
dist=$(release_dir "$@")
[ "${1:-}" != --dist ] || shift 2
cd "$root"

release_settings_problem "$@" || exit 1
mapfile -t settings < <(release_settings "$@")

# Only files are removed, and only from a directory that holds nothing
# else: a directory given by mistake (a home, the checkout) is left alone.
if [ -e "$dist" ]; then
  others=$(find "$dist" -mindepth 1 -maxdepth 1 ! -type f -printf '%P\n')
  if [ -n "$others" ]; then
    echo "release: $dist holds more than files ($(echo "$others" | tr '\n' ' ')); not emptied" >&2
    exit 1
  fi
  find "$dist" -mindepth 1 -maxdepth 1 -type f -delete
fi
mkdir -p "$dist"

release/build.sh --dist "$dist" macos "${settings[@]}" >/dev/null
release/build.sh --dist "$dist" linux "${settings[@]}" >/dev/null
# The collection server's packages take no settings. They are in DIR before
# release/package.sh sums it.
release/package_collector.sh --dist "$dist" "${collector_arches[@]}" >/dev/null
release/package.sh --dist "$dist"
release/check_packages.sh --dist "$dist"
release/check_collector_packages.sh --dist "$dist" "${collector_arches[@]}"
echo "release $(project_version) in $dist:" >&2
(cd "$dist" && ls -1) >&2
