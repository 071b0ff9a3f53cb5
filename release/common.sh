# shellcheck shell=bash
# Functions the release scripts share; sourced, never run.
#
# The cache: the pinned Zig, the fetched Debian sources and the libraries
# built from them per target live outside the checkout, so every clone on a
# machine builds them once. Each entry is a directory named after a hash of
# what determines its contents (its key). It holds the key in .netcheck-key
# and, written last, .netcheck-manifest: the SHA-256 of every file in it when
# it was built. An entry is used only when its key matches and every file in
# its manifest still has that SHA-256; otherwise it is built again.

# checkout_root: the absolute path of the checkout these scripts are in.
checkout_root() {
  (cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
}

# build_jobs: how many compilations a build runs at once: one per processor.
build_jobs() {
  getconf _NPROCESSORS_ONLN 2>/dev/null || echo 2
}

# release_dir [--dist DIR]: prints the absolute path of the directory a
# release script puts its files in: DIR when the script was given
# --dist DIR first (made when missing), else the checkout's dist/. The script
# then shifts the two arguments away itself.
release_dir() {
  if [ "${1:-}" != --dist ]; then
    echo "$(checkout_root)/dist"
    return
  fi
  [ -n "${2:-}" ] || {
    echo "$(basename "$0"): --dist needs a directory" >&2
    return 2
  }
  mkdir -p "$2"
  (cd "$2" && pwd)
}

# project_version: the project's version, as CMakeLists.txt's project() states
# it and the release file names carry it. Fails when there is none.
project_version() {
  local version
  version=$(sed -n 's/^project(netcheck VERSION \([0-9.]*\).*/\1/p' "$(checkout_root)/CMakeLists.txt")
  [ -n "$version" ] || {
    echo "release: no project version in CMakeLists.txt" >&2
    return 1
  }
  echo "$version"
}

# cache_path: prints where the cache is. NETCHECK_CACHE_DIR when set; else
# $XDG_CACHE_HOME/netcheck (an absolute XDG_CACHE_HOME only); else
# .cache/netcheck in $HOME, or in the user's home from the password database
# when HOME is unset or relative (CI may run without one); else, with no
# usable home at all, /var/tmp/netcheck-cache-UID.
cache_path() {
  local home
  if [ -n "${NETCHECK_CACHE_DIR:-}" ]; then
    echo "$NETCHECK_CACHE_DIR"
    return
  fi
  if [[ ${XDG_CACHE_HOME:-} == /* ]]; then
    echo "$XDG_CACHE_HOME/netcheck"
    return
  fi
  home=${HOME:-}
  [[ $home == /* ]] || home=$(getent passwd "$(id -u)" | cut -d: -f6) || true
  if [[ $home == /* ]] && [ "$home" != / ] && [ -d "$home" ] && [ -w "$home" ]; then
    echo "$home/.cache/netcheck"
  else
    echo "/var/tmp/netcheck-cache-$(id -u)"
  fi
}

# cache_root: creates the cache and prints its absolute path. It must be the
# user's own: another user's could hand this one prepared builds.
cache_root() {
  local dir
  dir=$(cache_path)
  mkdir -p "$dir"
  [ -O "$dir" ] || {
    echo "cache: $dir belongs to another user; set NETCHECK_CACHE_DIR" >&2
    return 1
  }
  (cd "$dir" && pwd -P)
}

# prefix_maps: the compiler flags that write paths inside the checkout as
# ./... and paths inside the cache as netcheck-cache/..., so that no object
# depends on where either is. Every compilation of a release build gets them.
prefix_maps() {
  echo "-ffile-prefix-map=$(checkout_root)/=./ -ffile-prefix-map=$(cache_root)/=netcheck-cache/"
}

# cache_hash: the first 16 hex digits of the SHA-256 of standard input, for
# entry names.
cache_hash() {
  sha256sum | cut -c1-16
}

# cache_valid DIR KEY: whether DIR is a complete entry for KEY whose files
# are all as they were built.
cache_valid() {
  [ -f "$1/.netcheck-manifest" ] && [ "$(cat "$1/.netcheck-key" 2>/dev/null)" = "$2" ] &&
    (cd "$1" && sha256sum --quiet --strict -c .netcheck-manifest >/dev/null 2>&1)
}

# cache_entry DIR KEY COMMAND [ARGS...]: makes DIR the entry for KEY, running
# "COMMAND ARGS... DIR" to fill the empty directory DIR unless it already is
# a valid one. Call it where errexit holds (not in a condition): a command of
# COMMAND that fails then stops the script before the entry is sealed, which
# the builders rely on. The lock DIR.lock
# serialises builders of the same entry (two clones building at once); a
# builder that stops half-way leaves no manifest, so the next one starts over.
cache_entry() {
  local dir=$1 key=$2 lock
  shift 2
  mkdir -p "$(dirname "$dir")"
  exec {lock}>"$dir.lock"
  if ! flock -w 3600 "$lock"; then
    echo "cache: waited an hour for $dir.lock" >&2
    return 1
  fi
  if ! cache_valid "$dir" "$key"; then
    if [ -f "$dir/.netcheck-manifest" ]; then
      echo "cache: $dir differs from its manifest; building it again" >&2
    fi
    rm -rf "$dir"
    mkdir -p "$dir"
    "$@" "$dir"
    printf '%s\n' "$key" >"$dir/.netcheck-key"
    (cd "$dir" && find . -type f ! -name '.netcheck-manifest*' -print0 | LC_ALL=C sort -z |
      xargs -0 -r sha256sum) >"$dir/.netcheck-manifest.tmp"
    mv "$dir/.netcheck-manifest.tmp" "$dir/.netcheck-manifest"
  fi
  exec {lock}>&-
}

# zig_configure SOURCE BUILD TARGET DEPS [cmake options...]: configures the
# CMake project SOURCE in BUILD for Ninja, to be compiled for TARGET by the
# pinned $zig through cmake/toolchains/zig.cmake, finding the libraries it
# links in DEPS. A Release build unless the options say otherwise. The
# caller sets zig.
# shellcheck disable=SC2154
zig_configure() {
  local source=$1 dir=$2 target=$3 deps=$4
  shift 4
  cmake -S "$source" -B "$dir" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$(checkout_root)/cmake/toolchains/zig.cmake" \
    -DNETCHECK_ZIG="$zig" -DNETCHECK_ZIG_TARGET="$target" -DNETCHECK_DEPS_PREFIX="$deps" \
    -DCMAKE_BUILD_TYPE=Release "$@"
}

# cmake_lib NAME SOURCE [cmake options...]: configures (zig_configure),
# builds and installs one static library from SOURCE into $prefix for
# $target, compiled with $cflags. The build tree is $prefix.build/NAME, its
# output in NAME.log beside it. The caller sets zig, target, prefix and
# cflags.
# shellcheck disable=SC2154
cmake_lib() {
  local name=$1 source=$2 dir=$prefix.build/$1
  shift 2
  rm -rf "$dir"
  mkdir -p "$dir"
  {
    zig_configure "$source" "$dir" "$target" "$prefix" -DCMAKE_C_FLAGS="$cflags" \
      -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_INSTALL_LIBDIR=lib -DBUILD_SHARED_LIBS=OFF "$@" &&
      cmake --build "$dir" -j "$(build_jobs)" && cmake --install "$dir"
  } >"$dir.log" 2>&1 || {
    echo "release: building $name for $target failed; see $dir.log" >&2
    return 1
  }
}

# The architectures of the static Linux programs, as uname -m and RPM name
# them; deb_arch gives Debian's name of each.
linux_arches=(x86_64 aarch64 loongarch64)

# deb_arch ARCH: Debian's name of a Linux architecture.
deb_arch() {
  case $1 in
    x86_64) echo amd64 ;;
    aarch64) echo arm64 ;;
    loongarch64) echo loong64 ;;
    *) echo "deb_arch: unknown architecture $1" >&2; return 1 ;;
  esac
}

# The architectures of the collection server's packages, as uname -m names
# them (release/package_collector.sh).
collector_arches=(x86_64 aarch64)

# The packages' release number: the RPMs' Release and the last part of their
# file names.
rpm_release=1

# deb_file PACKAGE VERSION ARCH: the file name of PACKAGE's .deb for ARCH.
deb_file() {
  local deb_arch
  deb_arch=$(deb_arch "$3") || return
  echo "${1}_${2}_$deb_arch.deb"
}

# rpm_file PACKAGE VERSION ARCH: the file name of PACKAGE's .rpm for ARCH.
rpm_file() {
  echo "$1-$2-$rpm_release.$3.rpm"
}

# release_files VERSION: the names of the files one release puts in its
# directory, besides SHA256SUMS, which lists them: the programs, their
# packages, the collection server's packages, the users' guide and the
# notices.
release_files() {
  local v=$1 arch
  printf '%s\n' "netcheck-$v-macos" "netcheck-$v-macos.sha256"
  for arch in "${linux_arches[@]}"; do
    printf '%s\n' "netcheck-$v-linux-$arch" "netcheck-$v-linux-$arch.sha256" \
      "$(deb_file netcheck "$v" "$arch")" "$(rpm_file netcheck "$v" "$arch")"
  done
  for arch in "${collector_arches[@]}"; do
    printf '%s\n' "$(deb_file netcheck-collector "$v" "$arch")" \
      "$(rpm_file netcheck-collector "$v" "$arch")"
  done
  printf '%s\n' README-zh.txt THIRD-PARTY-NOTICES.txt
}

# example_host URL-OR-NAME: whether the host it names is one of the names
# kept for examples and tests (example, example.com, .net and .org, and
# anything under them or under test, invalid or localhost), which no
# school can reach.
example_host() {
  local host=${1#*://}
  host=${host%%/*}
  host=${host##*@}
  case $host in
    \[*) ;;
    *) host=${host%%:*} ;;
  esac
  host=${host%.}
  host=${host,,}
  case .$host in
    *.example | *.example.com | *.example.net | *.example.org | *.test | *.invalid | *.localhost)
      return 0 ;;
  esac
  return 1
}

# release_settings_problem [-DNAME=VALUE...]: prints why a release built with
# these settings (or, for one not given, the environment variable of the
# same name) would report to no real server, and returns 1; returns 0 and
# prints nothing when both settings name real hosts. NETCHECK_ALLOW_EXAMPLE_
# SETTINGS=1 lets example hosts through, for the tests' own releases; a
# missing setting is refused even then.
release_settings_problem() {
  local arg url=${NETCHECK_SERVER_BASE_URL:-} domain=${NETCHECK_PROBE_DOMAIN:-} problems=()
  for arg in "$@"; do
    case $arg in
      -DNETCHECK_SERVER_BASE_URL=* | -DNETCHECK_SERVER_BASE_URL:*=*) url=${arg#*=} ;;
      -DNETCHECK_PROBE_DOMAIN=* | -DNETCHECK_PROBE_DOMAIN:*=*) domain=${arg#*=} ;;
    esac
  done
  local allow=${NETCHECK_ALLOW_EXAMPLE_SETTINGS:-0}
  if [ -z "$url" ]; then
    problems+=("NETCHECK_SERVER_BASE_URL is not set")
  elif [ "$allow" != 1 ] && example_host "$url"; then
    problems+=("NETCHECK_SERVER_BASE_URL is an example ($url)")
  fi
  if [ -z "$domain" ]; then
    problems+=("NETCHECK_PROBE_DOMAIN is not set")
  elif [ "$allow" != 1 ] && example_host "$domain"; then
    problems+=("NETCHECK_PROBE_DOMAIN is an example ($domain)")
  fi
  [ ${#problems[@]} -eq 0 ] && return 0
  local joined
  joined=$(printf '%s; ' "${problems[@]}")
  {
    echo "release: refused: ${joined%; }."
    echo "A release reports to the collection server and probes the zone built into it. Name yours:"
    echo "  ./dev release -DNETCHECK_SERVER_BASE_URL=https://your-collector/ -DNETCHECK_PROBE_DOMAIN=your-probe-zone"
    echo "(or set the environment variables NETCHECK_SERVER_BASE_URL and NETCHECK_PROBE_DOMAIN)."
  } >&2
  return 1
}

# release_settings [-DNAME=VALUE...]: the arguments, with the two settings
# added from the environment where the arguments do not name them.
release_settings() {
  local args=("$@")
  if [ -n "${NETCHECK_SERVER_BASE_URL:-}" ] && ! printf '%s\n' "$@" | grep -q '^-DNETCHECK_SERVER_BASE_URL[:=]'; then
    args+=("-DNETCHECK_SERVER_BASE_URL=$NETCHECK_SERVER_BASE_URL")
  fi
  if [ -n "${NETCHECK_PROBE_DOMAIN:-}" ] && ! printf '%s\n' "$@" | grep -q '^-DNETCHECK_PROBE_DOMAIN[:=]'; then
    args+=("-DNETCHECK_PROBE_DOMAIN=$NETCHECK_PROBE_DOMAIN")
  fi
  [ ${#args[@]} -eq 0 ] || printf '%s\n' "${args[@]}"
}

# npm_locked NAME DIR: the packages that DIR/package.json and
# DIR/package-lock.json pin, installed into the cache entry NAME-HASH (HASH
# from the lock file), whose path it prints; they are in its node_modules/.
npm_locked() {
  local lock=$2/package-lock.json dest
  dest=$(cache_root)/$1-$(cache_hash <"$lock")
  cache_entry "$dest" "package-lock.json $(sha256sum <"$lock" | cut -d' ' -f1)" npm_ci "$2"
  echo "$dest"
}

# npm_ci FROM DEST: installs in DEST exactly the packages FROM's lock file
# names. npm ci refuses a tarball whose hash differs from the lock file's;
# no install scripts are run.
npm_ci() {
  command -v npm >/dev/null || {
    echo "npm is needed for $1/package.json (Debian: apt-get install npm)" >&2
    exit 1
  }
  cp "$1/package.json" "$1/package-lock.json" "$2/"
  (cd "$2" && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error >&2)
}
