#!/bin/sh
# The package built twice from one source is the same, byte for byte: once
# from the build tree given, once from a copy of its source (the files
# touched now) configured alike in a fresh tree elsewhere, later, under
# another umask. Then what a difference would have come from, each checked
# on its own so that a failure says which: every file and member stamped
# with the changelog's latest date, owned by root, the archive's members
# rw-r--r--, and no path of either tree in any file.
# Usage: reproducible_test.sh BUILD_DIR
set -eu
here=$(cd "$(dirname "$0")" && pwd)
. "$here/common.sh"
build=$(cd "$1" && pwd)
source=$(cd "$here/../.." && pwd)
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

cached() {
    sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"
}
# The options that shape what is installed; the tests are not packaged.
options="-DBUILD_TESTING=OFF -DBUILD_BENCHMARKS=OFF"
for name in CMAKE_BUILD_TYPE CMAKE_CXX_COMPILER CMAKE_CXX_FLAGS AUTHORIZE_HOST SITE_HOST HARDENING \
    WITH_IO_URING STATIC_BINARY; do
    value=$(cached "$name")
    [ -z "$value" ] || options="$options -D$name=$value"
done

mkdir "$out/first" "$out/second"
make_debs "$build" "$out/first"
first=$deb

# The copy: what git tracks or would (the tree as it stands, build trees
# left out), every file's time now; a source without git is used in place.
other=$out/another/folder/for/the/same/source
mkdir -p "$other"
if git -C "$source" rev-parse --show-toplevel >/dev/null 2>&1; then
    (cd "$source" && git ls-files -z --cached --others --exclude-standard |
        xargs -0 sh -c 'for f; do [ -e "$f" ] && printf "%s\0" "$f"; done' sh |
        tar --null -T - -cf -) | tar -xmf - -C "$other"
    copy=$other
else
    copy=$source
fi
sleep 1
(
    umask 027
    cmake -S "$copy" -B "$other-build" $options >"$out/second/build.log" 2>&1 &&
        cmake --build "$other-build" -j "$(nproc)" >>"$out/second/build.log" 2>&1
) || { cat "$out/second/build.log" >&2; fail "the second build"; }
rm "$out/second/build.log"
# In a subshell for its umask, so its $deb is not this shell's.
(umask 027 && make_debs "$other-build" "$out/second")
second=$out/second/$(basename "$first")
[ -f "$second" ] || fail "the second build made no $(basename "$first")"

epoch=$(date -u -d "$(dpkg-parsechangelog -l "$source/packaging/deb/changelog" -S Date)" +%s)
python3 - "$first" "$epoch" <<'EOF' || fail "the package's members and files"
import subprocess, sys, tarfile, io
deb, epoch = sys.argv[1], int(sys.argv[2])
bad = []
for name in subprocess.run(["ar", "t", deb], capture_output=True, text=True, check=True).stdout.split():
    body = subprocess.run(["ar", "p", deb, name], capture_output=True, check=True).stdout
    if name.startswith(("control.tar", "data.tar")):
        with tarfile.open(fileobj=io.BytesIO(body)) as tar:
            for m in tar.getmembers():
                if m.mtime != epoch:
                    bad.append(f"{name} {m.name}: time {m.mtime}, not {epoch}")
                if (m.uid, m.gid, m.uname, m.gname) != (0, 0, "root", "root"):
                    bad.append(f"{name} {m.name}: owner {m.uid}:{m.gid} {m.uname}:{m.gname}")
        # gzip's header time, bytes 4 to 8.
        if name.endswith(".gz") and body[4:8] != b"\0\0\0\0":
            bad.append(f"{name}: a gzip time stamp")
# ar's own header: the time is bytes 16 to 28 of each member's header.
with open(deb, "rb") as f:
    data = f.read()
offset = 8
while offset < len(data):
    header = data[offset:offset + 60]
    if int(header[16:28]) != epoch:
        bad.append(f"ar member {header[:16].decode().strip()}: time {int(header[16:28])}")
    if header[40:48].strip() != b"100644":
        bad.append(f"ar member {header[:16].decode().strip()}: mode {header[40:48].decode().strip()}")
    offset += 60 + int(header[48:58])
    offset += offset % 2
for line in bad:
    print(line, file=sys.stderr)
sys.exit(1 if bad else 0)
EOF

dpkg-deb -x "$first" "$out/root"
leaks=$(grep -rlF -e "$source" -e "$build" -e "$other" "$out/root" || true)
[ -z "$leaks" ] || fail "a build path in $leaks"

if ! cmp -s "$first" "$second"; then
    # Which files differ, by content or by what the listing shows.
    for deb in "$first" "$second"; do
        { dpkg-deb --ctrl-tarfile "$deb" | tar -xOf - ./md5sums; dpkg-deb -c "$deb"; } > "$deb.contents"
    done
    diff "$first.contents" "$second.contents" >&2 || true
    fail "two builds differ: $(sha256sum "$first" "$second")"
fi
echo "reproducible: $(sha256sum "$first")"
