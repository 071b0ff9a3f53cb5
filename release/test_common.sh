#!/usr/bin/env bash
# Tests of the release cache's bookkeeping in release/common.sh: where the
# cache is, when an entry is built, used or built again, and two builders at
# once. Builders here write small files into a scratch directory.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=release/common.sh
. "$root/release/common.sh"

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failures=0

check() { # check WHAT EXPECTED ACTUAL
  if [ "$2" != "$3" ]; then
    echo "FAIL: $1: expected '$2', got '$3'" >&2
    failures=$((failures + 1))
  fi
}

# build DIR: a stand-in builder that counts its runs in $scratch/runs.
build() {
  echo run >>"$scratch/runs"
  mkdir -p "$1/lib"
  echo "library" >"$1/lib/libx.a"
  sleep "${build_seconds:-0}"
}
runs() { if [ -f "$scratch/runs" ]; then wc -l <"$scratch/runs"; else echo 0; fi; }
failing_build() {
  echo half >"$1/half"
  return 1
}

# Where the cache is, for each environment: the first usable setting wins.
home=$scratch/home
mkdir -p "$home"
# Without a usable HOME: the password database's home, if that one is usable.
passwd_home=$(getent passwd "$(id -u)" | cut -d: -f6)/.cache/netcheck
[ -d "${passwd_home%/.cache/netcheck}" ] && [ -w "${passwd_home%/.cache/netcheck}" ] ||
  passwd_home=/var/tmp/netcheck-cache-$(id -u)
while IFS='|' read -r what env expected; do
  # shellcheck disable=SC2086 # the row's variables, one word each
  actual=$(env -u NETCHECK_CACHE_DIR -u XDG_CACHE_HOME -u HOME $env bash -c \
    ". '$root/release/common.sh' && cache_path")
  check "cache_path with $what" "$expected" "$actual"
done <<EOF
override|NETCHECK_CACHE_DIR=/c XDG_CACHE_HOME=/x HOME=$home|/c
XDG cache home|XDG_CACHE_HOME=/x HOME=$home|/x/netcheck
relative XDG cache home ignored|XDG_CACHE_HOME=x HOME=$home|$home/.cache/netcheck
HOME|HOME=$home|$home/.cache/netcheck
no HOME|X=1|$passwd_home
relative HOME|HOME=home|$passwd_home
HOME that does not exist|HOME=$scratch/none|/var/tmp/netcheck-cache-$(id -u)
EOF

# A new entry is built once, then used as it is.
entry=$scratch/cache/libs/x-1
cache_entry "$entry" "key 1" build
cache_entry "$entry" "key 1" build
check "builds of an unchanged entry" 1 "$(runs)"
check "key kept" "key 1" "$(cat "$entry/.netcheck-key")"
(cd "$entry" && sha256sum --quiet -c .netcheck-manifest) || check "manifest verifies" ok failed

# Built again: a changed file, a removed file, another key, a missing manifest.
while IFS='|' read -r what change key; do
  before=$(runs)
  eval "$change"
  cache_entry "$entry" "$key" build 2>/dev/null
  check "rebuild after $what" $((before + 1)) "$(runs)"
  check "library after $what" library "$(cat "$entry/lib/libx.a")"
done <<'EOF'
a changed library|echo tampered >"$entry/lib/libx.a"|key 1
a removed library|rm "$entry/lib/libx.a"|key 1
a new key|:|key 2
a missing manifest|rm "$entry/.netcheck-manifest"|key 2
EOF

# A builder that fails fails the caller and leaves no entry to use.
failed=$scratch/cache/libs/y-1
set +e
(set -e && cache_entry "$failed" "key" failing_build)
status=$?
set -e
check "status of a failing build" 1 "$status"
check "no manifest after a failed build" no "$([ -e "$failed/.netcheck-manifest" ] && echo yes || echo no)"
before=$(runs)
cache_entry "$failed" "key" build
check "built after a failed build" $((before + 1)) "$(runs)"
check "the failed build's files are gone" no "$([ -e "$failed/half" ] && echo yes || echo no)"

# Two builders at once (two clones): one builds, the other waits and uses it.
shared=$scratch/cache/libs/z-1
before=$(runs)
build_seconds=0.5 cache_entry "$shared" "key" build &
build_seconds=0.5 cache_entry "$shared" "key" build &
wait %1 || check "the first builder succeeds" ok failed
wait %2 || check "the second builder succeeds" ok failed
check "builds by two builders at once" $((before + 1)) "$(runs)"

if [ "$failures" -ne 0 ]; then
  echo "$failures failed" >&2
  exit 1
fi
echo "release cache: all passed"
