#!/usr/bin/env python3
"""Runs every file of scripts/gen-hostile-files.py through brastow-features
and fails when one of them takes more than its time bound or ends without
its one row (a container's executable members come before it, each with a
"member" line of its own).

The bound catches readers that turn quadratic on a crafted table, not slow
machines: it is CPU time (the process's user and system time), which other
work on the machine does not inflate, and it lies far above what any case
takes on an ordinary machine. Wall time only ends a process that stops
using the CPU altogether.

The files the generator names in REWRITE_CASES are read again and again
while another thread writes their data over in place: each read must end
with its row all the same (an "error" one when it saw the change).

The ELF decompression cases ("elf-inflate-...") cost work in proportion to
what they inflate, which one budget per file bounds, not a table's shape:
their bound is twice that budget's goal of a second plus a second per 10 MiB
of the file, so that a file that inflates past its budget fails here too.
usage: hang_guard.py BRASTOW_FEATURES DATA_DIR
"""
import json
import os
import resource
import runpy
import subprocess
import sys
import threading
import time
import types

CPU_BOUND = 20.0          # seconds per file
WALL_BACKSTOP = 600.0     # seconds per file, for a process that blocks
MiB = 1 << 20
INFLATE_CASES = "elf-inflate-"
REWRITE_RUNS = 20        # reads of a file rewritten in place while it is read


def cpu_bound(name, size):
    if name.startswith(INFLATE_CASES):
        return min(CPU_BOUND, 2 * (1 + size / (10 * MiB)))
    return CPU_BOUND


def limit_cpu():
    # A runaway reader is ended shortly after it passes the bound.
    resource.setrlimit(resource.RLIMIT_CPU, (int(CPU_BOUND) + 2, int(CPU_BOUND) + 4))


def main():
    features, data = sys.argv[1], sys.argv[2]
    here = os.path.dirname(os.path.abspath(__file__))
    gen = os.path.join(here, "..", "..", "scripts", "gen-hostile-files.py")
    subprocess.run([sys.executable, gen, data], check=True)

    # The generator's own table of the cases rewritten during their read.
    generator = types.SimpleNamespace(**runpy.run_path(gen))

    failures = 0
    names = sorted(n for n in os.listdir(data) if not n.endswith(".tmp"))
    for name in names:
        path = os.path.join(data, name)
        if name in generator.REWRITE_CASES:
            failures += rewritten_while_read(features, path, name, generator.rewritten(name))
            continue
        failures += run_one(features, path, name) is not None
    if failures:
        print("hang guard: %d of %d files failed" % (failures, len(names)))
        return 1
    print("hang guard: all %d files gave their row within %.0f s of CPU time" % (len(names), CPU_BOUND))
    return 0


def rewritten_while_read(features, path, name, contents):
    """Reads the file REWRITE_RUNS times while another thread writes its data
    over in place, the two contents in turn, in steps of 64 KiB; each run must
    end with the file's row. The file is left as it was made."""
    offset, first, second = contents
    done = threading.Event()

    def rewrite():
        with open(path, "r+b", buffering=0) as f:
            while not done.is_set():
                for data in (second, first):
                    for at in range(0, len(data), 64 * 1024):
                        f.seek(offset + at)
                        f.write(data[at:at + 64 * 1024])

    writer = threading.Thread(target=rewrite)
    writer.start()
    try:
        problems = [run_one(features, path, "%s (run %d)" % (name, i)) for i in range(REWRITE_RUNS)]
    finally:
        done.set()
        writer.join()
        with open(path, "r+b") as f:
            f.seek(offset)
            f.write(first)
    return any(p is not None for p in problems)


def run_one(features, path, name):
    """Runs brastow-features on one file and prints its line: the problem
    found, or None."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.monotonic()
    p = subprocess.Popen([features, path], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                         preexec_fn=limit_cpu)
    try:
        out, err = p.communicate(timeout=WALL_BACKSTOP)
    except subprocess.TimeoutExpired:
        p.kill()
        out, err = p.communicate()
    wall = time.monotonic() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)

    problem = None
    rows = out.splitlines()
    bound = cpu_bound(name, os.path.getsize(path))
    if cpu > bound:
        problem = "%.1f s of CPU time, above the bound of %.1f s" % (cpu, bound)
    elif p.returncode != 0:
        problem = "exit status %d: %s" % (p.returncode, err.decode(errors="replace")[-200:])
    elif not rows:
        problem = "no row"
    else:
        try:
            parsed = [json.loads(r) for r in rows]
            row = parsed[-1]
            if row.get("path") != path or "member" in row or row.get("status") not in ("ok", "error", "skipped"):
                problem = "not its row: " + rows[-1][:200].decode(errors="replace")
            elif any(m.get("path") != path or not m.get("member") for m in parsed[:-1]):
                problem = "a line before its row is not one of its members"
        except ValueError:
            problem = "not a JSON row"
    size = os.path.getsize(path) / MiB
    status = "FAIL " + problem if problem else "ok"
    print("%-48s %7.2f MiB %6.2f s CPU %6.2f s wall  %s" % (name, size, cpu, wall, status),
          flush=True)
    return problem


if __name__ == "__main__":
    sys.exit(main())
