#!/usr/bin/env bash
# Time and peak memory of brastow-features on hostile files: the readers'
# pathological cases (scripts/gen-hostile-files.py) and the costliest inputs
# of the fuzz corpora (fuzz/corpus, when scripts/fuzz.sh has made them). The
# bound for a file of up to 100 MiB: peak RSS at most its size plus 64 MiB,
# and about a second of run time per 10 MiB (a process start is allowed on
# top for the small fuzz inputs).
# usage: bench-hostile.sh [CASE...]
set -euo pipefail
cd "$(dirname "$0")/.."
[[ -x build/bin/brastow-features ]] || { echo "bench-hostile: build first (make build)"; exit 0; }
data=build/hostile-data
python3 scripts/gen-hostile-files.py "$data" "$@"
python3 - "$data" "$@" <<'PY'
import os, subprocess, sys, time, json

data, only = sys.argv[1], sys.argv[2:]
MiB = 1 << 20


def measure(path):
    start = time.monotonic()
    p = subprocess.Popen(["build/bin/brastow-features", path], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    out = p.stdout.read()
    _, status, ru = os.wait4(p.pid, 0)
    secs = time.monotonic() - start
    try:
        line = json.loads(out.splitlines()[0])
        result = line["status"] if line["status"] == "ok" else line["status"] + ": " + line["detail"][:40]
    except Exception:
        result = "exit status %d" % status
    return secs, ru.ru_maxrss / 1024, result


rows = []
for name in sorted(os.listdir(data)):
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
        timed.sort(key=lambda r: -r[1])
        for path, secs, rss, result in timed[:3]:
            rows.append((target + "/" + os.path.basename(path)[:16], path, secs, rss, result))

print(f"{'case':<44} {'size MiB':>9} {'seconds':>8} {'s/10MiB':>8} {'peak RSS MiB':>13} {'RSS-size':>9}  {'bound':<6} result")
over = 0
for name, path, secs, rss, result in rows:
    size = os.path.getsize(path) / MiB
    per10 = secs / size * 10 if size > 0 else 0.0
    ok = rss - size <= 64 and secs <= max(size / 10, 0.1) * 1.5
    over += not ok
    print(f"{name:<44} {size:>9.2f} {secs:>8.3f} {per10:>8.3f} {rss:>13.1f} {rss - size:>9.1f}  {'ok' if ok else 'OVER':<6} {result}")
if over:
    print(f"bench-hostile: {over} case(s) over the bound")
PY
