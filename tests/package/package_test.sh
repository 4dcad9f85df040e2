#!/bin/sh
# Builds the .deb from the build tree, unpacks it into a temporary folder
# and checks what lands where; verifies the systemd units.
# Usage: package_test.sh BUILD_DIR
set -eu
build=$1
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
(cd "$build" && cpack -G DEB -B "$out" >/dev/null)
deb=$(ls "$out"/*.deb)
dpkg-deb -x "$deb" "$out/root"
[ "$(dpkg-deb -f "$deb" Package)" = authorize-redirect ]
test -x "$out/root/usr/bin/authorize-redirect"
unit="$out/root/usr/lib/systemd/system/authorize-redirect.service"
socket="$out/root/usr/lib/systemd/system/authorize-redirect.socket"
test -f "$unit"
test -f "$socket"
grep -qx 'ListenStream=9753' "$socket"
grep -qx 'BindIPv6Only=both' "$socket"
test -f "$out/root/usr/share/doc/authorize-redirect/deploy.md"
grep -qx 'WorkingDirectory=/srv/authorize-redirect/api' "$unit"
grep -qx 'Restart=on-failure' "$unit"
# The unit as installed names /usr/bin; verify it against the unpacked binary.
sed "s|^ExecStart=/usr/bin/|ExecStart=$out/root/usr/bin/|" "$unit" > "$out/authorize-redirect.service"
cp "$socket" "$out/authorize-redirect.socket"
systemd-analyze verify "$out/authorize-redirect.service" "$out/authorize-redirect.socket"
echo "package ok: $(basename "$deb")"
