# Sourced by the package tests. make_debs BUILD OUT builds the package from
# the build tree BUILD into the folder OUT and sets $deb to it, and $deb_next
# to the same package with a higher version, for upgrades.
make_debs() {
    (cd "$1" && cpack -G DEB -B "$2" >"$2/cpack.log" 2>&1) || { cat "$2/cpack.log" >&2; fail "cpack"; }
    rm "$2/cpack.log"
    deb=$(ls "$2"/*.deb)
    version=$(dpkg-deb -f "$deb" Version)
    dpkg-deb -R "$deb" "$2/next"
    sed -i "s/^Version: .*/Version: $version+next/" "$2/next/DEBIAN/control"
    deb_next="$2/next.deb"
    dpkg-deb --root-owner-group -b "$2/next" "$deb_next" >/dev/null
    rm -rf "$2/next" "$2/_CPack_Packages"
}

# fail MESSAGE: says what went wrong and ends the test.
fail() {
    echo "FAIL: $*" >&2
    exit 1
}
