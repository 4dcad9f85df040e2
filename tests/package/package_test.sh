#!/bin/sh
# Builds the .deb from the build tree and checks it as Debian's tools and
# an operator would: what lands where, the version against the changelog
# and the site, the systemd units with systemd-analyze, lintian with no tag
# (pedantic ones included) the package does not override, and then install,
# upgrade, remove and purge with dpkg on a throwaway copy of this machine
# where no systemd runs (that part needs root; without it the test ends as
# skipped, status 77).
# Usage: package_test.sh BUILD_DIR
set -eu
here=$(cd "$(dirname "$0")" && pwd)
. "$here/common.sh"
build=$1
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
make_debs "$build" "$out"
dpkg-deb -x "$deb" "$out/root"
[ "$(dpkg-deb -f "$deb" Package)" = authorize-redirect ]
# The version is the changelog's latest, then the site the build is for;
# the changelog shipped names it whole.
changelog_version=$(dpkg-parsechangelog -l "$here/../../packaging/deb/changelog" -S Version)
site=$(sed -n 's/^SITE_HOST:[A-Z]*=//p' "$build/CMakeCache.txt" | sed 's/[^A-Za-z0-9.+~]/~/g')
[ "$version" = "$changelog_version+$site" ] ||
    fail "package version $version, changelog $changelog_version, site $site"
zcat "$out/root/usr/share/doc/authorize-redirect/changelog.gz" > "$out/changelog"
shipped_version=$(dpkg-parsechangelog -l "$out/changelog" -S Version)
[ "$version" = "$shipped_version" ] ||
    fail "package version $version, shipped changelog $shipped_version"
test -x "$out/root/usr/bin/authorize-redirect"
test -x "$out/root/usr/bin/authorize-redirect-check"
unit="$out/root/usr/lib/systemd/system/authorize-redirect.service"
socket="$out/root/usr/lib/systemd/system/authorize-redirect.socket"
metrics="$out/root/usr/lib/systemd/system/authorize-redirect-metrics.socket"
test -f "$unit"
test -f "$socket"
test -f "$metrics"
grep -qx 'ListenStream=9753' "$socket"
grep -qx 'BindIPv6Only=both' "$socket"
# The service tells its two sockets apart by name: systemd passes those of
# two units in no set order.
grep -qx 'FileDescriptorName=http' "$socket"
grep -qx 'ListenStream=127.0.0.1:9754' "$metrics"
grep -qx 'FileDescriptorName=metrics' "$metrics"
grep -qx 'Service=authorize-redirect.service' "$metrics"
# Opt-in: a service that named it (Sockets=, Wants=) would start it too.
! grep -q 'authorize-redirect-metrics' "$unit" || fail "the service unit names the metrics socket"
doc="$out/root/usr/share/doc/authorize-redirect"
test -f "$doc/deploy.md"
test -f "$doc/examples/env.example"
test -f "$doc/examples/nginx/authorize-redirect.conf"
test -f "$out/root/usr/share/authorize-redirect/authorize-redirect-alerts.yaml"
man="$out/root/usr/share/man/man8"
zcat "$man/authorize-redirect.8.gz" | grep -q "^\.TH .* \"authorize-redirect $version\"" ||
    fail "the manual page names another version than $version"
[ "$(readlink "$man/authorize-redirect-check.8.gz")" = authorize-redirect.8.gz ]
grep -qx 'WorkingDirectory=/srv/authorize-redirect/api' "$unit"
grep -qx 'Restart=on-failure' "$unit"
grep -qx 'StartLimitIntervalSec=0' "$unit"
# The unit as installed names /usr/bin; verify it against the unpacked binary.
sed "s|^ExecStart=/usr/bin/|ExecStart=$out/root/usr/bin/|" "$unit" > "$out/authorize-redirect.service"
cp "$socket" "$metrics" "$out/"
verified=$(systemd-analyze verify "$out/authorize-redirect.service" "$out/authorize-redirect.socket" \
    "$out/authorize-redirect-metrics.socket" 2>&1) ||
    fail "systemd-analyze verify: $verified"
[ -z "$verified" ] || fail "systemd-analyze verify: $verified"

# lintian refuses to be trusted as root; it only reads the package.
chmod 755 "$out"
as_user=""
[ "$(id -u)" -ne 0 ] || as_user="setpriv --reuid=nobody --regid=nogroup --clear-groups env HOME=/nonexistent"
# Every tag counts, the pedantic ones too, unless the package overrides it
# with its reason.
$as_user lintian -I --pedantic --fail-on error,warning,info,pedantic "$deb" || fail "lintian"

if [ "$(id -u)" -ne 0 ]; then
    echo "package ok: $(basename "$deb"); the dpkg test needs root: skipped" >&2
    exit 77
fi
mkdir "$out/overlay"
unshare --mount --propagation private sh "$here/dpkg_in_overlay.sh" "$deb" "$deb_next" "$out/overlay"
echo "package ok: $(basename "$deb")"
