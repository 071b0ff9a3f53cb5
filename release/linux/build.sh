#!/usr/bin/env bash
# Builds the static Linux program for one musl target: the libraries from
# their Debian source packages (release/linux/build-deps.sh), then netcheck
# against them with the same Zig toolchain, fully static. OUTFILE gets it
# stripped; build/release-TARGET/agent/netcheck keeps its symbols (for
# valgrind and debuggers).
#
#   release/linux/build.sh TARGET OUTFILE [-DNETCHECK_SERVER_BASE_URL=...] [-D...]
#
# TARGET: x86_64-linux-musl or aarch64-linux-musl. The build settings are
# passed on to CMake as given.
set -euo pipefail

target=${1:?usage: build.sh TARGET OUTFILE [CMAKE_OPTIONS...]}
outfile=${2:?usage: build.sh TARGET OUTFILE [CMAKE_OPTIONS...]}
shift 2
root=$(cd "$(dirname "$0")/../.." && pwd)
deps=$root/build/deps/$target-mbedtls
"$root/release/linux/build-deps.sh" "$target" mbedtls "$deps" >/dev/null
prefix=$deps/prefix

# nlohmann-json is headers only; they come from the build machine's package
# (Debian's nlohmann-json3-dev), copied so that the cross build sees them
# without the rest of /usr/include.
if [ ! -d "$prefix/share/cmake/nlohmann_json" ]; then
  mkdir -p "$prefix/include" "$prefix/share/cmake"
  cp -r /usr/include/nlohmann "$prefix/include/"
  cp -r /usr/share/cmake/nlohmann_json "$prefix/share/cmake/"
fi

dir=$root/build/release-$target
rm -rf "$dir"
cmake -S "$root" -B "$dir" -G Ninja --toolchain "$deps/toolchain.cmake" \
  -DCMAKE_BUILD_TYPE=MinSizeRel -DNETCHECK_BUILD_TESTS=OFF -DNETCHECK_STATIC_CXX_RUNTIME=OFF \
  -DNETCHECK_FIND_TRUST_STORE=ON -DCMAKE_FIND_PACKAGE_PREFER_CONFIG=ON \
  "-DCMAKE_CXX_FLAGS=-ffile-prefix-map=$root=. -ffile-prefix-map=$dir=." \
  "-DCMAKE_EXE_LINKER_FLAGS=-static -Wl,--gc-sections" "$@" >"$dir.log"
cmake --build "$dir" -j "${NETCHECK_JOBS:-2}" >>"$dir.log"
mkdir -p "$(dirname "$outfile")"
"$("$root/scripts/install-zig.sh")" objcopy --strip-all "$dir/agent/netcheck" "$outfile"
chmod 755 "$outfile"
