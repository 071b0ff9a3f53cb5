#!/usr/bin/env bash
# Builds the static Linux release programs, x86_64 and aarch64, into dist/:
#   dist/netcheck-VERSION-linux-x86_64, dist/netcheck-VERSION-linux-aarch64
# each with a .sha256 file beside it, after checking that each is a static
# program of its architecture: no interpreter, no dynamic section.
#
#   release/linux/release.sh [-DNETCHECK_SERVER_BASE_URL=... -DNETCHECK_PROBE_DOMAIN=...]
set -euo pipefail
shopt -s inherit_errexit

root=$(cd "$(dirname "$0")/../.." && pwd)
dist=$root/dist
version=$(sed -n 's/^project(netcheck VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
[ -n "$version" ] || { echo "release: no project version in CMakeLists.txt" >&2; exit 1; }

# check_static FILE MACHINE: an ELF executable for MACHINE that loads nothing.
check_static() {
  local headers
  headers=$(readelf --file-header --program-headers --dynamic "$1")
  grep -q "Machine: *$2\$" <<<"$headers" || { echo "release: $1 is not for $2" >&2; exit 1; }
  grep -q "Type: *EXEC" <<<"$headers" || { echo "release: $1 is not an executable" >&2; exit 1; }
  if grep -q "INTERP\|DYNAMIC" <<<"$headers"; then
    echo "release: $1 asks for a loader or shared libraries" >&2
    exit 1
  fi
  if grep -q "There is a dynamic section" <<<"$headers"; then
    echo "release: $1 has a dynamic section" >&2
    exit 1
  fi
}

mkdir -p "$dist"
for arch in x86_64 aarch64; do
  out=$dist/netcheck-$version-linux-$arch
  rm -f "$out" "$out.sha256"
  "$root/release/linux/build.sh" "$arch-linux-musl" "$out" "$@"
  case $arch in
    x86_64) check_static "$out" "Advanced Micro Devices X86-64" ;;
    aarch64) check_static "$out" AArch64 ;;
  esac
  (cd "$dist" && sha256sum "$(basename "$out")" >"$(basename "$out").sha256")
  echo "$out"
done
