#!/usr/bin/env bash
# Time and peak memory of brastow-features on hostile files: the readers'
# pathological cases (scripts/gen-hostile-files.py) and the costliest inputs
# of the fuzz corpora (fuzz/corpus, when scripts/fuzz.sh has made them). The
# bound for a file of up to 100 MiB: peak RSS at most its size plus 32 MiB,
# and at most a second of run time per 10 MiB plus one. Run time is judged
# by CPU time (user and system), which other work on a shared machine does
# not inflate; wall time is shown beside it. The elf-inflate-* rows are the
# ELF decompression cases: streams shared by many sections, the three
# compressed forms mixed, the slowest zlib streams, each held by the file's
# decompression budget. A container's bound is the goal of archives: at
# most a second plus a second per 100 MiB its limits let be decompressed,
# and 100 MiB + 64 MiB of memory (one member held whole), the unpacking
# child included (wait4 counts the processes it waited for).
# usage: bench-hostile.sh [CASE...]
set -euo pipefail
cd "$(dirname "$0")/.."
[[ -x build/bin/brastow-features ]] || { echo "bench-hostile: build first (make build)"; exit 0; }
data=build/hostile-data
python3 scripts/gen-hostile-files.py "$data" "$@"
python3 - "$data" "$@" <<'PY'
import os, subprocess, sys, time, json

sys.path.insert(0, "scripts")
gen = __import__("gen-hostile-files")
data, only = sys.argv[1], sys.argv[2:]
MiB = 1 << 20


def measure(path):
    start = time.monotonic()
    p = subprocess.Popen(["build/bin/brastow-features", path], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    out = p.stdout.read()
    _, status, ru = os.wait4(p.pid, 0)
    secs = time.monotonic() - start
    try:
        # The file's own line is its last: a container's members come first.
        line = json.loads(out.splitlines()[-1])
        result = line["status"] if line["status"] == "ok" else line["status"] + ": " + line["detail"][:40]
    except Exception:
        result = "exit status %d" % status
    return secs, ru.ru_utime + ru.ru_stime, ru.ru_maxrss / 1024, result


rows = []
for name in sorted(n for n in os.listdir(data) if not n.endswith(".tmp")):
    if only and name not in only:
        continue
    path = os.path.join(data, name)
    rows.append((name, path) + measure(path))

# The fuzz corpora: every input is run once, and the three slowest per target
# are reported.
if not only:
    for target in ("pe-fuzz", "elf-fuzz", "macho-fuzz", "scan-dispatch-fuzz"):
        corpus = os.path.join("fuzz/corpus", target)
        if not os.path.isdir(corpus):
            continue
        timed = []
        for f in os.listdir(corpus):
            path = os.path.join(corpus, f)
            if os.path.isfile(path):
                timed.append((path,) + measure(path))
        timed.sort(key=lambda r: -r[2])
        for path, secs, cpu, rss, result in timed[:3]:
            rows.append((target + "/" + os.path.basename(path)[:16], path, secs, cpu, rss, result))

print(f"{'case':<44} {'size MiB':>9} {'wall s':>7} {'CPU s':>7} {'bound s':>7} {'peak RSS MiB':>13} {'RSS-size':>9}  {'bound':<6} result")
over = 0
for name, path, secs, cpu, rss, result in rows:
    size = os.path.getsize(path) / MiB
    if name in gen.CONTAINER_CASES:
        limit = gen.CONTAINER_CASES[name][1] / 100 + 1
        ok = rss <= 164 and cpu <= limit
    else:
        limit = size / 10 + 1
        ok = rss - size <= 32 and cpu <= limit
    over += not ok
    print(f"{name:<44} {size:>9.2f} {secs:>7.2f} {cpu:>7.2f} {limit:>7.2f} {rss:>13.1f} {rss - size:>9.1f}  {'ok' if ok else 'OVER':<6} {result}")
if over:
    print(f"bench-hostile: {over} case(s) over the bound")
PY
