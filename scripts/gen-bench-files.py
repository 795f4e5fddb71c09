#!/usr/bin/env python3
"""Writes synthetic PE, ELF and Mach-O files of a given size for the benchmarks.

Each file is a small, valid header set whose three sections cover an
executable-like mix of bytes (printable text runs, zero pages, code-like and
random bytes), so the whole path is exercised: statistics over every byte, and
section entropy over most of them.
usage: gen-bench-files.py OUTDIR [SIZE_MIB]
"""
import os
import random
import struct
import sys


def mix(size, seed):
    rnd = random.Random(seed)
    words = [b"kernel32.dll", b"GetProcAddress", b"https://example.com/", b"HKEY_LOCAL_MACHINE",
             b"C:\\Windows\\System32\\", b"MZ", b"This program cannot be run in DOS mode."]
    out = bytearray()
    while len(out) < size:
        kind = rnd.randrange(4)
        n = rnd.randrange(512, 16384)
        if kind == 0:
            out += b" ".join(rnd.choice(words) for _ in range(n // 12))
        elif kind == 1:
            out += bytes(n)
        elif kind == 2:
            # code-like: a small alphabet of opcodes with random operands
            ops = bytes(rnd.choice((0x48, 0x89, 0x8B, 0xE8, 0xC3, 0x55, 0x5D, 0x0F, 0x85, 0xFF)) for _ in range(64))
            out += (ops + os.urandom(64)) * (n // 128)
        else:
            out += os.urandom(n)
    return bytes(out[:size])


def split3(total):
    a = total * 4 // 10
    b = total * 3 // 10
    return [a, b, total - a - b]


def pe(size):
    head = 0x400
    body = size - head
    sizes = split3(body)
    dos = bytearray(64)
    dos[0:2] = b"MZ"
    struct.pack_into("<I", dos, 0x3C, 64)
    nsec = 3
    opt = bytearray(240)
    struct.pack_into("<HBBIIIIIQIIHHHHHHIIIIHHQQQQII", opt, 0, 0x20B, 14, 0, sizes[0], sizes[1] + sizes[2], 0,
                     0x1000, 0x1000, 0x140000000, 0x1000, 0x200, 6, 0, 0, 0, 6, 0, 0, 0x1000 + body, head, 0,
                     3, 0x8160, 0x100000, 0x1000, 0x100000, 0x1000, 0, 16)
    coff = struct.pack("<HHIIIHH", 0x8664, nsec, 0x5F000000, 0, 0, len(opt), 0x22)
    secs = b""
    off = head
    va = 0x1000
    for name, sz, ch in zip((b".text", b".data", b".rsrc"), sizes, (0x60000020, 0xC0000040, 0x40000040)):
        secs += struct.pack("<8sIIIIIIHHI", name, sz, va, sz, off, 0, 0, 0, 0, ch)
        off += sz
        va += (sz + 0xFFF) & ~0xFFF
    hdr = bytes(dos) + b"PE\0\0" + coff + bytes(opt) + secs
    return hdr + bytes(head - len(hdr)) + mix(body, 1)


def elf(size):
    shstr = b"\0.text\0.data\0.rodata\0.shstrtab\0"
    head = 64
    body = size - head - len(shstr) - 5 * 64
    sizes = split3(body)
    names = [1, 7, 13]
    sh = struct.pack("<IIQQQQIIQQ", 0, 0, 0, 0, 0, 0, 0, 0, 0, 0)
    off = head
    flags = [6, 3, 2]
    for n, sz, fl in zip(names, sizes, flags):
        sh += struct.pack("<IIQQQQIIQQ", n, 1, fl, 0x400000 + off, off, sz, 0, 0, 16, 0)
        off += sz
    stroff = off
    sh += struct.pack("<IIQQQQIIQQ", 21, 3, 0, 0, stroff, len(shstr), 0, 0, 1, 0)
    shoff = stroff + len(shstr)
    ident = b"\x7fELF" + bytes([2, 1, 1, 0]) + bytes(8)
    ehdr = ident + struct.pack("<HHIQQQIHHHHHH", 2, 62, 1, 0x401000, 0, shoff, 0, 64, 0, 0, 64, 5, 4)
    return ehdr + mix(body, 2) + shstr + sh


def macho(size):
    nsec = 3
    cmdsize = 72 + 80 * nsec
    head = 32 + cmdsize
    body = size - head
    sizes = split3(body)
    seg = struct.pack("<II16sQQQQIIII", 0x19, cmdsize, b"__TEXT", 0, size, 0, size, 7, 5, nsec, 0)
    off = head
    for name, sz in zip((b"__text", b"__const", b"__data"), sizes):
        seg += struct.pack("<16s16sQQIIIIIIII", name, b"__TEXT", off, sz, off, 4, 0, 0, 0x80000400, 0, 0, 0)
        off += sz
    hdr = struct.pack("<IiiIIIII", 0xFEEDFACF, 0x01000007, 3, 2, 1, cmdsize, 0, 0)
    return hdr + seg + mix(body, 3)


def main():
    out = sys.argv[1]
    mib = int(sys.argv[2]) if len(sys.argv) > 2 else 100
    size = mib * 1024 * 1024
    os.makedirs(out, exist_ok=True)
    for name, make in (("synthetic.exe", pe), ("synthetic.elf", elf), ("synthetic.macho", macho)):
        path = os.path.join(out, f"{mib}mib-{name}")
        if os.path.exists(path) and os.path.getsize(path) == size:
            continue
        data = make(size)
        assert len(data) == size, (name, len(data))
        with open(path, "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
