#!/bin/sh
# Reads each executable as lintian and a reviewer would, and fails on any
# hardening it lacks: a position independent executable (ELF type DYN),
# every symbol bound at start (BIND_NOW, FLAGS_1 NOW), a read-only GOT after
# relocation (GNU_RELRO), stack canaries (__stack_chk_fail), the checked
# variants of the C library's functions (__*_chk) where it calls any that
# has one, and the IBT and SHSTK markings of -fcf-protection.
#
# The linker marks an executable for IBT and SHSTK only when every object
# it links carries the marking, the C runtime's start files included; where
# those lack it (a C library built without CET), each of the project's own
# objects must carry it instead.
#
# Each file is read with elf_facts.py, from its ELF structures (type,
# dynamic section, program headers, symbol tables, GNU property notes),
# not from readelf's report, whose wording is binutils' to change.
#
# Usage: hardening_test.sh BUILD_DIR BINARY...
# FORTIFIED=0 in the environment where the build has no checked variants
# (unoptimised); CXX names the compiler, whose start files are read.
# Skipped (status 77) without python3.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=$1
shift
command -v python3 >/dev/null 2>&1 || { echo "python3 is missing: skipped" >&2; exit 77; }
facts() {
    python3 "$here/elf_facts.py" "$1"
}

# The C library's functions that have checked variants.
fortifiable="asprintf confstr dprintf fdelt fgets fgets_unlocked fgetws fgetws_unlocked
fprintf fread fread_unlocked fwprintf getcwd getdomainname getgroups gethostname
getlogin_r gets getwd longjmp mbsnrtowcs mbsrtowcs mbstowcs mempcpy obstack_printf
obstack_vprintf poll ppoll pread64 pread printf ptsname_r read readlink readlinkat
realpath recv recvfrom snprintf sprintf stpcpy stpncpy strcat strcpy strncat strncpy
swprintf syslog ttyname_r vasprintf vdprintf vfprintf vfwprintf vprintf vsnprintf
vsprintf vswprintf vsyslog vwprintf wcpcpy wcpncpy wcrtomb wcscat wcscpy wcsncat
wcsncpy wcsnrtombs wcsrtombs wcstombs wctomb wmempcpy wprintf memcpy memmove memset"

failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

cet_marked() {
    facts "$1" 2>/dev/null | grep -qx 'ibt_shstk yes'
}

# Whether the start files leave the linker room to mark an executable.
start_files_marked=yes
for start in crti.o crtn.o Scrt1.o; do
    file=$(${CXX:-c++} -print-file-name=$start 2>/dev/null) || continue
    [ -f "$file" ] || continue
    cet_marked "$file" || start_files_marked=no
done
[ "$start_files_marked" = yes ] ||
    echo "the C runtime's start files carry no IBT/SHSTK marking, so no executable can: the project's objects are checked for it" >&2

for binary in "$@"; do
    name=$(basename "$binary")
    [ -f "$binary" ] || { fail "$name: not built"; continue; }
    known=$(facts "$binary") || { fail "$name: not an ELF file"; continue; }
    echo "$known" | grep -qx 'type DYN' || fail "$name: not a position independent executable"
    echo "$known" | grep -qx 'flags_1_now yes' || fail "$name: symbols not bound at start (no FLAGS_1 NOW)"
    echo "$known" | grep -qx 'bind_now yes' || fail "$name: no BIND_NOW"
    echo "$known" | grep -qx 'gnu_relro yes' || fail "$name: no GNU_RELRO segment"

    # Function names, referenced or (linked statically) defined, without
    # their versions.
    functions=$(echo "$known" | sed -n 's/^func //p')
    echo "$functions" | grep -qx '__stack_chk_fail' || fail "$name: no stack protector (__stack_chk_fail)"
    if [ "${FORTIFIED:-1}" = 1 ]; then
        used=$(for f in $fortifiable; do echo "$functions" | grep -x "$f" || true; done)
        checked=$(echo "$functions" | grep -E '^__[a-z0-9_]+_chk$' | grep -vx '__stack_chk_fail' || true)
        [ -z "$used" ] || [ -n "$checked" ] ||
            fail "$name: calls $(echo $used) but no checked variant (__*_chk)"
    fi

    [ "$start_files_marked" = no ] || echo "$known" | grep -qx 'ibt_shstk yes' ||
        fail "$name: no IBT, SHSTK property note"
done

# The project's own objects, which -fcf-protection marks whatever the
# start files are.
objects=$(find "$build/CMakeFiles" -path '*.dir/*' -name '*.o')
[ -n "$objects" ] || fail "no objects under $build/CMakeFiles"
for object in $objects; do
    cet_marked "$object" || fail "${object#"$build"/}: no IBT, SHSTK property note"
done

[ "$failures" -eq 0 ] || exit 1
echo "hardening ok: $*"
