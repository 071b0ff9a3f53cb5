#!/usr/bin/env bash
# Builds netcheck's release programs on Linux x86_64 with the pinned Zig
# (scripts/install-zig.sh) and the pinned sources (release/sources.lock).
#
#   release/build.sh [--dist DIR] macos|linux|linux-ARCH [-DNETCHECK_SERVER_BASE_URL=... -DNETCHECK_PROBE_DOMAIN=...]
#
# The programs go into DIR (default dist/, the release's own directory; the
# tests and benchmarks keep theirs under build/). Files of other targets and
# versions in DIR are left alone: emptying it is ./dev release's job.
#
# macos: DIR/netcheck-VERSION-macos, one universal program (arm64 and
# x86_64, macOS 11.0 and later) linking only libSystem and Apple's libcurl,
# and DIR/netcheck-VERSION-macos.sha256 beside it, once the program passes
# release/check_macos.py. Prints the program's path.
#
# linux: DIR/netcheck-VERSION-linux-x86_64, -linux-aarch64 and
# -linux-loongarch64, each a fully static musl program (no interpreter, no
# shared library) with its .sha256 file; besides c-ares, nghttp2, mbedTLS and
# libcurl are built from their source packages by release/linux/build-deps.sh.
# The program keeps its symbols in build/cross/TARGET/out/netcheck; the file
# in DIR is stripped. linux-ARCH (x86_64, aarch64, loongarch64): that one
# alone. Prints the programs' paths.
#
# Each target is built by its pinned Zig (scripts/install-zig.sh TARGET):
# loongarch64 by the second pin, every other target by the first.
#
# Each target gets build/cross/TARGET/: deps/ (the target's libraries and
# nlohmann-json from the release cache, libcurl's headers, the target's link
# stubs)
# and netcheck/ (the program's build). The libraries are built once per
# machine: c-ares for every target and, for the static Linux programs,
# nghttp2, mbedTLS and libcurl, kept in the release cache (release/common.sh)
# under a key made of the pinned Zig, the target, the lock file's rows, the
# flags and options, and the files that build them. The same sources and
# settings give the same bytes: no time stamps, and paths inside the checkout
# and the cache are written relative to them.
set -euo pipefail
shopt -s inherit_errexit # a failed build inside $(...) stops the script

root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=release/common.sh
. "$root/release/common.sh"
dist=$(release_dir "$@")
[ "${1:-}" != --dist ] || shift 2
cd "$root"
work=$root/build/cross

# The Zig of every target but loongarch64; zig_for picks per target.
zig=$(scripts/install-zig.sh)
cache=$(cache_root)
cares_src=$(release/fetch-source.sh c-ares)
curl_src=$(release/fetch-source.sh curl)
json_src=$(release/fetch-source.sh nlohmann-json3)

version=$(project_version)

# Flags for every compilation: no build paths in the objects.
prefix_map=$(prefix_maps)

# target_cflags TARGET: what the target's third-party C code needs besides
# Zig's headers.
target_cflags() {
  case $1 in
    *-macos) echo "-isystem $root/release/macos/include" ;;
    *) echo "" ;;
  esac
}

# zig_for TARGET: the pinned Zig that builds for TARGET.
zig_for() {
  scripts/install-zig.sh "$1"
}

# zig_tool TARGET COMMAND [args...]: one of the Zig's own tools (objcopy),
# with the cache the compiler wrappers give it (cmake/toolchains/zig.cmake):
# a Zig may want its cache for any command, and the build may run where
# there is no home to find one in.
zig_tool() {
  local zig
  zig=$(zig_for "$1")
  shift
  ZIG_GLOBAL_CACHE_DIR=$(dirname "$zig")/netcheck-cache \
    ZIG_LOCAL_CACHE_DIR=$(dirname "$zig")/netcheck-cache "$zig" "$@"
}

# c-ares as every target links it: the static library alone.
cares_options=(-DCARES_STATIC=ON -DCARES_SHARED=OFF -DCARES_BUILD_TOOLS=OFF -DCARES_BUILD_TESTS=OFF)

# build_libs TARGET PREFIX: builds the target's libraries into PREFIX: c-ares,
# and for the static Linux program nghttp2, mbedTLS and libcurl.
build_libs() {
  local target=$1 prefix=$2
  # shellcheck disable=SC2034 # cmake_lib's flags
  local cflags
  cflags="$prefix_map $(target_cflags "$target")"
  cmake_lib c-ares "$cares_src" "${cares_options[@]}"
  case $target in
    *-linux-musl) release/linux/build-deps.sh "$target" mbedtls "$prefix" >&2 ;;
  esac
  rm -rf "$prefix.build"
}

# nlohmann-json is header-only: one cache entry serves every target. Its own
# build installs the headers and the CMake package the program finds; the
# target is only the compiler CMake wants to see, and leaves no trace.
json_options=(-DJSON_BuildTests=OFF -DJSON_Install=ON -DJSON_MultipleHeaders=OFF)

# build_json PREFIX: nlohmann-json's headers and CMake package in PREFIX.
build_json() {
  # shellcheck disable=SC2034 # cmake_lib's settings
  local prefix=$1 target=x86_64-linux-musl cflags=$prefix_map
  cmake_lib nlohmann-json "$json_src" "${json_options[@]}"
  # Its pkg-config file names the cache's path; nothing here reads it.
  rm -rf "$prefix.build" "$prefix/share/pkgconfig"
}

json_key() {
  printf 'zig %s\nnlohmann-json %s\n' "$zig" "${json_options[*]}"
  python3 release/sources_lock.py nlohmann-json3
  sha256sum cmake/toolchains/zig.cmake
  declare -f build_json cmake_lib zig_configure
}

# libs_key TARGET: everything build_libs's output depends on: the code that
# builds, the files it reads and the pins, with the checkout's path left out
# so that every clone finds the same entry.
libs_key() {
  local files=(cmake/toolchains/zig.cmake) flags
  case $1 in
    *-macos) mapfile -t -O 1 files < <(find release/macos/include -type f | LC_ALL=C sort) ;;
    *-linux-musl) files+=(release/linux/build-deps.sh) ;;
  esac
  flags="$prefix_map $(target_cflags "$1")"
  printf 'zig %s\ntarget %s\ncflags %s\nc-ares %s\n' "$zig" "$1" "${flags//"$root"/ROOT}" \
    "${cares_options[*]}"
  python3 release/sources_lock.py c-ares curl nghttp2 mbedtls
  sha256sum "${files[@]}"
  declare -f build_libs cmake_lib zig_configure
}

# target_libs TARGET: the release cache's entry of TARGET's libraries, built
# by TARGET's Zig when missing; prints its path.
target_libs() {
  local target=$1 zig key libs
  zig=$(zig_for "$target")
  key=$(libs_key "$target")
  libs=$cache/libs/$target-$(cache_hash <<<"$key")
  cache_entry "$libs" "$key" build_libs "$target"
  echo "$libs"
}

# deps TARGET: the target's libraries and headers in build/cross/TARGET/deps.
deps() {
  local target=$1 prefix=$work/$1/deps key libs json
  libs=$(target_libs "$target")
  key=$(json_key)
  json=$cache/libs/nlohmann-json-$(cache_hash <<<"$key")
  cache_entry "$json" "$key" build_json
  rm -rf "$prefix"
  mkdir -p "$prefix/include" "$prefix/lib" "$prefix/share/cmake"
  cp -R "$libs/." "$json/." "$prefix/"
  rm -f "$prefix/.netcheck-key" "$prefix/.netcheck-manifest"
  # Only libcurl's public headers, from the pinned Debian source package: the
  # same headers on every build machine and for every target (Debian's
  # libcurl4-*-dev has the build machine's version, in /usr/include among
  # that system's other headers). They may be newer than the libcurl the
  # program meets: it picks its options from curl_version_info() at run time.
  cp -R "$curl_src/include/curl" "$prefix/include/"
  rm -f "$prefix"/include/curl/Makefile*
  case $target in
    *-macos) cp release/macos/libcurl.tbd "$prefix/lib/libcurl.tbd" ;;
  esac
}

# link_flags TARGET: how the program is linked for TARGET, and nowhere else.
link_flags() {
  case $1 in
    # Without symbols: Zig's Mach-O linker would otherwise write a debug map
    # naming every object file by its absolute path.
    *-macos) echo "-s" ;;
    # Fully static, with the sections nothing calls dropped. Linked with its
    # symbols (valgrind's suppressions name musl's functions); the release
    # file is stripped afterwards by the same toolchain. musl gives every
    # thread the stack PT_GNU_STACK asks for (else 8 MiB, all of it counted
    # against the program's data bound, and never lowered at run time):
    # kWorkerStackBytes (agent/base/limits.hpp), as the glibc build sets.
    *-linux-musl) echo "-static -Wl,--gc-sections -Wl,-z,stack-size=262144" ;;
  esac
}

# program TARGET [cmake options...]: builds netcheck for TARGET, prints the
# path of the finished program (for macOS: signed).
program() {
  local target=$1 dir=$work/$1/netcheck
  shift
  deps "$target"
  # From here on the target's own Zig; the shared nlohmann-json entry above
  # is built by the first one.
  local zig
  zig=$(zig_for "$target")
  # Settings come from this command line alone, never from an earlier run's cache.
  rm -f "$dir/CMakeCache.txt"
  zig_configure "$root" "$dir" "$target" "$work/$target/deps" -DNETCHECK_BUILD_TESTS=OFF \
    -DNETCHECK_WERROR=ON -DCMAKE_CXX_FLAGS="$prefix_map" \
    -DCMAKE_EXE_LINKER_FLAGS="$(link_flags "$target")" "$@" >/dev/null
  cmake --build "$dir" -j "$(build_jobs)" --target netcheck >&2
  local out=$work/$target/out/netcheck
  mkdir -p "$(dirname "$out")"
  cp "$dir/agent/netcheck" "$out"
  case $target in
    # Zig signs the arm64 program only; the x86_64 one gets the same kind of
    # ad-hoc signature here. Signing is the last change to the file.
    *-macos) python3 release/adhoc_sign.py "$out" netcheck ;;
  esac
  echo "$out"
}

# programs TARGET... -- [cmake options...]: each TARGET's program, built
# side by side; the path of each in build/cross/TARGET.built. A first build
# spends much of its time in configure checks and in Zig's runtimes, one
# compiler at a time, which leaves CPUs idle that another target's build can
# use. Each target has directories of its own; the cache entries they share
# are locked.
programs() {
  local targets=() pids=() failed=0 target pid
  while [ "$1" != -- ]; do
    targets+=("$1")
    shift
  done
  shift
  mkdir -p "$work"
  for target in "${targets[@]}"; do
    program "$target" "$@" >"$work/$target.built" &
    pids+=("$!")
  done
  for pid in "${pids[@]}"; do
    wait "$pid" || failed=1
  done
  if [ "$failed" -ne 0 ]; then
    echo "release: building for ${targets[*]} failed" >&2
    return 1
  fi
}

# check_macos PROGRAM: the table of properties every release program must
# have; with NETCHECK_RELEASE_SELF_TEST=1 also the checks' own tests, which
# break copies of the program and expect the checks to notice.
check_macos() {
  local arm=$work/aarch64-macos/netcheck/compile_commands.json
  local x86=$work/x86_64-macos/netcheck/compile_commands.json
  python3 release/check_macos.py "$1" --zig-lib "$(dirname "$zig")/lib" \
    --libcurl-stub release/macos/libcurl.tbd \
    --compile-commands arm64="$arm" --compile-commands x86_64="$x86" >&2
  if [ "${NETCHECK_RELEASE_SELF_TEST:-0}" = 1 ]; then
    python3 release/test_check_macos.py "$1" "$(dirname "$zig")/lib" "$arm" "$x86" >&2
  fi
}

release_macos() {
  local arm x86 lipo out=$dist/netcheck-$version-macos
  programs aarch64-macos x86_64-macos -- "$@"
  arm=$(cat "$work/aarch64-macos.built")
  x86=$(cat "$work/x86_64-macos.built")
  mkdir -p "$dist"
  rm -f "$out" "$out.sha256"
  # Each architecture keeps its own ad-hoc signature: lipo only places the
  # two programs side by side, and nothing may change them after that.
  lipo=$(python3 release/llvm_tool.py lipo)
  "$lipo" -create "$arm" "$x86" -output "$out"
  chmod 755 "$out"
  check_macos "$out"
  (cd "$dist" && sha256sum "$(basename "$out")" >"$(basename "$out").sha256")
  echo "$out"
}

# check_linux PROGRAM ARCH: an executable for ARCH that loads nothing: no
# interpreter, no dynamic section.
check_linux() {
  local headers machine
  case $2 in
    x86_64) machine="Advanced Micro Devices X86-64" ;;
    aarch64) machine=AArch64 ;;
    loongarch64) machine=LoongArch ;;
  esac
  headers=$(readelf --file-header --program-headers --dynamic "$1")
  if ! grep -q "Machine: *$machine\$" <<<"$headers" || ! grep -q "Type: *EXEC" <<<"$headers"; then
    echo "release: $1 is not an executable for $2" >&2
    exit 1
  fi
  if grep -q "INTERP\|DYNAMIC" <<<"$headers" || ! grep -q "no dynamic section" <<<"$headers"; then
    echo "release: $1 asks for a loader or shared libraries" >&2
    exit 1
  fi
}

# release_linux ARCH... -- [cmake options...]
release_linux() {
  local arches=() arch target out
  while [ "$1" != -- ]; do
    arches+=("$1")
    shift
  done
  shift
  mkdir -p "$dist"
  # Optimised for size: the program's own work is a few milliseconds.
  programs "${arches[@]/%/-linux-musl}" -- -DCMAKE_BUILD_TYPE=MinSizeRel \
    -DNETCHECK_STATIC_CXX_RUNTIME=OFF "$@"
  for arch in "${arches[@]}"; do
    target=$arch-linux-musl
    out=$dist/netcheck-$version-linux-$arch
    rm -f "$out" "$out.sha256"
    zig_tool "$target" objcopy --strip-all "$(cat "$work/$target.built")" "$out"
    chmod 755 "$out"
    check_linux "$out" "$arch"
    (cd "$dist" && sha256sum "$(basename "$out")" >"$(basename "$out").sha256")
    echo "$out"
  done
}

case "${1:-}" in
  macos)
    shift
    release_macos "$@"
    ;;
  linux)
    shift
    release_linux x86_64 aarch64 loongarch64 -- "$@"
    ;;
  linux-x86_64 | linux-aarch64 | linux-loongarch64)
    arch=${1#linux-}
    shift
    release_linux "$arch" -- "$@"
    ;;
  *)
    echo "usage: release/build.sh [--dist DIR] macos|linux|linux-ARCH [-DNETCHECK_SERVER_BASE_URL=... -DNETCHECK_PROBE_DOMAIN=...]" >&2
    exit 2
    ;;
esac
