#!/usr/bin/env bash
# Builds what the static Linux program links besides c-ares (which
# release/build.sh builds for every target): nghttp2, a TLS library and
# libcurl, from the Debian source packages pinned in release/sources.lock,
# with the pinned Zig through cmake/toolchains/zig.cmake, and installs them
# into PREFIX (static libraries and headers). PREFIX must hold c-ares.
#
#   release/linux/build-deps.sh TARGET TLS PREFIX
#
# TARGET: x86_64-linux-musl, aarch64-linux-musl or loongarch64-linux-musl,
# each built by its pinned Zig (scripts/install-zig.sh TARGET). TLS: mbedtls
# (the release choice), wolfssl or openssl (kept buildable for
# bench/tls/compare.py). The
# builds live in PREFIX.build/; release/build.sh keeps what they install in
# the release cache (release/common.sh), keyed by this file among others, so a
# changed option here builds them anew.
set -euo pipefail
shopt -s inherit_errexit

target=${1:?usage: build-deps.sh TARGET TLS PREFIX}
tls=${2:?usage: build-deps.sh TARGET TLS PREFIX}
prefix=${3:?usage: build-deps.sh TARGET TLS PREFIX}
root=$(cd "$(dirname "$0")/../.." && pwd)
# shellcheck source=release/common.sh
. "$root/release/common.sh"
prefix=$(cd "$prefix" && pwd)
case $target in
  x86_64-linux-musl | aarch64-linux-musl | loongarch64-linux-musl) ;;
  *) echo "build-deps: unknown target $target" >&2; exit 1 ;;
esac
[ -f "$prefix/lib/libcares.a" ] || { echo "build-deps: no c-ares in $prefix" >&2; exit 1; }

zig=$("$root/scripts/install-zig.sh" "$target")
# No build paths in the objects, so two builds give the same bytes; sections
# apart, so the linker drops what the program never calls.
cflags="-O2 -ffunction-sections -fdata-sections $(prefix_maps)"
export SOURCE_DATE_EPOCH=0

fetch() { "$root/release/fetch-source.sh" "$1"; }

cmake_lib nghttp2 "$(fetch nghttp2)" -DENABLE_LIB_ONLY=ON -DBUILD_STATIC_LIBS=ON \
  -DENABLE_DOC=OFF -DENABLE_FAILMALLOC=OFF -DBUILD_TESTING=OFF

case $tls in
  mbedtls)
    cmake_lib mbedtls "$(fetch mbedtls)" -DENABLE_PROGRAMS=OFF -DENABLE_TESTING=OFF \
      -DUSE_STATIC_MBEDTLS_LIBRARY=ON -DUSE_SHARED_MBEDTLS_LIBRARY=OFF \
      -DMBEDTLS_FATAL_WARNINGS=OFF -DGEN_FILES=OFF
    curl_tls=(-DCURL_USE_MBEDTLS=ON)
    ;;
  wolfssl)
    cmake_lib wolfssl "$(fetch wolfssl)" -DWOLFSSL_CURL=yes -DWOLFSSL_EXAMPLES=no \
      -DWOLFSSL_CRYPT_TESTS=no -DWOLFSSL_TLS13=yes -DWOLFSSL_SNI=yes -DWOLFSSL_ALPN=yes \
      -DWOLFSSL_OLD_NAMES=yes
    curl_tls=(-DCURL_USE_WOLFSSL=ON)
    ;;
  openssl)
    # Configure, not CMake: through the wrappers zig.cmake wrote for the
    # target when nghttp2 was configured.
    source=$(fetch openssl)
    wrap=$(dirname "$zig")/netcheck-wrappers/$target
    options=(no-shared no-apps no-tests no-docs no-engine no-dso no-module no-legacy no-comp
             no-ssl3 no-dtls no-srp no-quic no-ui-console no-async no-autoload-config
             "linux-${target%%-*}")
    dir=$prefix.build/openssl
    rm -rf "$dir"
    mkdir -p "$dir"
    (cd "$dir" && CC="$wrap/cc" AR="$wrap/ar" RANLIB="$wrap/ranlib" CFLAGS="$cflags" \
      "$source/Configure" "${options[@]}" --prefix="$prefix" --libdir=lib \
      --openssldir=/etc/ssl >"$dir.log" && make -j "$(build_jobs)" build_libs >>"$dir.log" &&
      make install_dev >>"$dir.log")
    curl_tls=(-DCURL_USE_OPENSSL=ON -DCURL_DISABLE_OPENSSL_AUTO_LOAD_CONFIG=ON)
    ;;
  *) echo "build-deps: unknown TLS library $tls" >&2; exit 1 ;;
esac

# libcurl with what the program uses: HTTPS and HTTP/2 (nghttp2), through
# proxies with Basic or Digest authentication. Names are looked up by its
# threaded resolver, not c-ares: c-ares reads the resolver files before any
# limit applies, so one that never ends (a FIFO) would hold the transfer for
# good, while a resolver thread is left behind at the transfer's limit
# (CURLOPT_QUICK_EXIT). The trusted roots are found at run time, so none are
# built in.
cmake_lib curl "$(fetch curl)" "${curl_tls[@]}" \
  -DBUILD_CURL_EXE=OFF -DBUILD_STATIC_LIBS=ON -DBUILD_LIBCURL_DOCS=OFF -DBUILD_MISC_DOCS=OFF \
  -DENABLE_CURL_MANUAL=OFF -DBUILD_EXAMPLES=OFF -DBUILD_TESTING=OFF -DCURL_USE_PKGCONFIG=OFF \
  -DPICKY_COMPILER=OFF -DHTTP_ONLY=ON -DENABLE_ARES=OFF -DENABLE_THREADED_RESOLVER=ON -DUSE_NGHTTP2=ON -DENABLE_IPV6=ON \
  -DENABLE_UNIX_SOCKETS=OFF -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none -DCURL_CA_FALLBACK=OFF \
  -DCURL_USE_LIBPSL=OFF -DUSE_LIBIDN2=OFF -DCURL_ZLIB=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF \
  -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBSSH=OFF -DCURL_USE_GSSAPI=OFF -DUSE_LIBRTMP=OFF \
  -DUSE_NGHTTP3=OFF -DUSE_NGTCP2=OFF -DUSE_QUICHE=OFF -DUSE_MSH3=OFF -DUSE_ECH=OFF \
  -DUSE_HTTPSRR=OFF -DUSE_SSLS_EXPORT=OFF \
  -DCURL_DISABLE_ALTSVC=ON -DCURL_DISABLE_HSTS=ON -DCURL_DISABLE_COOKIES=ON \
  -DCURL_DISABLE_DOH=ON -DCURL_DISABLE_MIME=ON -DCURL_DISABLE_FORM_API=ON \
  -DCURL_DISABLE_NETRC=ON -DCURL_DISABLE_WEBSOCKETS=ON -DCURL_DISABLE_GETOPTIONS=ON \
  -DCURL_DISABLE_HEADERS_API=ON -DCURL_DISABLE_NTLM=ON -DCURL_DISABLE_KERBEROS_AUTH=ON \
  -DCURL_DISABLE_NEGOTIATE_AUTH=ON -DCURL_DISABLE_AWS=ON -DCURL_DISABLE_BEARER_AUTH=ON \
  -DCURL_DISABLE_PROGRESS_METER=ON -DCURL_DISABLE_SHUFFLE_DNS=ON
