#!/usr/bin/env bash
# Builds the libraries of the static Linux program from the Debian source
# packages pinned in release/sources.lock, with the pinned Zig as C compiler
# for a musl target, into OUT/prefix (static libraries and headers only).
#
#   release/linux/build-deps.sh TARGET TLS OUT
#
# TARGET: x86_64-linux-musl or aarch64-linux-musl. TLS: mbedtls (the release
# choice), wolfssl or openssl (kept buildable for the comparison in
# release/linux/compare-tls.sh). A library whose recipe and source did not
# change since its last build is not built again.
set -euo pipefail

target=${1:?usage: build-deps.sh TARGET TLS OUT}
tls=${2:?usage: build-deps.sh TARGET TLS OUT}
out=${3:?usage: build-deps.sh TARGET TLS OUT}
root=$(cd "$(dirname "$0")/../.." && pwd)
mkdir -p "$out"
out=$(cd "$out" && pwd)
prefix=$out/prefix
src=$root/build/src
jobs=${NETCHECK_JOBS:-2}

case $target in
  x86_64-linux-musl) cpu=x86_64 ;;
  aarch64-linux-musl) cpu=aarch64 ;;
  *) echo "build-deps: unknown target $target" >&2; exit 1 ;;
esac

zig=$("$root/scripts/install-zig.sh")
export ZIG_GLOBAL_CACHE_DIR=$root/build/toolchain/cache
export ZIG_LOCAL_CACHE_DIR=$root/build/toolchain/cache
# Dates and paths stay out of the objects, so two builds give the same bytes.
export SOURCE_DATE_EPOCH=0
cflags="-O2 -ffunction-sections -fdata-sections -ffile-prefix-map=$src=. -ffile-prefix-map=$out=."

# Compiler wrappers: CMake and Configure scripts want one program per tool.
wrap=$out/bin
mkdir -p "$wrap"
printf '#!/bin/sh\nexec "%s" cc -target %s "$@"\n' "$zig" "$target" >"$wrap/cc"
printf '#!/bin/sh\nexec "%s" c++ -target %s "$@"\n' "$zig" "$target" >"$wrap/c++"
printf '#!/bin/sh\nexec "%s" ar "$@"\n' "$zig" >"$wrap/ar"
printf '#!/bin/sh\nexec "%s" ranlib "$@"\n' "$zig" >"$wrap/ranlib"
chmod +x "$wrap"/*
cat >"$out/toolchain.cmake" <<TOOLCHAIN
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR $cpu)
set(CMAKE_C_COMPILER $wrap/cc)
set(CMAKE_CXX_COMPILER $wrap/c++)
set(CMAKE_AR $wrap/ar)
set(CMAKE_RANLIB $wrap/ranlib)
set(CMAKE_C_FLAGS_INIT "$cflags")
set(CMAKE_CXX_FLAGS_INIT "$cflags")
set(CMAKE_FIND_ROOT_PATH $prefix)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
TOOLCHAIN

# fetch NAME: the unpacked, checked source tree of NAME.
fetch() { "$root/release/fetch-source.sh" "$1" "$src"; }

# stamp NAME TEXT: true when NAME was built from exactly TEXT before.
built() { [ -f "$out/stamp-$1" ] && [ "$(cat "$out/stamp-$1")" = "$2" ]; }

# cmake_lib NAME SOURCE [options...]: configure, build and install one library.
cmake_lib() {
  local name=$1 source=$2
  shift 2
  local key
  key="$(cat "$source/.netcheck-source-ok") $* $cflags"
  if built "$name" "$key"; then return; fi
  rm -rf "$out/build-$name"
  cmake -S "$source" -B "$out/build-$name" -G Ninja --toolchain "$out/toolchain.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_INSTALL_LIBDIR=lib \
    -DBUILD_SHARED_LIBS=OFF -DBUILD_TESTING=OFF "$@" >"$out/build-$name.log"
  cmake --build "$out/build-$name" -j "$jobs" >>"$out/build-$name.log"
  cmake --install "$out/build-$name" >>"$out/build-$name.log"
  echo "$key" >"$out/stamp-$name"
}

build_mbedtls() {
  cmake_lib mbedtls "$(fetch mbedtls)" -DENABLE_PROGRAMS=OFF -DENABLE_TESTING=OFF \
    -DUSE_STATIC_MBEDTLS_LIBRARY=ON -DUSE_SHARED_MBEDTLS_LIBRARY=OFF -DMBEDTLS_FATAL_WARNINGS=OFF \
    -DGEN_FILES=OFF
  curl_tls=(-DCURL_USE_MBEDTLS=ON)
}

build_wolfssl() {
  cmake_lib wolfssl "$(fetch wolfssl)" -DWOLFSSL_CURL=yes -DWOLFSSL_EXAMPLES=no \
    -DWOLFSSL_CRYPT_TESTS=no -DWOLFSSL_TLS13=yes -DWOLFSSL_SNI=yes -DWOLFSSL_ALPN=yes \
    -DWOLFSSL_OLD_NAMES=yes
  curl_tls=(-DCURL_USE_WOLFSSL=ON)
}

build_openssl() {
  local source key
  source=$(fetch openssl)
  local options=(no-shared no-apps no-tests no-docs no-engine no-dso no-module no-legacy
                 no-comp no-ssl3 no-dtls no-srp no-quic no-ui-console no-async
                 no-autoload-config "linux-$cpu")
  key="$(cat "$source/.netcheck-source-ok") ${options[*]} $cflags"
  if ! built openssl "$key"; then
    rm -rf "$out/build-openssl"
    mkdir -p "$out/build-openssl"
    (cd "$out/build-openssl" &&
      CC="$wrap/cc" AR="$wrap/ar" RANLIB="$wrap/ranlib" CFLAGS="$cflags" \
        "$source/Configure" "${options[@]}" --prefix="$prefix" --libdir=lib \
        --openssldir=/etc/ssl >"$out/build-openssl.log" &&
      make -j "$jobs" build_libs >>"$out/build-openssl.log" &&
      make install_dev >>"$out/build-openssl.log")
    echo "$key" >"$out/stamp-openssl"
  fi
  curl_tls=(-DCURL_USE_OPENSSL=ON -DCURL_DISABLE_OPENSSL_AUTO_LOAD_CONFIG=ON)
}

case $tls in
  mbedtls | wolfssl | openssl) "build_$tls" ;;
  *) echo "build-deps: unknown TLS library $tls" >&2; exit 1 ;;
esac

cmake_lib nghttp2 "$(fetch nghttp2)" -DENABLE_LIB_ONLY=ON -DBUILD_STATIC_LIBS=ON \
  -DENABLE_DOC=OFF -DENABLE_FAILMALLOC=OFF

cmake_lib c-ares "$(fetch c-ares)" -DCARES_STATIC=ON -DCARES_SHARED=OFF -DCARES_BUILD_TOOLS=OFF \
  -DCARES_BUILD_TESTS=OFF -DCARES_STATIC_PIC=OFF

# libcurl with what the program uses: HTTPS and HTTP/2 (nghttp2), through
# proxies with Basic or Digest authentication, c-ares as the resolver. The
# trusted roots are found at run time, so none are compiled in.
cmake_lib curl "$(fetch curl)" "${curl_tls[@]}" \
  -DBUILD_CURL_EXE=OFF -DBUILD_STATIC_LIBS=ON -DBUILD_LIBCURL_DOCS=OFF -DBUILD_MISC_DOCS=OFF \
  -DENABLE_CURL_MANUAL=OFF -DBUILD_EXAMPLES=OFF -DCURL_USE_PKGCONFIG=OFF -DPICKY_COMPILER=OFF \
  -DHTTP_ONLY=ON -DENABLE_ARES=ON -DUSE_NGHTTP2=ON -DENABLE_IPV6=ON -DENABLE_UNIX_SOCKETS=OFF \
  -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none -DCURL_CA_FALLBACK=OFF \
  -DCURL_USE_LIBPSL=OFF -DUSE_LIBIDN2=OFF -DUSE_WIN32_IDN=OFF -DCURL_ZLIB=OFF -DCURL_BROTLI=OFF \
  -DCURL_ZSTD=OFF -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBSSH=OFF -DCURL_USE_GSSAPI=OFF \
  -DUSE_LIBRTMP=OFF -DUSE_NGHTTP3=OFF -DUSE_NGTCP2=OFF -DUSE_QUICHE=OFF -DUSE_MSH3=OFF \
  -DUSE_ECH=OFF -DUSE_HTTPSRR=OFF -DUSE_SSLS_EXPORT=OFF \
  -DCURL_DISABLE_ALTSVC=ON -DCURL_DISABLE_HSTS=ON -DCURL_DISABLE_COOKIES=ON \
  -DCURL_DISABLE_DOH=ON -DCURL_DISABLE_MIME=ON -DCURL_DISABLE_FORM_API=ON \
  -DCURL_DISABLE_NETRC=ON -DCURL_DISABLE_WEBSOCKETS=ON -DCURL_DISABLE_GETOPTIONS=ON \
  -DCURL_DISABLE_HEADERS_API=ON -DCURL_DISABLE_NTLM=ON -DCURL_DISABLE_KERBEROS_AUTH=ON \
  -DCURL_DISABLE_NEGOTIATE_AUTH=ON -DCURL_DISABLE_AWS=ON -DCURL_DISABLE_BEARER_AUTH=ON \
  -DCURL_DISABLE_PROGRESS_METER=ON -DCURL_DISABLE_SHUFFLE_DNS=ON -DCURL_DISABLE_SOCKETPAIR=OFF

echo "$prefix"
