#!/usr/bin/env bash
# Checks the packages release/package_collector.sh left in a release
# directory, as a distribution and an operator would: that a second build
# gives the same bytes, lintian on the .deb,
# each package's metadata and files, and each one installed, installed
# again over itself (an upgrade's path through the maintainer scripts) and
# removed in a scratch root, its maintainer scripts run for real.
#
#   release/check_collector_packages.sh [--dist DIR] [ARCH...]
#
# DIR is dist/ unless given; ARCH this machine's (uname -m) unless given. The scratch root is
# this machine's own system seen through an overlay whose writes go to a
# tmpfs, in a mount namespace of the check's own: the packages' libraries,
# adduser, useradd and deb-systemd-helper are the machine's, and nothing the
# packages do reaches it. A package of another architecture than the
# machine's needs that architecture's libraries installed here
# (scripts/install-deps.sh collector-ARCH); its program runs under
# qemu-user.
# Prints one line per failed check and exits 1 if any failed. Runs as root,
# through sudo when started by another user.
set -euo pipefail
shopt -s inherit_errexit
[ "$(id -u)" -eq 0 ] || exec sudo "$0" "$@"
# Every mount below ends with this namespace, whatever happens to the script.
[ -n "${NETCHECK_CHECK_NAMESPACE:-}" ] ||
  exec env NETCHECK_CHECK_NAMESPACE=1 unshare --mount --propagation private "$0" "$@"

root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=release/common.sh
. "$root/release/common.sh"
dist=$(release_dir "$@")
[ "${1:-}" != --dist ] || shift 2
[ $# -gt 0 ] || set -- "$(uname -m)"
cd "$root"
version=$(project_version)
name=netcheck-collector
failed=0
fail() {
  echo "check_collector_packages: $*" >&2
  failed=$((failed + 1))
}

work=$(mktemp -d "${TMPDIR:-/tmp}/netcheck-check-collector.XXXXXX")
# The scratch roots are unmounted before anything is removed: a removal
# through a mounted root would reach into what it shows.
cleanup() {
  local mounted
  mounted=$(findmnt -rn -o TARGET | grep -F "$work/" | sort -r) || true
  [ -z "$mounted" ] || echo "$mounted" | xargs -r -d '\n' umount -l
  if findmnt -rn -o TARGET | grep -qF "$work/"; then
    echo "check_collector_packages: $work is still mounted; left in place" >&2
  else
    rm -rf --one-file-system "$work"
  fi
}
trap cleanup EXIT

# scratch_root NAME: mounts a fresh scratch root at $work/NAME/root and
# prints its path; its writes land in $work/NAME/upper.
scratch_root() {
  local dir=$work/$1
  mkdir -p "$dir"
  mount -t tmpfs -o mode=0755 tmpfs "$dir"
  mkdir -p "$dir/upper" "$dir/overlay-work" "$dir/root"
  mount -t overlay overlay -o "lowerdir=/,upperdir=$dir/upper,workdir=$dir/overlay-work" "$dir/root"
  # A chroot's own /dev, /run and /tmp: no systemd runs in it, so the
  # maintainer scripts leave services alone, as they must in a chroot.
  mount -t tmpfs -o mode=0755 tmpfs "$dir/root/dev"
  local node
  for node in "null 1 3" "zero 1 5" "random 1 8" "urandom 1 9"; do
    # shellcheck disable=SC2086
    set -- $node
    mknod -m 666 "$dir/root/dev/$1" c "$2" "$3"
  done
  mount -t tmpfs -o mode=0755 tmpfs "$dir/root/run"
  mount -t tmpfs -o mode=1777 tmpfs "$dir/root/tmp"
  echo "$dir/root"
}

# changes NAME: what a scratch root's writes left: every file, link and
# whiteout, and every directory of this package, but the package managers'
# databases and logs and the account files (the system user stays).
changes() {
  (cd "$work/$1/upper" && find . \( -path ./var/lib/dpkg -o -path ./var/lib/rpm -o \
    -path ./var/log -o -path ./var/cache -o -path ./dev -o -path ./run -o -path ./tmp \) -prune -o \
    \( ! -type d -o -name "*$name*" \) -print |
    grep -Ev '^\./etc/((passwd|group|shadow|gshadow|subuid|subgid)-?|\.pwd\.lock)$' |
    LC_ALL=C sort) || true
}

# installed_ok ROOT ARCH PACKAGE UNIT-DIR: what both packages install.
installed_ok() {
  local r=$1 arch=$2 package=$3 unitdir=$4
  grep -q "^$name:[^:]*:[0-9]*:[0-9]*:[^:]*:/var/lib/$name:" "$r/etc/passwd" ||
    fail "$package: no system user $name with the home /var/lib/$name"
  grep -q "^$name:" "$r/etc/group" || fail "$package: no group $name"
  local uid
  uid=$(awk -F: -v u="$name" '$1 == u { print $3 }' "$r/etc/passwd")
  if [ -z "$uid" ] || [ "$uid" -ge 1000 ]; then
    fail "$package: $name's uid ${uid:-none} is no system uid"
  fi
  local conf=/etc/$name/collector.conf
  cmp -s "$r$conf" deploy/collector.conf || fail "$package: $conf is not deploy/collector.conf"
  local mode
  mode=$(chroot "$r" stat -c '%a %U:%G' "$conf" 2>&1) || true
  [ "$mode" = "640 root:$name" ] || fail "$package: $conf is $mode, not 640 root:$name"
  cmp -s "$r$unitdir/$name.service" "deploy/systemd/$name.service" ||
    fail "$package: $unitdir/$name.service is not deploy/systemd/$name.service"
  zcat "$r/usr/share/man/man8/$name.8.gz" 2>/dev/null |
    grep -q "^\.TH NETCHECK\\\\-COLLECTOR 8 .*netcheck $version" ||
    fail "$package: no man page man8/$name.8 of version $version"
  local runner=() out
  # Another architecture's program runs under qemu-user with its own
  # loader and libraries, the machine's multiarch packages.
  [ "$arch" = "$(uname -m)" ] || runner=("qemu-$arch-static")
  out=$(chroot "$r" "${runner[@]}" /usr/bin/$name --version 2>&1) || true
  [ "$out" = "$name $version" ] || fail "$package: $name --version says: $out"
  # Installed, not enabled: the operator enables the service.
  # (-L: the link points into the scratch root, not into this machine.)
  [ ! -L "$r/etc/systemd/system/multi-user.target.wants/$name.service" ] ||
    fail "$package: the service was enabled on installation"
}

# The same commit gives the same bytes.
release/package_collector.sh --dist "$work/again" "$@" >/dev/null
for arch in "$@"; do
  for p in "$(deb_file "$name" "$version" "$arch")" "$(rpm_file "$name" "$version" "$arch")"; do
    cmp -s "$dist/$p" "$work/again/$p" || fail "$p: a second build gives other bytes"
  done
done

for arch in "$@"; do
  deb=$(deb_file "$name" "$version" "$arch")
  [ -f "$dist/$deb" ] || { fail "no $dist/$deb (release/package_collector.sh)"; continue; }
  # Warnings fail too: each is fixed, or overridden in the package with its
  # reason. lintian leaves its scratch files in TMPDIR.
  TMPDIR=$work lintian --fail-on error,warning --tag-display-limit 0 "$dist/$deb" \
    >"$work/lintian.log" 2>&1 ||
    fail "$deb: lintian: $(grep -v 'root privileges' "$work/lintian.log" | tr '\n' ' ')"
  conffiles=$(dpkg-deb -I "$dist/$deb" conffiles 2>/dev/null)
  [ "$conffiles" = "$(printf '%s\n' "/etc/$name/collector.conf" "/etc/nginx/sites-available/$name")" ] ||
    fail "$deb: conffiles are: $(echo "$conffiles" | tr '\n' ' ')"
  depends=$(dpkg-deb -f "$dist/$deb" Depends)
  for lib in libc6 libsqlite3-0 libpq5 libtomlplusplus3 adduser; do
    [[ ", $depends," == *", $lib "* || ", $depends," == *", $lib,"* ]] ||
      fail "$deb: Depends lacks $lib: $depends"
  done

  r=$(scratch_root "deb-$arch")
  before=$(changes "deb-$arch")
  # dpkg runs inside the scratch root, as on a machine of its own: it
  # resolves the settings file's group there.
  cp "$dist/$deb" "$r/tmp/"
  dpkg_in=(chroot "$r" dpkg --log=/dev/null)
  if "${dpkg_in[@]}" -i "/tmp/$deb" >"$work/dpkg.log" 2>&1; then
    installed_ok "$r" "$arch" "$deb" /lib/systemd/system
    cmp -s "$r/etc/nginx/sites-available/$name" "deploy/nginx/$name.conf" ||
      fail "$deb: /etc/nginx/sites-available/$name is not deploy/nginx/$name.conf"
    if [ -L "$r/etc/nginx/sites-enabled/$name" ] || [ -e "$r/etc/nginx/sites-enabled/$name" ]; then
      fail "$deb: the nginx site was enabled"
    fi
    [ -f "$r/usr/share/doc/$name/copyright" ] || fail "$deb: no copyright file"
    zcat "$r/usr/share/doc/$name/changelog.gz" 2>/dev/null |
      dpkg-parsechangelog -l - -S Version 2>/dev/null | grep -qx "$version" ||
      fail "$deb: its changelog's newest version is not $version"
    # The operator's edit survives the package installed over itself, and
    # the settings keep their owner.
    echo "# the operator's" >>"$r/etc/$name/collector.conf"
    if "${dpkg_in[@]}" -i "/tmp/$deb" >>"$work/dpkg.log" 2>&1; then
      tail -n 1 "$r/etc/$name/collector.conf" | grep -qx "# the operator's" ||
        fail "$deb: an upgrade replaced the edited collector.conf"
      mode=$(chroot "$r" stat -c '%a %U:%G' "/etc/$name/collector.conf" 2>&1) || true
      [ "$mode" = "640 root:$name" ] || fail "$deb: after an upgrade collector.conf is $mode"
    else
      fail "$deb: dpkg -i over itself fails: $(cat "$work/dpkg.log")"
    fi
    if "${dpkg_in[@]}" --purge "$name" >>"$work/dpkg.log" 2>&1; then
      grep -q "^$name:" "$r/etc/passwd" || fail "$deb: purge removed the system user"
      ! chroot "$r" dpkg-statoverride --list "/etc/$name/collector.conf" >/dev/null ||
        fail "$deb: purge left the statoverride of collector.conf"
      after=$(changes "deb-$arch")
      [ "$after" = "$before" ] ||
        fail "$deb: left behind: $(diff <(echo "$before") <(echo "$after") | grep '^>' | tr '\n' ' ')"
    else
      fail "$deb: dpkg --purge fails: $(cat "$work/dpkg.log")"
    fi
  else
    fail "$deb: dpkg -i fails: $(cat "$work/dpkg.log")"
  fi

  rpm=$(rpm_file "$name" "$version" "$arch")
  [ -f "$dist/$rpm" ] || { fail "no $dist/$rpm (release/package_collector.sh)"; continue; }
  for expect in "NAME=$name" "VERSION=$version" "RELEASE=1" "ARCH=$arch"; do
    found=$(rpm -qp --queryformat "%{${expect%%=*}}" "$dist/$rpm" 2>/dev/null)
    [ "$found" = "${expect#*=}" ] || fail "$rpm: ${expect%%=*} is '$found', not '${expect#*=}'"
  done
  [ "$(rpm -qp --configfiles "$dist/$rpm" 2>/dev/null)" = "/etc/$name/collector.conf" ] ||
    fail "$rpm: the configuration files are: $(rpm -qp --configfiles "$dist/$rpm" | tr '\n' ' ')"
  requires=$(rpm -qp --requires "$dist/$rpm" 2>/dev/null)
  for lib in libsqlite3.so.0 libpq.so.5 libtomlplusplus.so.3; do
    grep -q "^$lib(" <<<"$requires" || fail "$rpm: does not require $lib: $(echo "$requires" | tr '\n' ' ')"
  done
  rpm -qp --changelog "$dist/$rpm" 2>/dev/null | head -n 1 | grep -q " - $version-1\$" ||
    fail "$rpm: its %changelog's newest entry is not $version-1"

  r=$(scratch_root "rpm-$arch")
  # The RPM distributions' preset policy, which Debian's systemd lacks: a
  # service no preset file names stays disabled.
  mkdir -p "$r/usr/lib/systemd/system-preset"
  echo 'disable *' >"$r/usr/lib/systemd/system-preset/99-default-disable.preset"
  before=$(changes "rpm-$arch")
  rpm_in=(rpm --root "$r" --dbpath /var/lib/rpm)
  "${rpm_in[@]}" --initdb
  # The machine is Debian: its libraries are not in the rpm database.
  if "${rpm_in[@]}" -i --ignorearch --nodeps "$dist/$rpm" >"$work/rpm.log" 2>&1; then
    installed_ok "$r" "$arch" "$rpm" /usr/lib/systemd/system
    cmp -s "$r/usr/share/$name/nginx-site.conf" "deploy/nginx/$name.conf" ||
      fail "$rpm: /usr/share/$name/nginx-site.conf is not deploy/nginx/$name.conf"
    [ -f "$r/usr/share/licenses/$name/COPYRIGHT" ] || fail "$rpm: no COPYRIGHT installed"
    if "${rpm_in[@]}" -e "$name" >>"$work/rpm.log" 2>&1; then
      grep -q "^$name:" "$r/etc/passwd" || fail "$rpm: erasing removed the system user"
      after=$(changes "rpm-$arch")
      [ "$after" = "$before" ] ||
        fail "$rpm: left behind: $(diff <(echo "$before") <(echo "$after") | grep '^>' | tr '\n' ' ')"
    else
      fail "$rpm: rpm -e fails: $(cat "$work/rpm.log")"
    fi
  else
    fail "$rpm: rpm -i fails: $(cat "$work/rpm.log")"
  fi
done

if [ "$failed" -ne 0 ]; then
  echo "check_collector_packages: $failed checks failed" >&2
  exit 1
fi
echo "collector packages ($*): all checks passed" >&2
