#!/usr/bin/env python3
"""A tree of many small files for the page benchmark: DIRS folders of
FILES_PER_DIR files each, made once (a marker says the tree is whole).

Nearly every file is a short text, skipped as no executable; one in a thousand
begins with "MZ" and fails in the PE reader, so the list holds error rows that
sort before the skipped ones. usage: gen-million-files.py DIR [COUNT]
"""
import os
import sys
from multiprocessing import Pool

FILES_PER_DIR = 1000
TEXT = b"plain text file\n"
BROKEN_PE = b"MZ" + bytes(14)


def make_dir(args):
    root, d = args
    folder = os.path.join(root, "d%04d" % d)
    os.makedirs(folder, exist_ok=True)
    flags = os.O_WRONLY | os.O_CREAT | os.O_TRUNC
    for f in range(FILES_PER_DIR):
        n = d * FILES_PER_DIR + f
        fd = os.open(os.path.join(folder, "f%07d.txt" % n), flags, 0o644)
        os.write(fd, BROKEN_PE if n % 1000 == 999 else TEXT)
        os.close(fd)


def main():
    root = sys.argv[1]
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 1_000_000
    dirs = (count + FILES_PER_DIR - 1) // FILES_PER_DIR
    # Beside the tree, not in it: the tree holds the generated files alone.
    marker = root.rstrip("/") + ".complete"
    layout = "%d files in %d folders, v1\n" % (dirs * FILES_PER_DIR, dirs)
    if os.path.exists(marker) and open(marker).read() == layout:
        return
    os.makedirs(root, exist_ok=True)
    if os.path.exists(marker):
        os.remove(marker)
    print("gen-million-files: making %s in %s (once)" % (layout.strip(), root), flush=True)
    with Pool(2) as pool:
        pool.map(make_dir, [(root, d) for d in range(dirs)], chunksize=8)
    with open(marker, "w") as out:
        out.write(layout)


if __name__ == "__main__":
    main()
