#!/usr/bin/env python3
"""What the hardening test asks of an ELF file, read from the file's own
structures rather than from readelf's report, whose wording changes between
binutils versions. For each FILE given, one line per fact:

    file PATH
    type DYN                 the ELF type: NONE, REL, EXEC, DYN or CORE
    bind_now yes|no          DT_FLAGS has DF_BIND_NOW
    flags_1_now yes|no       DT_FLAGS_1 has DF_1_NOW
    gnu_relro yes|no         a PT_GNU_RELRO program header
    ibt_shstk yes|no         GNU_PROPERTY_X86_FEATURE_1_AND has IBT and SHSTK
    func NAME                each function symbol, referenced or defined, of
                             .symtab and .dynsym (no version), once

Usage: elf_facts.py FILE...; status 1 for a file that is not ELF.
"""
import struct
import sys

ELF_TYPES = {0: "NONE", 1: "REL", 2: "EXEC", 3: "DYN", 4: "CORE"}
SHT_SYMTAB, SHT_DYNAMIC, SHT_NOTE, SHT_DYNSYM = 2, 6, 7, 11
PT_DYNAMIC, PT_GNU_RELRO = 2, 0x6474E552
DT_NULL, DT_FLAGS, DT_FLAGS_1 = 0, 30, 0x6FFFFFFB
DF_BIND_NOW, DF_1_NOW = 0x8, 0x1
STT_FUNC = 2
NT_GNU_PROPERTY_TYPE_0 = 5
GNU_PROPERTY_X86_FEATURE_1_AND = 0xC0000002
X86_FEATURE_1_IBT, X86_FEATURE_1_SHSTK = 0x1, 0x2


class Elf:
    def __init__(self, data):
        if data[:4] != b"\x7fELF" or data[4] not in (1, 2) or data[5] not in (1, 2):
            raise ValueError("not an ELF file")
        self.data = data
        self.wide = data[4] == 2
        self.order = "<" if data[5] == 1 else ">"
        if self.wide:
            (self.type, _, _, _, self.phoff, self.shoff, _, _, self.phentsize, self.phnum, self.shentsize,
             self.shnum, self.shstrndx) = self.unpack("HHIQQQIHHHHHH", 16)
        else:
            (self.type, _, _, _, self.phoff, self.shoff, _, _, self.phentsize, self.phnum, self.shentsize,
             self.shnum, self.shstrndx) = self.unpack("HHIIIIIHHHHHH", 16)

    def unpack(self, layout, at):
        return struct.unpack_from(self.order + layout, self.data, at)

    def sections(self):
        """(type, offset, size, link, alignment, entry size) of each section."""
        for i in range(self.shnum if self.shoff else 0):
            at = self.shoff + i * self.shentsize
            if self.wide:
                _, kind, _, _, offset, size, link, _, align, entsize = self.unpack("IIQQQQIIQQ", at)
            else:
                _, kind, _, _, offset, size, link, _, align, entsize = self.unpack("IIIIIIIIII", at)
            yield kind, offset, size, link, align, entsize

    def segments(self):
        """(type, offset, size in the file) of each program header."""
        for i in range(self.phnum if self.phoff else 0):
            at = self.phoff + i * self.phentsize
            if self.wide:
                kind, _, offset, _, _, filesz, _, _ = self.unpack("IIQQQQQQ", at)
            else:
                kind, offset, _, _, filesz, _, _, _ = self.unpack("IIIIIIII", at)
            yield kind, offset, filesz

    def dynamic(self):
        """Each (tag, value) of the dynamic section, up to DT_NULL."""
        tables = [(o, s) for k, o, s, *_ in self.sections() if k == SHT_DYNAMIC]
        tables = tables or [(o, s) for k, o, s in self.segments() if k == PT_DYNAMIC]
        entry = 16 if self.wide else 8
        for offset, size in tables[:1]:
            for at in range(offset, offset + size - entry + 1, entry):
                tag, value = self.unpack("qQ" if self.wide else "iI", at)
                if tag == DT_NULL:
                    break
                yield tag, value

    def string(self, table_offset, at):
        start = table_offset + at
        return self.data[start:self.data.index(b"\0", start)].decode(errors="replace")

    def functions(self):
        sections = list(self.sections())
        names = set()
        for kind, offset, size, link, _, entsize in sections:
            if kind not in (SHT_SYMTAB, SHT_DYNSYM) or link >= len(sections):
                continue
            strings = sections[link][1]
            entry = entsize or (24 if self.wide else 16)
            for at in range(offset, offset + size - entry + 1, entry):
                if self.wide:
                    name, info = self.unpack("IB", at)
                else:
                    name, = self.unpack("I", at)
                    info, = self.unpack("B", at + 12)
                if info & 0xF == STT_FUNC and name:
                    # An executable's .symtab may name a versioned
                    # reference as NAME@VERSION.
                    names.add(self.string(strings, name).split("@")[0])
        return names

    def x86_feature_1_and(self):
        """The bits of each GNU_PROPERTY_X86_FEATURE_1_AND property in the
        note sections (or, with no sections, the note segments)."""
        features = []
        notes = [(o, s, a) for k, o, s, _, a, _ in self.sections() if k == SHT_NOTE]
        if not notes and not self.shoff:
            notes = [(o, s, 4) for k, o, s in self.segments() if k == 4]
        for offset, size, align in notes:
            align = align if align in (4, 8) else 4
            pad = lambda n: (n + align - 1) // align * align
            at, end = offset, offset + size
            while at + 12 <= end:
                namesz, descsz, kind = self.unpack("III", at)
                name = self.data[at + 12:at + 12 + namesz]
                desc = at + pad(12 + namesz)
                if name == b"GNU\0" and kind == NT_GNU_PROPERTY_TYPE_0:
                    p = desc
                    while p + 8 <= desc + descsz:
                        pr_type, pr_datasz = self.unpack("II", p)
                        if pr_type == GNU_PROPERTY_X86_FEATURE_1_AND and pr_datasz >= 4:
                            features.append(self.unpack("I", p + 8)[0])
                        p += 8 + pad(pr_datasz)
                at = desc + pad(descsz)
        return features


def facts(path):
    with open(path, "rb") as f:
        elf = Elf(f.read())
    dynamic = list(elf.dynamic())
    flags = [v for t, v in dynamic if t == DT_FLAGS]
    flags_1 = [v for t, v in dynamic if t == DT_FLAGS_1]
    yes = lambda held: "yes" if held else "no"
    both = X86_FEATURE_1_IBT | X86_FEATURE_1_SHSTK
    yield f"file {path}"
    yield f"type {ELF_TYPES.get(elf.type, hex(elf.type))}"
    yield f"bind_now {yes(any(v & DF_BIND_NOW for v in flags))}"
    yield f"flags_1_now {yes(any(v & DF_1_NOW for v in flags_1))}"
    yield f"gnu_relro {yes(any(k == PT_GNU_RELRO for k, _, _ in elf.segments()))}"
    yield f"ibt_shstk {yes(any(bits & both == both for bits in elf.x86_feature_1_and()))}"
    for name in sorted(elf.functions()):
        yield f"func {name}"


def main(paths):
    status = 0
    for path in paths:
        try:
            print("\n".join(facts(path)))
        except (OSError, ValueError, struct.error) as error:
            print(f"{path}: {error}", file=sys.stderr)
            status = 1
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
