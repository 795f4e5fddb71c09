#!/usr/bin/env python3
"""Every archive of libarchive's own test suite, through the unpacking child.

The suite's files (uuencoded, libarchive/test/*.uu in the pinned source
package's .orig tarball) include the malformed and hostile archives that
fuzzing found over the years. Each is decoded here and given to
brastow-unpack as the scan gives a top-level file, with the product's
limits. Each must end within 5 s on the clock and 256 MiB of memory, and
end either by itself or by its processor-time limit: a crash (any other
signal) fails the test, whatever the archive.

Usage: upstream_archives.py BRASTOW-UNPACK THIRD-PARTY-LIBARCHIVE-DIR"""
import concurrent.futures
import os
import signal
import subprocess
import sys
import tarfile
import threading
import time

SECONDS = 5.0
MEMORY_KIB = 256 * 1024


def uudecode(text):
    """uuencoding decoded by hand: binascii refuses the padding some of the
    suite's encoders left at line ends."""
    out = bytearray()
    inside = False
    for line in text.splitlines():
        line = line.rstrip(b"\r")
        if not inside:
            inside = line.startswith(b"begin ")
            continue
        if line.strip() == b"end":
            break
        if not line:
            continue
        n = (line[0] - 32) & 63
        chars = [(c - 32) & 63 for c in line[1:]]
        chars += [0] * (-len(chars) % 4)
        decoded = bytearray()
        for i in range(0, len(chars), 4):
            a, b, c, d = chars[i:i + 4]
            decoded += bytes([(a << 2 | b >> 4) & 255, (b << 4 | c >> 2) & 255, (c << 6 | d) & 255])
        out += decoded[:n]
    return bytes(out)


def suite(source_dir):
    pin = dict(line.split("=", 1) for line in open(os.path.join(source_dir, "PIN")).read().split("\n")
               if "=" in line and not line.startswith("#"))
    upstream = pin["version"].rsplit("-", 1)[0]
    orig = os.path.join(source_dir, "libarchive_%s.orig.tar.xz" % upstream)
    with tarfile.open(orig) as t:
        for m in t.getmembers():
            if m.isfile() and "/libarchive/test/" in m.name and m.name.endswith(".uu"):
                yield os.path.basename(m.name)[:-3], uudecode(t.extractfile(m).read())


def replay(unpack, name, data, workdir):
    path = os.path.join(workdir, name)
    with open(path, "wb") as f:
        f.write(data)
    args = [unpack, "--name=" + name.encode().hex()]
    with open(path, "rb") as stdin:
        started = time.monotonic()
        p = subprocess.Popen(args, stdin=stdin, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env={})
    # A child past twice the bound is ended here, and fails.
    killer = threading.Timer(2 * SECONDS, lambda: p.kill())
    killer.start()
    while p.stdout.read(1 << 20):
        pass
    _, status, usage = os.wait4(p.pid, 0)
    elapsed = time.monotonic() - started
    killer.cancel()
    p.returncode = 0  # reaped above
    os.unlink(path)
    problems = []
    if elapsed > SECONDS:
        problems.append("took %.1f s" % elapsed)
    if usage.ru_maxrss > MEMORY_KIB:
        problems.append("used %d MiB" % (usage.ru_maxrss // 1024))
    if os.WIFSIGNALED(status) and os.WTERMSIG(status) != signal.SIGXCPU:
        problems.append("ended by signal %d" % os.WTERMSIG(status))
    elif os.WIFEXITED(status) and os.WEXITSTATUS(status) != 0:
        problems.append("exited with status %d" % os.WEXITSTATUS(status))
    return name, elapsed, usage.ru_maxrss, problems


def main():
    unpack, source_dir = sys.argv[1:3]
    workdir = os.path.join(os.environ.get("TMPDIR", "/tmp"), "brastow-upstream-%d" % os.getpid())
    os.makedirs(workdir)
    files = list(suite(source_dir))
    failed = 0
    slowest = (0.0, "")
    largest = (0, "")
    try:
        with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
            for name, elapsed, rss, problems in pool.map(lambda f: replay(unpack, f[0], f[1], workdir), files):
                slowest = max(slowest, (elapsed, name))
                largest = max(largest, (rss, name))
                if problems:
                    failed += 1
                    print("%s: %s" % (name, ", ".join(problems)))
    finally:
        os.rmdir(workdir)
    print("%d archives of the upstream suite: slowest %.2f s (%s), largest %d MiB (%s)"
          % (len(files), slowest[0], slowest[1], largest[0] // 1024, largest[1]))
    print("%d passed, %d failed" % (len(files) - failed, failed))
    return 1 if failed or not files else 0


if __name__ == "__main__":
    sys.exit(main())
