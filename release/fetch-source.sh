#!/usr/bin/env bash
# Fetches one Debian source package named in release/sources.lock and unpacks
# it, Debian's patches applied, into DEST/NAME-UPSTREAM-DSC (DSC: the first
# digits of the .dsc's SHA-256); prints that path. DEST defaults to sources/ in
# the release cache (release/common.sh), where an unpacked tree is an entry
# like any other: checked against its manifest on every use.
#
#   release/fetch-source.sh NAME [DEST]
#
# The deb-src entry is passed to apt-get on the command line, with lists of
# its own under DEST, so the machine's sources stay untouched. The .dsc must
# have the SHA-256 pinned in the lock file, and every file it lists must match
# the .dsc's own SHA-256 checksums before anything is unpacked.

set -euo pipefail

name=${1:?usage: fetch-source.sh NAME [DEST]}
root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=release/common.sh
. "$root/release/common.sh"
dest=${2:-$(cache_root)/sources}
mkdir -p "$dest"
dest=$(cd "$dest" && pwd) # apt-get runs in a subdirectory

# The lock file's row, with the upstream version and the directory it is
# unpacked into; fails when the lock has no such row.
row=$(python3 "$root/release/sources_lock.py" "$name")
read -r _ version archive suite dsc_sha _ unpacked <<<"$row"

# download: the .dsc and its files in $dest/download, checked. One apt-get at
# a time: the lists and downloads are shared by every source.
download() {
  local apt_dir=$dest/apt-$archive-$suite lock
  exec {lock}>"$dest/apt.lock"
  flock -w 600 "$lock" || { echo "fetch-source: waited 10 min for $dest/apt.lock" >&2; exit 1; }
  mkdir -p "$apt_dir/lists/partial" "$dest/download"
  echo "deb-src http://deb.debian.org/$archive $suite main" >"$apt_dir/sources.list"
  local apt_opts=(-o "Dir::Etc::SourceList=$apt_dir/sources.list" -o Dir::Etc::SourceParts=/dev/null
                  -o "Dir::State::Lists=$apt_dir/lists" -o Dir::Cache::pkgcache= -o Dir::Cache::srcpkgcache=
                  -o APT::Sandbox::User=root -qq)
  compgen -G "$apt_dir/lists/*Sources*" >/dev/null || apt-get "${apt_opts[@]}" update >&2
  (cd "$dest/download" && apt-get "${apt_opts[@]}" source --download-only "$name=$version" >&2)
  exec {lock}>&-

  echo "$dsc_sha  $dsc_file" | sha256sum --quiet -c - || {
    echo "fetch-source: $dsc_file does not have the pinned SHA-256" >&2
    exit 1
  }
  # Checksums-Sha256 section: " SHA256 SIZE FILE" lines up to the next field.
  awk '/^Checksums-Sha256:/ { on = 1; next } /^[^ ]/ { on = 0 } on { print $1 "  " $3 }' "$dsc_file" |
    (cd "$dest/download" && sha256sum --quiet -c -) || {
    echo "fetch-source: a file of $name does not match its .dsc" >&2
    exit 1
  }
}

# unpack DIR: the checked source in DIR, which dpkg-source creates.
unpack() {
  download
  rmdir "$1"
  # The checksums above are the trust; the maintainers' signature is not
  # checked against a keyring here.
  dpkg-source --no-check -x "$dsc_file" "$1" >&2
}

dsc_file=$dest/download/${name}_${version#*:}.dsc
out=$dest/$unpacked
cache_entry "$out" "$name $version $dsc_sha" unpack
echo "$out"
