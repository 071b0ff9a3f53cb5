#!/usr/bin/env bash
# A release cannot be mistaken: ./dev release refuses settings that name no
# real server, and a release made over a directory that held an older
# version's files leaves only its own, each listed once in SHA256SUMS.
#
#   release/test_release.sh DIR
#
# Makes a whole release (release/release.sh, built for the test bed's
# example hosts) in DIR, which is first seeded with the files of an older
# release and stray ones. The refusals come first and build nothing.
set -euo pipefail
shopt -s inherit_errexit

root=$(cd "$(dirname "$0")/.." && pwd)
[ -n "${1:-}" ] || { echo "usage: release/test_release.sh DIR" >&2; exit 2; }
mkdir -p "$1"
dir=$(cd "$1" && pwd)
cd "$root"
# shellcheck source=release/common.sh
. release/common.sh
version=$(project_version)

scratch=$(mktemp -d "${TMPDIR:-/tmp}/netcheck-test-release.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# The build's own defaults, the hosts the test bed serves.
default_of() { sed -n "s/^set($1 \"\\([^\"]*\\)\".*/\\1/p" CMakeLists.txt; }
url=$(default_of NETCHECK_SERVER_BASE_URL)
domain=$(default_of NETCHECK_PROBE_DOMAIN)
if [ -z "$url" ] || [ -z "$domain" ]; then
  echo "no defaults found in CMakeLists.txt" >&2
  exit 1
fi

# -- refusals: each names what is wrong and touches nothing ---------------------

# refused WHAT MUST-MENTION COMMAND...: COMMAND fails, says MUST-MENTION and
# leaves the directory it was given as it was.
refused() {
  local what=$1 mention=$2
  shift 2
  local out status=0
  out=$(env -u NETCHECK_SERVER_BASE_URL -u NETCHECK_PROBE_DOMAIN -u NETCHECK_ALLOW_EXAMPLE_SETTINGS \
    "$@" 2>&1 >/dev/null) || status=$?
  [ "$status" -ne 0 ] || fail "$what: not refused"
  grep -qF -- "$mention" <<<"$out" || fail "$what: the refusal does not say '$mention': $out"
  [ "$(cat "$scratch/keep/older.txt" 2>/dev/null)" = kept ] || fail "$what: emptied the directory"
}
mkdir -p "$scratch/keep"
echo kept >"$scratch/keep/older.txt"
keep=(--dist "$scratch/keep")

refused "no settings" "NETCHECK_SERVER_BASE_URL is not set; NETCHECK_PROBE_DOMAIN is not set" \
  release/release.sh "${keep[@]}"
refused "the build's defaults" "NETCHECK_SERVER_BASE_URL is an example ($url); NETCHECK_PROBE_DOMAIN is an example ($domain)" \
  release/release.sh "${keep[@]}" -DNETCHECK_SERVER_BASE_URL="$url" -DNETCHECK_PROBE_DOMAIN="$domain"
refused "the server alone" "NETCHECK_PROBE_DOMAIN is not set" \
  release/release.sh "${keep[@]}" -DNETCHECK_SERVER_BASE_URL=https://collector.edu.cn/
refused "an example in another form" "NETCHECK_SERVER_BASE_URL is an example" \
  release/release.sh "${keep[@]}" -DNETCHECK_SERVER_BASE_URL:STRING=https://Collector.School.Example.:8443/ \
  -DNETCHECK_PROBE_DOMAIN=probe.edu.cn
refused "an example from the environment" "NETCHECK_PROBE_DOMAIN is an example (probe.test)" \
  env NETCHECK_PROBE_DOMAIN=probe.test release/release.sh "${keep[@]}" \
  -DNETCHECK_SERVER_BASE_URL=https://collector.edu.cn/
# ./dev release refuses before it installs or builds anything.
refused "./dev release with no settings" "NETCHECK_SERVER_BASE_URL is not set" ./dev release
# A directory holding more than files is not a release directory: nothing
# in it is removed.
mkdir -p "$scratch/keep/sub"
refused "a directory with a subdirectory" "holds more than files" \
  env NETCHECK_ALLOW_EXAMPLE_SETTINGS=1 release/release.sh "${keep[@]}" \
  -DNETCHECK_SERVER_BASE_URL="$url" -DNETCHECK_PROBE_DOMAIN="$domain"

# -- a release over an older one ------------------------------------------------

old=0.9.0
older=("netcheck-$old-macos" "netcheck-$old-macos.sha256" "netcheck_${old}_amd64.deb"
       "netcheck-$old-1.x86_64.rpm" "netcheck-$old-linux-x86_64" stray.txt)
for f in "${older[@]}"; do echo "older release: $f" >"$dir/$f"; done
echo "older guide" >"$dir/README-zh.txt"
(cd "$dir" && sha256sum "${older[@]}" README-zh.txt >SHA256SUMS)

NETCHECK_ALLOW_EXAMPLE_SETTINGS=1 release/release.sh --dist "$dir" \
  -DNETCHECK_SERVER_BASE_URL="$url" -DNETCHECK_PROBE_DOMAIN="$domain"

present=$(cd "$dir" && find . -mindepth 1 -maxdepth 1 -printf '%P\n' | LC_ALL=C sort)
expected=$( (release_files "$version"; echo SHA256SUMS) | LC_ALL=C sort)
[ "$present" = "$expected" ] ||
  fail "the release directory: $(diff <(echo "$expected") <(echo "$present") | grep '^[<>]' | tr '\n' ' ')"
listed=$(awk '{ sub(/^\*/, "", $2); print $2 }' "$dir/SHA256SUMS" | LC_ALL=C sort)
[ "$listed" = "$(release_files "$version" | LC_ALL=C sort)" ] ||
  fail "SHA256SUMS lists: $(echo "$listed" | tr '\n' ' ')"
(cd "$dir" && sha256sum --quiet --strict -c SHA256SUMS) || fail "sha256sum -c SHA256SUMS fails"
grep -q "netcheck-$version-macos" "$dir/README-zh.txt" || fail "README-zh.txt is not this release's guide"

# A file of another release put back beside the finished one: the packaging
# refuses to sum the directory, and leaves no SHA256SUMS behind.
mkdir -p "$scratch/mixed"
cp -p "$dir"/* "$scratch/mixed/"
echo "older release" >"$scratch/mixed/netcheck_${old}_arm64.deb"
if out=$(release/package.sh --dist "$scratch/mixed" 2>&1); then
  fail "package.sh summed a directory holding netcheck_${old}_arm64.deb"
fi
grep -qF "netcheck_${old}_arm64.deb" <<<"$out" || fail "package.sh's refusal does not name the file: $out"
[ ! -e "$scratch/mixed/SHA256SUMS" ] || fail "package.sh left a SHA256SUMS beside a foreign file"

if [ "$failures" -ne 0 ]; then
  echo "release checks: $failures failed" >&2
  exit 1
fi
echo "release checks: refusals, the release directory and its sums: all passed" >&2
