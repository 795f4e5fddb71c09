#!/usr/bin/env python3
"""Writes a 7z archive of one file whose one coder is zstd (codec 04 F7 11 01),
as the zstd builds of 7-Zip make them; Debian's 7z has no zstd coder, so the
container is put together here, by the format's own rules.

Usage: make-7z-zstd.py FILE ARCHIVE-NAME-OF-MEMBER OUT
The zstd frame comes from the `zstd` tool."""
import struct
import subprocess
import sys
import zlib


def number(v):
    """7z's variable-length number: as many leading 1 bits in the first byte
    as bytes follow, those bytes the low part, little-endian."""
    for n in range(8):
        if v < 1 << (8 * n + 7 - n):
            first = (0xFF << (8 - n)) & 0xFF
            return bytes([first | (v >> (8 * n))]) + (v & ((1 << (8 * n)) - 1)).to_bytes(n, "little")
    return b"\xff" + v.to_bytes(8, "little")


def main():
    path, name, out = sys.argv[1:4]
    data = open(path, "rb").read()
    packed = subprocess.run(["zstd", "-q", "-c", "-19", path], check=True, stdout=subprocess.PIPE).stdout
    header = b"".join([
        b"\x01",                                   # Header
        b"\x04",                                   # MainStreamsInfo
        b"\x06", number(0), number(1),             # PackInfo: at 0, one stream
        b"\x09", number(len(packed)), b"\x00",
        b"\x07", b"\x0b", number(1), b"\x00",      # UnpackInfo: one folder, inline
        number(1), b"\x04", b"\x04\xf7\x11\x01",   # one simple coder, 4-byte id
        b"\x0c", number(len(data)), b"\x00",
        b"\x08", b"\x0a", b"\x01", struct.pack("<I", zlib.crc32(data)), b"\x00",  # SubStreamsInfo: its CRC
        b"\x00",
        b"\x05", number(1),                        # FilesInfo: one file
    ])
    names = b"\x00" + name.encode("utf-16-le") + b"\x00\x00"
    header += b"\x11" + number(len(names)) + names + b"\x00" + b"\x00"
    start = struct.pack("<QQI", len(packed), len(header), zlib.crc32(header))
    signature = b"7z\xbc\xaf\x27\x1c\x00\x04" + struct.pack("<I", zlib.crc32(start)) + start
    with open(out, "wb") as f:
        f.write(signature + packed + header)


if __name__ == "__main__":
    main()
