#!/bin/sh
# Installs, upgrades, removes and purges the package with dpkg on a throwaway
# copy of this machine: an overlay over / whose changes go to a tmpfs, in the
# private mount namespace this script runs in, entered with chroot. No
# systemd runs there, whatever this machine runs, so the maintainer scripts
# take their offline path and must still succeed.
# Usage (as root, under unshare --mount): dpkg_in_overlay.sh DEB DEB_NEXT DIR
set -eu
here=$(cd "$(dirname "$0")" && pwd)
. "$here/common.sh"
deb=$1
deb_next=$2
dir=$3

mount -t tmpfs tmpfs "$dir"
mkdir "$dir/upper" "$dir/work" "$dir/root"
mount -t overlay overlay -o "lowerdir=/,upperdir=$dir/upper,workdir=$dir/work" "$dir/root"
root=$dir/root
mount -t proc proc "$root/proc"
mount --rbind /dev "$root/dev"
# An empty /run: no /run/systemd/system, as on a machine without systemd.
mount -t tmpfs tmpfs "$root/run"
mount -t tmpfs tmpfs "$root/tmp"
cp "$deb" "$root/tmp/package.deb"
cp "$deb_next" "$root/tmp/package-next.deb"

in_root() {
    chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin "$@"
}
# dpkg_step ARGS...: runs dpkg, showing its output only when it fails.
dpkg_step() {
    in_root dpkg "$@" >"$dir/dpkg.log" 2>&1 || { cat "$dir/dpkg.log" >&2; fail "dpkg $*"; }
}
installed_version() {
    in_root dpkg-query -W -f='${Status} ${Version}' authorize-redirect 2>/dev/null || true
}

site=$root/srv/authorize-redirect
link=$root/etc/systemd/system/sockets.target.wants/authorize-redirect.socket
metrics_link=$root/etc/systemd/system/sockets.target.wants/authorize-redirect-metrics.socket
state=$root/var/lib/systemd/deb-systemd-helper-enabled

# Whatever this machine has of the package is not part of the test.
in_root dpkg --purge authorize-redirect >/dev/null 2>&1 || true
rm -rf "$site"

dpkg_step -i /tmp/package.deb
case $(installed_version) in "install ok installed "*) ;; *) fail "not installed: $(installed_version)" ;; esac
test -d "$site/api" || fail "install made no $site/api"
test -L "$link" || fail "install did not enable the socket"
test ! -e "$metrics_link" || fail "install enabled the metrics socket"

dpkg_step -i /tmp/package-next.deb
case $(installed_version) in *+next) ;; *) fail "not upgraded: $(installed_version)" ;; esac
test -L "$link" || fail "upgrade disabled the socket"

# An administrator's choice outlives upgrades.
in_root systemctl disable authorize-redirect.socket >/dev/null 2>&1
test ! -e "$link" || fail "systemctl disable left $link"
dpkg_step -i /tmp/package-next.deb
test ! -e "$link" || fail "upgrade enabled the socket the administrator disabled"
in_root systemctl enable authorize-redirect.socket >/dev/null 2>&1
in_root systemctl enable authorize-redirect-metrics.socket >/dev/null 2>&1
test -L "$metrics_link" || fail "systemctl enable made no $metrics_link"
dpkg_step -i /tmp/package-next.deb
test -L "$metrics_link" || fail "upgrade disabled the metrics socket the administrator enabled"

# The operator's environment file is never the package's to remove.
mkdir -p "$site/music/explore"
echo SPOTIFY_CLIENT_ID=kept > "$site/music/explore/.env"

dpkg_step -r authorize-redirect
test ! -e "$root/usr/bin/authorize-redirect" || fail "remove left the binary"
test ! -e "$root/usr/lib/systemd/system/authorize-redirect.socket" || fail "remove left the socket unit"

dpkg_step -P authorize-redirect
[ -z "$(installed_version)" ] || [ "$(installed_version)" = "unknown ok not-installed " ] ||
    fail "not purged: $(installed_version)"
test ! -L "$link" || fail "purge left $link"
test ! -L "$metrics_link" || fail "purge left $metrics_link"
for left in "$state"/authorize-redirect*; do
    [ ! -e "$left" ] || fail "purge left the enablement state $left"
done
test ! -e "$site/api" || fail "purge left $site/api"
[ "$(cat "$site/music/explore/.env")" = SPOTIFY_CLIENT_ID=kept ] || fail "purge touched the operator's file"
