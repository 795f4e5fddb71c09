#!/usr/bin/env python3
"""Writes the pathological files the readers must stay bounded on.

Each file is a well-formed header set around a table built to make a naive
reader do work far beyond the file's size: millions of import entries or
symbols naming offsets into one long string, a library name of tens of
mebibytes, tens of thousands of overlapping sections, millions of load
commands, and compressed sections that inflate without end. Every count
field the readers loop over has a case at its largest: PE sections, COFF
symbols, import descriptors and entries, export names, data directories;
ELF section and program headers, dynamic symbols, compressed sections;
Mach-O load commands, segments, sections, symbol tables, symbols and
libraries, with names into one long string where that matters. Containers
have theirs too: members that lie about their size and inflate without
end, nesting without end, floods of entries and of executables, damaged
data, and member paths that point outside any folder. Programs whose data
the hang guard rewrites in place while they are read. None is
larger than the 100 MiB a scan hands to an extractor. The hang guard of the
release tests runs all of them; scripts/bench-hostile.sh measures them.
usage: gen-hostile-files.py OUTDIR [CASE...]
"""
import bz2
import functools
import gzip
import io
import lzma
import os
import random
import struct
import tarfile
import zipfile
import subprocess
import sys
import zlib
from array import array

MiB = 1 << 20


def put(buf, off, fmt, *vals):
    struct.pack_into("<" + fmt, buf, off, *vals)


# ---------------------------------------------------------------- PE

PE_VA = 0x1000
PE_RAW = 0x200


def pe_with_section(section):
    """A PE32+ file whose one section (VA 0x1000, file offset 0x200) holds
    `section`, with the import directory at the section's start."""
    f = bytearray(PE_RAW) + section
    f[0:2] = b"MZ"
    put(f, 0x3C, "I", 0x40)
    f[0x40:0x44] = b"PE\0\0"
    coff, opt = 0x44, 0x44 + 20
    put(f, coff, "HH", 0x8664, 1)
    put(f, coff + 16, "HH", 240, 0x22)
    put(f, opt, "H", 0x20B)
    put(f, opt + 56, "II", PE_VA + len(section), PE_RAW)
    put(f, opt + 108, "I", 16)
    put(f, opt + 112 + 8, "II", PE_VA, 40)
    sec = opt + 240
    f[sec:sec + 6] = b".idata"
    put(f, sec + 8, "IIII", len(section), PE_VA, len(section), PE_RAW)
    put(f, sec + 36, "I", 0xC0000040)
    return f


def pe_lookup_entries():
    """One library, 1,000,000 functions by name, each with its own name."""
    n, table = 1_000_000, 4096
    names = table + 8 * (n + 1)
    blob = bytearray()
    offs = []
    for i in range(n):
        offs.append(names + len(blob))
        blob += b"\0\0Function%d\0" % i
    s = bytearray(names) + blob + bytes(64)
    put(s, 0, "I", PE_VA + table)
    put(s, 12, "I", PE_VA + 64)
    s[64:76] = b"KERNEL32.dll"
    s[table:table + 8 * n] = array("Q", [PE_VA + o for o in offs]).tobytes()
    return pe_with_section(s)


def pe_lookup_into_long_name(n=10_000_000, run_len=16 * MiB, step=1):
    """`n` lookup entries, entry i naming offset i of one long name without a
    zero byte: every function text is the 10000-byte maximum."""
    table = 4096
    run = table + 8 * (n + 1)
    s = bytearray(run) + (b"ABCDEFGHIJKLMNOPQRSTUVWXYZ" * (run_len // 26 + 1))[:run_len] + b"\0"
    put(s, 0, "I", PE_VA + table)
    put(s, 12, "I", PE_VA + 64)
    s[64:76] = b"KERNEL32.dll"
    base = PE_VA + run - 2
    s[table:table + 8 * n] = array("Q", range(base, base + n * step, step) if step else [base] * n).tobytes()
    return pe_with_section(s)


def pe_long_library_name():
    """A 50 MiB library name, named by 1000 descriptors from successive places
    in it, each with a table of 16 functions."""
    descriptors, name_at, name_len = 1000, MiB, 50 * MiB
    table = 64 * 1024
    fn = table + 8 * 17
    s = bytearray(name_at) + (b"ABCDEFGHIJKLMNOPQRSTUVWXYZ" * (name_len // 26 + 1))[:name_len] + b"\0"
    for d in range(descriptors):
        put(s, 20 * d, "I", PE_VA + table)
        put(s, 20 * d + 12, "I", PE_VA + name_at + 997 * d)
    for i in range(16):
        put(s, table + 8 * i, "Q", PE_VA + fn)
    s[fn + 2:fn + 10] = b"ReadFile"
    return pe_with_section(s)


def pe_library_names(count, name_len):
    """`count` descriptors naming successive places of one long library name,
    each with a table of one function: every one a distinct library."""
    name_at, table = MiB, 64 * 1024
    fn = table + 16
    s = bytearray(name_at) + (b"ABCDEFGHIJKLMNOPQRSTUVWXYZ" * (name_len // 26 + 1))[:name_len] + b"\0"
    for d in range(count):
        put(s, 20 * d, "I", PE_VA + table)
        put(s, 20 * d + 12, "I", PE_VA + name_at + d)
    put(s, table, "Q", PE_VA + fn)
    s[fn + 2:fn + 10] = b"ReadFile"
    return pe_with_section(s)


def pe_descriptors_into_one_table():
    """1,000,000 descriptors, descriptor i starting at entry i of one table of
    1,000,000 entries: a million times half a million function texts."""
    n = 1_000_000
    table = 20 * (n + 1) + 64
    fn = table + 8 * (n + 1)
    s = bytearray(fn + 64)
    desc = array("I", bytes(20 * n))
    desc[0::5] = array("I", range(PE_VA + table, PE_VA + table + 8 * n, 8))
    desc[3::5] = array("I", [PE_VA + fn + 16]) * n
    s[0:20 * n] = desc.tobytes()
    s[table:table + 8 * n] = array("Q", [PE_VA + fn]) * n
    s[fn + 2:fn + 13] = b"CloseHandle"
    s[fn + 16:fn + 25] = b"ntdll.dll"
    return pe_with_section(s)


def pe_overlapping_sections():
    """65535 sections that all cover most of one 64 MiB run of raw data, and an
    export table of 10000 names resolved through the last of them."""
    nsec = 65535
    head = 0x40 + 4 + 20 + 240 + 40 * nsec
    head = (head + 0xFFF) & ~0xFFF
    size = 64 * MiB
    f = bytearray(head + size)
    f[0:2] = b"MZ"
    put(f, 0x3C, "I", 0x40)
    f[0x40:0x44] = b"PE\0\0"
    coff, opt = 0x44, 0x44 + 20
    put(f, coff, "HH", 0x8664, nsec)
    put(f, coff + 16, "HH", 240, 0x22)
    put(f, opt, "H", 0x20B)
    last_va = 0x1000 * nsec
    put(f, opt + 56, "II", last_va + 0x100000, head)
    put(f, opt + 108, "I", 16)
    # Export directory at the start of the last section's view of the data.
    put(f, opt + 112, "II", last_va, 0xFFFFFFFF)
    rnd = os.urandom(size)
    f[head:] = rnd
    # Every section starts 1021 bytes further into the run and goes to its end.
    sec = opt + 240
    rows = []
    for i in range(nsec):
        vsize = 0x100000 if i == nsec - 1 else 0x1000
        rows += [b".s%05d\0" % (i % 100000), vsize, 0x1000 * (i + 1), size - 1021 * i,
                 head + 1021 * i, 0, 0, 0, 0, 0x60000020]
    struct.pack_into("<" + "8sIIIIIIHHI" * nsec, f, sec, *rows)
    # The export directory, its name table and names in the last section.
    last_raw = head + 1021 * (nsec - 1)
    names = 10000
    ed = bytearray(40)
    put(ed, 24, "III", names, 0, last_va + 40)
    put(ed, 32, "I", last_va + 40)
    f[last_raw:last_raw + 40] = ed
    name_area = 40 + 4 * names
    struct.pack_into("<%dI" % names, f, last_raw + 40, *[last_va + name_area + 16 * i for i in range(names)])
    for i in range(names):
        at = last_raw + name_area + 16 * i
        f[at:at + 16] = (b"Export%09d" % i)[:15] + b"\0"
    return f


def pe_image(rows, tail, symptr=0, nsyms=0, entry=0x1000, dirs=(), ndirs=16):
    """A PE32+ header with one section-table row per entry of `rows` (name,
    virtual size, virtual address, raw size, raw pointer, relocation pointer,
    relocation count, characteristics) and `tail` after the table. `dirs` are
    (index, address, size) entries of the data directory."""
    opt_size = 112 + 8 * ndirs
    table = 0x40 + 4 + 20 + opt_size
    f = bytearray(table + 40 * len(rows))
    f[0:2] = b"MZ"
    put(f, 0x3C, "I", 0x40)
    f[0x40:0x44] = b"PE\0\0"
    coff, opt = 0x44, 0x44 + 20
    put(f, coff, "HHIII", 0x8664, len(rows), 0, symptr, nsyms)
    put(f, coff + 16, "HH", opt_size, 0x22)
    put(f, opt, "H", 0x20B)
    put(f, opt + 16, "I", entry)
    put(f, opt + 56, "II", 0x1000 * (len(rows) + 1), 0x200)
    put(f, opt + 108, "I", ndirs)
    for index, address, size in dirs:
        put(f, opt + 112 + 8 * index, "II", address, size)
    struct.pack_into("<" + "8sIIIIIIHHI" * len(rows), f, table,
                     *[v for name, vs, va, rs, rp, relp, nrel, ch in rows
                       for v in (name, vs, va, rs, rp, relp, 0, nrel, 0, ch)])
    return f + tail


def pe_string_table(content):
    return struct.pack("<I", 4 + len(content)) + content


def nul_free(n):
    return (b"ABCDEFGHIJKLMNOPQRSTUVWXYZ" * (n // 26 + 1))[:n]


def pe_sections_named_into_table(name_of, table_len=None, table=None):
    """65535 sections, section i named "/<name_of(i)>": a long name in a COFF
    string table of `table_len` bytes without a zero byte (or `table`). Each
    also announces 65535 relocations at offset 0. The entry point lies in the
    first section."""
    nsec = 65535
    head = 0x40 + 4 + 20 + 240 + 40 * nsec
    if table is None:
        table = nul_free(table_len or 100 * MiB - head - 4096)
    rows = [(b"/%d" % name_of(i), 0x1000, 0x1000 * (i + 1), 0, 0, 0, 65535, 0x60000020)
            for i in range(nsec)]
    return pe_image(rows, pe_string_table(table), symptr=head)


def pe_two_equal_long_names():
    """65535 sections naming, in turn, two places that hold the same 4.7 MiB
    name (a section name's offset has at most seven digits)."""
    n = 4_900_000
    table = nul_free(n) + b"\0" + nul_free(n) + b"\0"
    return pe_sections_named_into_table(lambda i: 4 if i % 2 == 0 else 4 + n + 1, table=table)


def pe_coff_symbols_long_name():
    """3,000,000 COFF symbols whose long names all point into a 40 MiB string
    table without a zero byte."""
    n = 3_000_000
    head = 0x40 + 4 + 20 + 240
    record = bytes(4) + struct.pack("<IIHHBB", 4 + 26 * 1000, 0, 0, 0, 2, 0)
    return pe_image([], record * n + pe_string_table(nul_free(40 * MiB)), symptr=head, nsyms=n)


def pe_many_data_directories():
    """The largest directory table an optional header can announce: 8177
    entries in its 65528 bytes, all non-zero."""
    n = (0xFFFF - 112) // 8
    rows = [(b".text", 0x1000, 0x1000, 0x200, 0x200, 0, 0, 0x60000020)]
    f = pe_image(rows, b"", dirs=[(i, 0x1000, 0x10) for i in range(16)], ndirs=n)
    opt = 0x44 + 20
    for i in range(16, n):
        put(f, opt + 112 + 8 * i, "II", 0x1000 + i, 0x10)
    return f + bytes(0x200)


# ---------------------------------------------------------------- ELF


def elf_file(sections, shstrndx):
    """A little-endian ELF64 relocatable file. `sections` are (name offset,
    type, flags, link, entsize, content) after the null entry; contents are
    laid out one after another (a content given as an index k shares that of
    section k) and the header table goes last. More than
    65535 entries use the extended count kept in entry 0."""
    out = bytearray(64)
    headers = []
    for name, typ, flags, link, entsize, content in sections:
        if isinstance(content, int):  # the content of an earlier section, shared
            off, size = headers[content][4:6]
        else:
            off, size = len(out), len(content)
            out += content
        headers.append((name, typ, flags, 0, off, size, link, 0, 1, entsize))
    while len(out) % 8:
        out.append(0)
    shoff = len(out)
    count = len(sections) + 1
    extended = count >= 0xFF00
    null = (0, 0, 0, 0, 0, count if extended else 0, 0, 0, 0, 0)
    out += b"".join(struct.pack("<IIQQQQIIQQ", *h) for h in [null] + headers)
    ident = b"\x7fELF" + bytes([2, 1, 1, 0]) + bytes(8)
    out[0:64] = ident + struct.pack("<HHIQQQIHHHHHH", 1, 62, 1, 0, 0, shoff, 0, 64, 0, 0, 64,
                                    0 if extended else count, shstrndx)
    return out


def elf_dynamic_symbols_into_long_string():
    """A million dynamic symbols, each naming a different offset of one 48 MiB
    run without a zero byte."""
    n, run = 1_000_000, 48 * MiB
    strings = b"\0" + b"a" * run + b"\0"
    syms = array("I", bytes(24 * (n + 1)))
    syms[6::6] = array("I", range(1, n + 1))
    syms[7::6] = array("I", [0x12]) * n  # global function, undefined
    syms = syms.tobytes()
    shstr = b"\0.dynstr\0.dynsym\0.shstrtab\0"
    return elf_file([(1, 3, 2, 0, 0, strings), (9, 11, 2, 1, 24, bytes(syms)), (17, 3, 0, 0, 0, shstr)], 3)


def elf_many_section_headers():
    """1.4 million section headers, all named by one 4 MiB name."""
    n = 1_400_000
    names = b"\0" + b"n" * (4 * MiB) + b"\0"
    return elf_file([(1, 3, 0, 0, 0, names)] + [(1, 1, 0, 0, 0, b"")] * n, 1)


def elf_ten_long_section_names():
    """The ten sections that get blocks, each named at the next byte of one
    95 MiB name: ten distinct names of 95 MiB."""
    names = b"\0" + b"n" * (95 * MiB) + b"\0"
    return elf_file([(1, 3, 0, 0, 0, names)] + [(1 + i, 1, 0, 0, 0, 0) for i in range(1, 10)], 1)


@functools.lru_cache(maxsize=None)
def zstd_zeros(size):
    return subprocess.run(["zstd", "-q", "-c", "-19", "--no-check", "--stream-size=%d" % size],
                          input=bytes(size), stdout=subprocess.PIPE, check=True).stdout


def elf_bomb(ch_type):
    """Ten compressed sections of 10 MiB each, every one declaring 256 MiB and
    holding a stream that inflates to at least that."""
    declared = 256 * MiB
    if ch_type == 1:
        stream = zlib_zeros(declared)
    else:
        stream = zstd_zeros(declared)
    content = struct.pack("<IIQQ", ch_type, 0, declared, 1) + stream
    content = content + b"\x5a" * (10 * MiB - 4096 - len(content))
    shstr = b"\0.debug_bomb\0.shstrtab\0"
    return elf_file([(1, 1, 0x800, 0, 0, content)] * 10 + [(13, 3, 0, 0, 0, shstr)], 11)


@functools.lru_cache(maxsize=None)
def zlib_zeros(size):
    c = zlib.compressobj(9)
    zero = bytes(MiB)
    return b"".join(c.compress(zero) for _ in range(size // MiB)) + c.flush()


def two_letters(size):
    """`size` random letters a and b. Compressed at zlib's fastest level they
    inflate only about fourfold, in short matches: the costliest output per
    byte that a zlib stream gives, a third more than zeros."""
    return os.urandom(size).translate(bytes(b"ab"[i & 1] for i in range(256)))


def elf_shared_streams(forms, declared, file_size=0, plain=None):
    """Sections 1 to len(forms) in the compressed forms named ("zlib", "zstd"
    or "zdebug", the older GNU form), each declaring `declared` bytes of the
    one stream of its codec that they all share: an inflation of `plain`, or
    of 256 MiB of zeros. A filler section after them brings the file to
    `file_size`. Only the first ten sections' contents are read, and every
    one of them inflates its stream again."""
    if plain is None:
        streams = {"zlib": zlib_zeros(256 * MiB), "zstd": zstd_zeros(256 * MiB)}
    else:
        assert "zstd" not in forms
        streams = {"zlib": zlib.compress(plain, 1)}
    contents = {
        "zlib": struct.pack("<IIQQ", 1, 0, declared, 1) + streams["zlib"],
        "zdebug": b"ZLIB" + struct.pack(">Q", declared) + streams["zlib"],
    }
    if "zstd" in streams:
        contents["zstd"] = struct.pack("<IIQQ", 2, 0, declared, 1) + streams["zstd"]
    names = [b"", b".debug_info", b".zdebug_info", b".filler", b".shstrtab"]
    at = {n: sum(len(m) + 1 for m in names[:i]) for i, n in enumerate(names)}
    shstr = b"\0".join(names) + b"\0"
    sections, first = [], {}
    for form in forms:
        name = at[b".zdebug_info"] if form == "zdebug" else at[b".debug_info"]
        flags = 0 if form == "zdebug" else 0x800
        content = first.setdefault(form, len(sections))
        sections.append((name, 1, flags, 0, 0, contents[form] if content == len(sections) else content))
    used = 64 + sum(len(contents[f]) for f in first) + len(shstr) + 64 * (len(forms) + 3) + 16
    sections.append((at[b".filler"], 1, 0, 0, 0, b"\x5a" * max(0, file_size - used)))
    sections.append((at[b".shstrtab"], 3, 0, 0, 0, shstr))
    return elf_file(sections, len(sections))


def elf_compressed_symbol_tables(size=64 * MiB):
    """A .dynsym and its .dynstr, both compressed (which no linker makes) and
    each inflating to `size` bytes: symbols naming every offset of one run
    of names."""
    n = size // 24
    syms = array("I", bytes(24 * n))
    syms[6::6] = array("I", range(1, n))
    syms[7::6] = array("I", [0x12]) * (n - 1)
    c = zlib.compressobj(9)
    dynsym = struct.pack("<IIQQ", 1, 0, 24 * n, 8) + c.compress(syms.tobytes()) + c.flush()
    c = zlib.compressobj(9)
    dynstr = struct.pack("<IIQQ", 1, 0, size, 1) + c.compress(b"\0" + b"a" * (size - 2) + b"\0") + c.flush()
    shstr = b"\0.dynstr\0.dynsym\0.shstrtab\0"
    return elf_file([(1, 3, 0x800, 0, 0, dynstr), (9, 11, 0x800, 1, 24, dynsym), (17, 3, 0, 0, 0, shstr)], 3)


def elf_many_program_headers():
    """A runnable file's 65535 program headers (the most e_phnum holds) and no
    section header table, with e_shstrndx 0xffff."""
    n = 0xFFFF
    out = bytearray(64) + struct.pack("<IIQQQQQQ", 1, 5, 0, 0, 0, 0, 0, 0x1000) * n
    ident = b"\x7fELF" + bytes([2, 1, 1, 0]) + bytes(8)
    out[0:64] = ident + struct.pack("<HHIQQQIHHHHHH", 2, 62, 1, 0x401000, 64, 0, 0, 64, 56, n,
                                    64, 0, 0xFFFF)
    return out


def elf_compressed_section_headers():
    """1.4 million SHF_COMPRESSED section headers over one zlib stream of
    8 MiB of zeros."""
    n = 1_400_000
    declared = 8 * MiB
    content = struct.pack("<IIQQ", 1, 0, declared, 1) + zlib.compress(bytes(declared), 9)
    shstr = b"\0.debug_info\0"
    return elf_file([(0, 3, 0, 0, 0, shstr), (1, 1, 0x800, 0, 0, content)] + [(1, 1, 0x800, 0, 0, 1)] * (n - 1), 1)


# ---------------------------------------------------------------- Mach-O

MACHO_DATA = MiB  # room for many load commands


def macho_symbols(nsyms, strsize, strx, nul_at_end_only):
    """A 64-bit file with one LC_SYMTAB over `nsyms` undefined symbols, entry
    k named at strx(k), and one LC_DYSYMTAB."""
    symoff = MACHO_DATA
    stroff = symoff + 16 * nsyms
    f = bytearray(stroff)
    put(f, 0, "IiiIIII", 0xFEEDFACF, 0x01000007, 3, 1, 2, 24 + 80, 0)
    put(f, 32, "IIIIII", 0x2, 24, symoff, nsyms, stroff, strsize)
    put(f, 56, "II", 0xB, 80)
    put(f, 56 + 24, "II", 0, nsyms)  # every symbol undefined
    table = array("I", bytes(16 * nsyms))
    table[0::4] = array("I", map(strx, range(nsyms)))
    table[1::4] = array("I", [0x01]) * nsyms  # N_EXT, undefined
    f[symoff:stroff] = table.tobytes()
    if nul_at_end_only:
        strings = (b"ABCDEFGHIJKLMNOPQRSTUVWXYZ" * (strsize // 26 + 1))[:strsize - 1] + b"\0"
    else:
        strings = b"".join(b"%07d\0" % k for k in range(strsize // 8))
    return f + strings


def macho_distinct_offsets_long_string():
    """Four million symbols, each a distinct offset into one 32 MiB run."""
    return macho_symbols(4_000_000, 32 * MiB, lambda k: 8 * k, True)


def macho_many_short_names():
    """Four million distinct short names."""
    return macho_symbols(4_000_000, 32 * MiB, lambda k: 8 * k, False)


def macho_command_area(cmd, size):
    """A 96 MiB load-command area of one kind of command, `size` bytes each."""
    area = 96 * MiB
    f = bytearray(32 + area)
    put(f, 0, "IiiIIII", 0xFEEDFACF, 0x01000007, 3, 2, area // size, area, 0)
    one = bytearray(size)
    put(one, 0, "II", cmd, size)
    if size >= 24:
        put(one, 8, "I", 20)
        one[20:22] = b"/a"
    f[32:] = bytes(one) * (area // size)
    return f


def macho_commands(commands, tail=b""):
    """A 64-bit file whose load-command area is `commands` (bytes), with
    `tail` after it."""
    ncmds, area = commands
    f = bytearray(32)
    put(f, 0, "IiiIIII", 0xFEEDFACF, 0x01000007, 3, 2, ncmds, len(area), 0)
    return f + area + tail


def macho_symtab_commands():
    """Four million LC_SYMTAB commands over one table of 16 symbols."""
    n = 4_000_000
    head = 32 + 24 * n
    cmd = struct.pack("<IIIIII", 0x2, 24, head, 16, head + 16 * 16, 64)
    table = struct.pack("<IBBHQ", 1, 1, 0, 0, 0) * 16 + b"_name\0".ljust(64, b"\0")
    return macho_commands((n, cmd * n), table)


def macho_symtab_commands_distinct_tables():
    """Two million LC_SYMTAB commands, command k over the symbols from entry
    k to the end of one table of three million."""
    n, nsyms = 2_000_000, 3_000_000
    symoff = 32 + 24 * n
    stroff = symoff + 16 * nsyms
    area = array("I", bytes(24 * n))
    area[0::6] = array("I", [0x2]) * n
    area[1::6] = array("I", [24]) * n
    area[2::6] = array("I", range(symoff, symoff + 16 * n, 16))
    area[3::6] = array("I", range(nsyms, nsyms - n, -1))
    area[4::6] = array("I", [stroff]) * n
    area[5::6] = array("I", [64]) * n
    table = array("I", bytes(16 * nsyms))
    table[0::4] = array("I", [k % 60 for k in range(nsyms)])
    return macho_commands((n, area.tobytes()), table.tobytes() + nul_free(63) + b"\0")


def macho_symtab_falling_strx():
    """A 32-bit file whose two LC_SYMTAB commands share one table of 8.7
    million symbols (all of the file) with n_strx falling from the top: every
    entry stays a running maximum of the ranges that end after it."""
    n = (100 * MiB - 28 - 48) // 12
    symoff = 28 + 48
    f = bytearray(symoff)
    put(f, 0, "IiiIIII", 0xFEEDFACE, 7, 3, 2, 2, 48, 0)
    put(f, 28, "IIIIII", 0x2, 24, symoff, n, 0, n + 1)
    put(f, 52, "IIIIII", 0x2, 24, symoff, n - 1, 0, n + 1)
    table = array("I", bytes(12 * n))
    table[0::3] = array("I", range(n, 0, -1))
    return f + table.tobytes()


def macho_undefined_symbols_max():
    """A 32-bit file that is one table of 8.7 million undefined symbols, the
    most a 100 MiB file holds, all named by one LC_DYSYMTAB."""
    n = (100 * MiB - 28 - 24 - 80 - 16) // 12
    symoff = 28 + 24 + 80
    stroff = symoff + 12 * n
    f = bytearray(symoff)
    put(f, 0, "IiiIIII", 0xFEEDFACE, 7, 3, 2, 2, 104, 0)
    put(f, 28, "IIIIII", 0x2, 24, symoff, n, stroff, 16)
    put(f, 52, "II", 0xB, 80)
    put(f, 52 + 24, "II", 0, n)
    table = array("I", bytes(12 * n))
    table[0::3] = array("I", [k % 8 for k in range(n)])
    return f + table.tobytes() + b"_a\0_b\0_c\0_d\0_e\0_f\0"[:16]


def macho_one_segment_many_sections():
    """One LC_SEGMENT_64 with as many 80-byte section headers as fill 96 MiB."""
    nsects = (96 * MiB - 72) // 80
    seg = struct.pack("<II16sQQQQiiII", 0x19, 72 + 80 * nsects, b"__TEXT", 0, 0, 0, 0, 7, 5, nsects, 0)
    sect = struct.pack("<16s16sQQIIIIIIII", b"__text", b"__TEXT", 0x1000, 16, 0, 0, 0, 0,
                       0x80000400, 0, 0, 0)
    return macho_commands((1, seg + sect * nsects))


def macho_many_segments():
    """1.4 million LC_SEGMENT_64 commands of one section each."""
    n = 96 * MiB // 152
    seg = struct.pack("<II16sQQQQiiII", 0x19, 152, b"__DATA", 0, 0, 0, 0, 3, 3, 1, 0)
    sect = struct.pack("<16s16sQQIIIIIIII", b"__data", b"__DATA", 0x1000, 16, 0, 0, 0, 0, 0, 0, 0, 0)
    return macho_commands((n, (seg + sect) * n))


def macho_dysymtab_commands():
    """One LC_SYMTAB of a million undefined symbols, then a million
    LC_DYSYMTAB commands each naming all of them as undefined."""
    nsyms, n = 1_000_000, 80 * MiB // 80
    symoff = 32 + 24 + 80 * n
    stroff = symoff + 16 * nsyms
    symtab = struct.pack("<IIIIII", 0x2, 24, symoff, nsyms, stroff, 64)
    dysym = struct.pack("<II18I", 0xB, 80, 0, 0, 0, 0, 0, nsyms, *[0] * 12)
    table = struct.pack("<IBBHQ", 1, 1, 0, 0, 0) * nsyms
    return macho_commands((1 + n, symtab + dysym * n), table + b"_name\0".ljust(64, b"\0"))


# ---------------------------------------------------------------- containers


def deflate_zeros(prefix, size):
    """A raw deflate stream of `prefix` followed by zeros up to `size` bytes."""
    c = zlib.compressobj(9, zlib.DEFLATED, -15)
    out = [c.compress(prefix)]
    block = bytes(16 * MiB)
    left = size - len(prefix)
    while left > 0:
        n = min(left, len(block))
        out.append(c.compress(block[:n]))
        left -= n
    out.append(c.flush())
    return b"".join(out), zlib.crc32(prefix + bytes(0))


def zip_member_lies_about_size(size=1 << 30, claimed=4096):
    """One deflated member, "MZ" and zeros to 1 GiB, whose local header and
    central directory both say it holds 4 KiB."""
    data, _ = deflate_zeros(b"MZ", size)
    name = b"setup/app.exe"
    local = struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, 0, 8, 0, 0, 0, len(data), claimed, len(name), 0)
    central = struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 20, 20, 0, 8, 0, 0, 0, len(data), claimed,
                          len(name), 0, 0, 0, 0, 0, 0)
    cd_off = len(local) + len(name) + len(data)
    cd = central + name
    end = struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, 1, 1, len(cd), cd_off, 0)
    return local + name + data + cd + end


def gzip_bomb(size=1 << 30):
    """One gzip stream of "MZ" and zeros to 1 GiB: a file that is only
    compressed reads as one member named after it."""
    data, _ = deflate_zeros(b"MZ", size)
    header = b"\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\xff"
    return header + data + struct.pack("<II", 0, size & 0xFFFFFFFF)


def zip_of(entries, method=zipfile.ZIP_DEFLATED):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", method) as z:
        for name, data in entries:
            z.writestr(name, data)
    return buf.getvalue()


def program():
    with open("/bin/true", "rb") as f:
        return f.read()


def zip_nested(depth=64):
    """A program inside a zip inside a zip ... 64 deep."""
    data = zip_of([("usr/bin/true", program())])
    for i in range(depth - 1):
        data = zip_of([("level%d.zip" % (depth - 1 - i), data)])
    return data


def zip_fanout(width=10, levels=3, member=10 * MiB):
    """Ten zips in a zip, ten in each of those, ten executables of 10 MiB in
    each of those: 10 GiB if everything were read."""
    data = zip_of([("m%d.exe" % i, b"MZ" + bytes(member - 2)) for i in range(width)])
    for _ in range(levels - 1):
        data = zip_of([("z%d.zip" % i, data) for i in range(width)], zipfile.ZIP_STORED)
        data = zip_of([("all.zip", data)])
    return data


def zip_empty_entries(n=100_000):
    """A flood of empty entries."""
    return zip_of([("e/%06d" % i, b"") for i in range(n)], zipfile.ZIP_STORED)


def tar_of(entries, mode="w"):
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode=mode, format=tarfile.GNU_FORMAT) as t:
        for name, data in entries:
            info = tarfile.TarInfo(name)
            info.size = len(data)
            t.addfile(info, io.BytesIO(data))
    return buf.getvalue()


def tar_tiny_executables(n=5000):
    """Five thousand distinct tiny executables: each would cost a request."""
    return tar_of([("bin/%05d.exe" % i, b"MZ" + struct.pack("<I", i) + bytes(58)) for i in range(n)], "w:gz")


def tar_xz_truncated():
    """A tar.xz of two programs, cut in the middle of the second."""
    data = lzma.compress(tar_of([("a.exe", program()), ("b.exe", program() + bytes(1 << 20))]), preset=0)
    return data[: len(data) * 2 // 3]


def tar_escaping_paths():
    """Members named outside any folder: absolute, with "..", with both."""
    p = program()
    return bz2.compress(tar_of([("/etc/cron.d/evil.exe", p), ("../../up.exe", p + b"1"), ("a/../../b.exe", p + b"2")]))


def cpio_damaged():
    """A cpio whose second header is garbage."""
    def entry(name, data):
        name = name.encode() + b"\0"
        h = b"070701" + b"".join(b"%08X" % v for v in (1, 0o100644, 0, 0, 1, 0, len(data), 0, 0, 0, 0, len(name), 0))
        out = h + name
        out += b"\0" * (-len(out) % 4) + data
        return out + b"\0" * (-len(out) % 4)
    return entry("a.exe", program()) + b"070701" + bytes(range(256)) * 400


CONTAINER_CASES = {
    # name: (maker, MiB decompressed at most by the limits: the run-time bound)
    "zip-member-says-4kib-inflates-1gib": (zip_member_lies_about_size, 400),
    "gzip-exe-bomb-1gib": (gzip_bomb, 400),
    "zip-nested-64-deep": (zip_nested, 17),
    "zip-fanout-10x10x10-10mib-executables": (zip_fanout, 400),
    "zip-100k-empty-entries": (zip_empty_entries, 0),
    "tar-gz-5000-tiny-executables": (tar_tiny_executables, 1),
    "tar-xz-truncated": (tar_xz_truncated, 2),
    "tar-bz2-absolute-and-dotdot-paths": (tar_escaping_paths, 2),
    "cpio-damaged-second-header": (cpio_damaged, 1),
}

# ---------------------------------------------------------------- rewritten while read

REWRITE_DATA = 4 * MiB


def random_bytes(n=REWRITE_DATA):
    return random.Random(36).randbytes(n)


def printable_text(n=REWRITE_DATA):
    line = bytes(range(0x20, 0x7F)) + b"\n"
    return (line * (n // len(line) + 1))[:n]


# name: the two contents of the 4 MiB of data after a whole program, which the
# hang guard writes over each other in place, again and again, while the file
# is read: a reader that looks at a byte twice then sees two values.
REWRITE_CASES = {
    "rewrite-during-read-random-and-zeros": (random_bytes, lambda: bytes(REWRITE_DATA)),
    "rewrite-during-read-text-and-high-bytes": (printable_text, lambda: b"\xC1" * REWRITE_DATA),
}


def rewritten(name):
    """(offset of the data, its first content, its second content)"""
    first, second = REWRITE_CASES[name]
    return len(program()), first(), second()


CASES = {
    "pe-lookup-1m-names": pe_lookup_entries,
    "pe-lookup-10m-into-long-name": pe_lookup_into_long_name,
    "pe-library-name-50mib": pe_long_library_name,
    "pe-1mib-130k-lookup-long-names": lambda: pe_lookup_into_long_name(128 * 1024 - 1024, 10010, 0),
    "pe-library-name-95mib": lambda: pe_library_names(1, 95 * MiB),
    "pe-5-library-names-50mib": lambda: pe_library_names(5, 50 * MiB),
    "pe-1m-descriptors-one-table": pe_descriptors_into_one_table,
    "pe-65535-overlapping-sections": pe_overlapping_sections,
    "pe-65535-sections-one-long-name": lambda: pe_sections_named_into_table(lambda i: 4),
    "pe-65535-sections-distinct-long-names": lambda: pe_sections_named_into_table(lambda i: 4 + i),
    "pe-65535-sections-two-equal-long-names": pe_two_equal_long_names,
    "pe-3m-coff-symbols-long-name": pe_coff_symbols_long_name,
    "pe-8177-data-directories": pe_many_data_directories,
    "elf-1m-dynsym-long-string": elf_dynamic_symbols_into_long_string,
    "elf-1.4m-section-headers": elf_many_section_headers,
    "elf-10-sections-distinct-95mib-names": elf_ten_long_section_names,
    "elf-inflate-symbol-tables": elf_compressed_symbol_tables,
    "elf-inflate-symbol-tables-24mib": lambda: elf_compressed_symbol_tables(24 * MiB),
    "elf-inflate-symbol-tables-8mib": lambda: elf_compressed_symbol_tables(8 * MiB),
    "elf-inflate-symbol-tables-8mib-and-1": lambda: elf_compressed_symbol_tables(8 * MiB + 24),
    "elf-65535-program-headers": elf_many_program_headers,
    "elf-inflate-1.4m-section-headers": elf_compressed_section_headers,
    "elf-inflate-10-sections-one-zlib-stream": lambda: elf_shared_streams(["zlib"] * 10, 256 * MiB),
    "elf-inflate-10-sections-one-zstd-stream": lambda: elf_shared_streams(["zstd"] * 10, 256 * MiB, 256 * 1024),
    "elf-inflate-10-sections-one-zlib-stream-8mib-each": lambda: elf_shared_streams(["zlib"] * 10, 8 * MiB),
    "elf-inflate-mixed-forms-32mib-each-10mib": lambda: elf_shared_streams(["zlib", "zstd", "zdebug"] * 3, 32 * MiB, 10 * MiB),
    "elf-inflate-mixed-forms-256mib-each-100mib": lambda: elf_shared_streams(["zlib", "zdebug", "zstd"] * 3, 256 * MiB, 100 * MiB - 4096),
    "elf-inflate-10-sections-one-dense-zlib-stream-10mib": lambda: elf_shared_streams(
        ["zlib"] * 10, 40 * MiB, 10 * MiB, two_letters(40 * MiB)),
    "elf-inflate-10-sections-one-dense-zlib-stream-64mib": lambda: elf_shared_streams(
        ["zlib"] * 10, 256 * MiB, 64 * MiB, two_letters(256 * MiB)),
    "elf-inflate-zlib-bomb": lambda: elf_bomb(1),
    "elf-inflate-zstd-bomb": lambda: elf_bomb(2),
    "macho-4m-symbols-long-string": macho_distinct_offsets_long_string,
    "macho-4m-short-names": macho_many_short_names,
    "macho-12m-load-commands": lambda: macho_command_area(0x1234, 8),
    "macho-4m-load-dylibs": lambda: macho_command_area(0xC, 24),
    "macho-4m-symtab-commands": macho_symtab_commands,
    "macho-2m-symtab-commands-distinct-tables": macho_symtab_commands_distinct_tables,
    "macho-8.7m-symbols-falling-strx": macho_symtab_falling_strx,
    "macho-8.7m-undefined-symbols": macho_undefined_symbols_max,
    "macho-1.2m-sections-one-segment": macho_one_segment_many_sections,
    "macho-660k-segments": macho_many_segments,
    "macho-1m-dysymtab-commands": macho_dysymtab_commands,
}
CASES.update({name: maker for name, (maker, _) in CONTAINER_CASES.items()})
CASES.update({name: (lambda n=name: program() + REWRITE_CASES[n][0]()) for name in REWRITE_CASES})


def main():
    out = sys.argv[1]
    names = sys.argv[2:] or list(CASES)
    os.makedirs(out, exist_ok=True)
    for name in names:
        path = os.path.join(out, name)
        if os.path.exists(path):
            continue
        data = CASES[name]()
        assert len(data) <= 100 * MiB, (name, len(data))
        with open(path + ".tmp", "wb") as f:
            f.write(data)
        os.rename(path + ".tmp", path)


if __name__ == "__main__":
    main()
