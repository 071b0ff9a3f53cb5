#!/usr/bin/env bash
# Installs whatever netcheck's build, tests and tools need and the machine
# lacks. Debian/Ubuntu through apt-get, macOS through Homebrew.
#   scripts/install-deps.sh build   compiler, CMake and the libraries
#   scripts/install-deps.sh unit    the build set plus GoogleTest, for the
#                                   unit tests alone (./dev unit)
#   scripts/install-deps.sh test    the build set plus what the tests use
#                                   (BIND 9, nginx and systemd-analyze for
#                                   the shipped server configurations too,
#                                   Chromium for the console)
#   scripts/install-deps.sh local   the build set plus what the whole system
#                                   run locally needs (./dev run without
#                                   settings): namespaces, nginx, BIND 9
#   scripts/install-deps.sh demo    the same as local, for ./dev demo
#   scripts/install-deps.sh screenshots
#                                   the build set plus the test bed, nginx
#                                   and Chromium, for ./dev screenshots
#   scripts/install-deps.sh bench   the demo set plus what ./dev bench compares
#                                   and measures with
#   scripts/install-deps.sh release what ./dev release needs besides the build
#                                   set: npm for the pinned Zig, apt's source
#                                   tools, Debian's LLVM tools for joining and
#                                   checking the macOS program, rpm and
#                                   lintian for building and checking the
#                                   packages, the program's and the
#                                   collection server's, and the
#                                   collector-aarch64 set, since a release
#                                   holds the server's aarch64 packages
#                                   (Linux only)
#   scripts/install-deps.sh test    also includes the release set, since the
#                                   tests check a release build
#   scripts/install-deps.sh collector-aarch64
#                                   the build set plus what cross-builds
#                                   the collection server for aarch64
#                                   (adds Debian's arm64 architecture)
set -euo pipefail

want=${1:-build}

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

install_debian() {
  # libsqlite3-dev and libpq-dev: the collection server's two storage engines.
  # libssl-dev: the trust store is read with OpenSSL's own parser, the TLS
  # library of Debian's libcurl4-openssl-dev.
  local pkgs=(g++ cmake ninja-build pkg-config libcurl4-openssl-dev libssl-dev libc-ares-dev
              nlohmann-json3-dev ca-certificates libsqlite3-dev libpq-dev)
  # The collection server (built on Linux): Beast and Asio, toml++.
  pkgs+=(libboost1.81-dev libtomlplusplus-dev)
  # The stand-in collector holds every request to docs/collector-api.yaml.
  local contract=(python3-yaml python3-jsonschema)
  # The collection server's console: Argon2id hashes, tokens and MACs.
  pkgs+=(libsodium-dev)
  # The console in a real browser: headless Chromium driven through its
  # WebDriver, Chinese glyphs, and NSS's certutil for the private
  # certificate database that trusts the test bed's CA.
  local browser=(chromium chromium-driver python3-selenium fonts-wqy-microhei libnss3-tools)
  if [ "$want" = unit ]; then
    # python3: a configured build lists the end-to-end suites too.
    pkgs+=(libgtest-dev python3)
  elif [ "$want" = local ] || [ "$want" = demo ]; then
    pkgs+=(iproute2 net-tools openssl python3 "${contract[@]}" nginx bind9 bind9-utils
           bind9-dnsutils)
  elif [ "$want" = screenshots ]; then
    pkgs+=(iproute2 net-tools openssl python3 "${contract[@]}" nginx "${browser[@]}")
  elif [ "$want" = bench ]; then
    pkgs+=(iproute2 net-tools openssl python3 "${contract[@]}" curl dnsutils time)
    # ./dev bench collector: nginx in front, the load generator's HTTP/2.
    pkgs+=(nginx python3-h2)
    # ./dev bench console: a PostgreSQL server of its own beside SQLite.
    pkgs+=(postgresql-15)
  elif [ "$want" != build ] && [ "$want" != release ] && [ "$want" != collector-aarch64 ]; then
    pkgs+=(libgtest-dev clang clang-format libclang-rt-14-dev iproute2 net-tools
           openssl python3 "${contract[@]}" valgrind nghttp2-server shellcheck flake8
           qemu-user-static bind9 bind9-utils bind9-dnsutils nginx systemd
           postgresql-15 sqlite3 groff-base)
    pkgs+=("${browser[@]}")
  fi
  if [ "$want" = release ] || [ "$want" = test ] || [ "$want" = bench ]; then
    pkgs+=(curl dpkg-dev xz-utils llvm python3 rpm lintian)
    # The collection server's packages: built with Debian's compiler and
    # hardening flags (the build set), their maintainer scripts run in a
    # scratch root made of this machine's own system.
    pkgs+=(adduser passwd util-linux init-system-helpers)
    # Any npm will do (it installs the lock file's Zig and checks its hash);
    # NodeSource's nodejs carries its own and conflicts with Debian's.
    command -v npm >/dev/null || pkgs+=(npm)
  fi
  if [ "$want" = collector-aarch64 ] || [ "$want" = release ] || [ "$want" = test ]; then
    # The collection server's aarch64 packages: Debian's cross compiler and
    # the arm64 libraries it links, beside the machine's own (Multi-Arch:
    # same). libpq-dev is not multiarch: its headers serve, with libpq5:arm64.
    # qemu-user runs the packaged program in the packages' checks.
    dpkg --print-foreign-architectures | grep -qx arm64 || as_root dpkg --add-architecture arm64
    pkgs+=(g++-aarch64-linux-gnu libsqlite3-dev:arm64 libtomlplusplus-dev:arm64
           libboost1.81-dev:arm64 libcurl4-openssl-dev:arm64 libc-ares-dev:arm64 libpq5:arm64
           libsodium-dev:arm64
           qemu-user-static)
  fi
  local missing=()
  for p in "${pkgs[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed' || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "installing: ${missing[*]}"
  as_root apt-get update -qq
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
    "${missing[@]}" >/dev/null
}

install_macos() {
  command -v brew >/dev/null || { echo "Homebrew is needed: https://brew.sh" >&2; exit 1; }
  # No curl: the program links the libcurl that macOS ships.
  local pkgs=(cmake ninja pkg-config c-ares nlohmann-json)
  if [ "$want" = unit ]; then
    pkgs+=(googletest)
  elif [ "$want" != build ]; then
    pkgs+=(googletest clang-format nghttp2 shellcheck flake8)
  fi
  local missing=()
  for p in "${pkgs[@]}"; do
    brew list --versions "$p" >/dev/null 2>&1 || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] || brew install "${missing[@]}"
}

case "$(uname -s)" in
  Linux) install_debian ;;
  Darwin) install_macos ;;
  *) echo "unsupported system: $(uname -s)" >&2; exit 1 ;;
esac
