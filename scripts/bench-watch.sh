#!/usr/bin/env bash
# The goals of watching, measured on brastow-scan --watch as a user runs it,
# against the local stand-in service:
#  1. from a file's last write to its row: at most the quiet period (1 s)
#     + 1 s, median over 100 files written one after another;
#  2. watching a tree of 100,000 folders: at most 64 MiB (peak resident
#     memory) and at most 10 s from the start to the watch being set up;
#  3. a burst of 100,000 files into new subfolders, more than the kernel's
#     event queue holds: every executable among them (1,000 copies of one
#     program, one request) gets its row, none twice;
#  4. idle for 60 s: at most 0.1% of one core (60 ms of processor time).
set -euo pipefail
cd "$(dirname "$0")/.."
for p in brastow-scan brastow-scan-service; do
  [[ -x build/bin/$p ]] || { echo "bench-watch: build first (make build)"; exit 0; }
done
[[ $(uname) == Linux ]] || { echo "bench-watch: Linux only"; exit 0; }
exec python3 -u - "$@" <<'PY'
import os, re, select, shutil, signal, statistics, subprocess, sys, tempfile, time

work = tempfile.mkdtemp(prefix="brastow-bench-watch-")
service = subprocess.Popen(["build/bin/brastow-scan-service", "--port", "0", "--api-key", "bench-key"],
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
url = "http://" + service.stdout.readline().strip().removeprefix("listening on ")
env = dict(os.environ, BRASTOW_API_KEY="bench-key")
program = open("/bin/true", "rb").read()
over = 0

def start(root, *extra):
    return subprocess.Popen(["build/bin/brastow-scan", "--server", url, "--format", "jsonl", "--watch", *extra, root],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)

def wait_for_watch(p, limit=120):
    # The line that says the initial scan is over and the watch is set up.
    end = time.monotonic() + limit
    buf = b""
    while time.monotonic() < end:
        r, _, _ = select.select([p.stderr], [], [], 0.5)
        if r:
            chunk = os.read(p.stderr.fileno(), 65536)
            buf += chunk
            if b"watching for what arrives" in buf:
                return True
    return False

def rows_until(p, want, limit):
    # Reads jsonl rows until `want(rows)` says enough, noting when each came.
    rows, buf, end = [], b"", time.monotonic() + limit
    while time.monotonic() < end and not want(rows):
        r, _, _ = select.select([p.stdout], [], [], 0.2)
        if not r:
            continue
        chunk = os.read(p.stdout.fileno(), 1 << 20)
        if not chunk:
            break
        buf += chunk
        now = time.monotonic()
        *lines, buf = buf.split(b"\n")
        rows += [(now, l.decode()) for l in lines if l]
    return rows

def peak_kib(p):
    for line in open(f"/proc/{p.pid}/status"):
        if line.startswith("VmHWM:"):
            return int(line.split()[1])
    return 0

def cpu_seconds(p):
    fields = open(f"/proc/{p.pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

def stop(p):
    p.send_signal(signal.SIGTERM)
    try:
        p.wait(30)
    except subprocess.TimeoutExpired:
        p.kill()

def goal(ok):
    global over
    if not ok:
        over += 1
    return "ok" if ok else "OVER"

try:
    # 1. Latency, and 4. idle time, on one small watched folder.
    root = os.path.join(work, "latency")
    os.makedirs(root)
    p = start(root)
    assert wait_for_watch(p), "the watch did not start"
    written, latencies = {}, []
    for i in range(100):
        path = os.path.join(root, f"f{i}")
        with open(path, "wb") as f:
            f.write(program + str(i).encode())
        written[path] = time.monotonic()
        got = rows_until(p, lambda rows: len(rows) >= 1, 10)
        for t, line in got:
            m = re.search(r'"Path":"([^"]*)"', line)
            if m and m.group(1) in written:
                latencies.append(t - written[m.group(1)])
    median = statistics.median(latencies) if latencies else float("inf")
    print(f"last write to row, median of {len(latencies)} files: {median:.2f} s (goal 2.00 s)  {goal(median <= 2.0)}")
    before = cpu_seconds(p)
    time.sleep(60)
    idle = cpu_seconds(p) - before
    print(f"idle for 60 s: {idle * 1000:.0f} ms of processor time (goal 60 ms)  {goal(idle <= 0.06)}")
    stop(p)

    # 2. A tree of 100,000 folders: 100 × 1,000.
    tree = os.path.join(work, "tree")
    for a in range(100):
        for b in range(1000):
            os.makedirs(os.path.join(tree, f"d{a}", f"e{b}"))
    t0 = time.monotonic()
    p = start(tree)
    ok = wait_for_watch(p, 300)
    started = time.monotonic() - t0
    # The watch is set up on its own thread: its folders are in place once
    # a file written at the far end of the tree has its row.
    far = os.path.join(tree, "d99", "e999", "far")
    with open(far, "wb") as f:
        f.write(program + b"far")
    got = rows_until(p, lambda rows: len(rows) >= 1, 120)
    ready = time.monotonic() - t0
    peak = peak_kib(p) / 1024
    print(f"100,000 folders: watch set up in {ready:.1f} s (initial scan {started:.1f} s; goal 10 s)  {goal(ok and got and ready <= 10)}")
    print(f"100,000 folders: peak memory {peak:.1f} MiB (goal 64 MiB)  {goal(peak <= 64)}")
    stop(p)
    shutil.rmtree(tree)

    # 3. A burst of 100,000 files, 1,000 of them copies of one program, into
    # 1,000 new folders, written as fast as Python can.
    burst = os.path.join(work, "burst")
    os.makedirs(burst)
    p = start(burst)
    assert wait_for_watch(p), "the watch did not start"
    t0 = time.monotonic()
    executables = set()
    for d in range(1000):
        folder = os.path.join(burst, f"new{d}")
        os.makedirs(folder)
        for i in range(100):
            path = os.path.join(folder, f"f{i}")
            with open(path, "wb") as f:
                if i == 0:
                    f.write(program)
                    executables.add(path)
                else:
                    f.write(b"not an executable %d\n" % i)
    wrote = time.monotonic() - t0
    got = rows_until(p, lambda rows: len(rows) >= len(executables), 600)
    stop(p)
    paths = [re.search(r'"Path":"([^"]*)"', l).group(1) for _, l in got]
    missing = len(executables - set(paths))
    twice = len(paths) - len(set(paths))
    done = (got[-1][0] - t0) if got else float("inf")
    print(f"burst of 100,000 files in {wrote:.1f} s: {len(set(paths))}/{len(executables)} executables rowed, "
          f"{missing} missing, {twice} twice, last row after {done:.1f} s  {goal(missing == 0 and twice == 0)}")
finally:
    service.kill()
    shutil.rmtree(work, ignore_errors=True)
if over:
    print(f"bench-watch: {over} goal(s) missed")
PY
