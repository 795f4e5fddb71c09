#!/usr/bin/env bash
# Whole processes on files on disk, as a user runs them: brastow-features
# against `openssl dgst -sha256` of the same files, each pair run one right
# after the other, so every figure is a ratio measured in the same moment.
# Rows: the synthetic 100 MiB PE, ELF and Mach-O files, a 100 MiB file that is
# not an executable, a folder of ten 90 MiB such files, and a folder of real
# binaries from this machine (system libraries, mingw-w64 DLLs, clang-made
# objects) with -j 1 and -j 2; then the agent's scan of that folder through a
# local scanning service (budget waits skipped) and extraction alone, and the
# agent's resident memory after scanning a folder that holds a 100 MiB file.
# Files are read once before timing, so all of them are in the page cache.
# usage: bench-process.sh [RUNS]   (pairs per row, default 3; the median is shown)
set -euo pipefail
cd "$(dirname "$0")/.."
[[ -x build/bin/brastow-features ]] || { echo "bench-process: build first (make build)"; exit 0; }
command -v openssl >/dev/null || { echo "bench-process: openssl not found"; exit 0; }
runs=${1:-3}
data=build/bench-data
python3 scripts/gen-bench-files.py "$data" 100

# Not executables: random bytes, like compressed media. The ten 90 MiB files
# are links to one, which the page cache holds once.
[[ -f $data/100mib-data.bin ]] || head -c 104857600 /dev/urandom >"$data/100mib-data.bin"
mkdir -p "$data/media"
[[ -f $data/media/00.mp4 ]] || head -c 94371840 /dev/urandom >"$data/media/00.mp4"
for i in 01 02 03 04 05 06 07 08 09; do ln -f "$data/media/00.mp4" "$data/media/$i.mp4"; done

# Real binaries: linked where the file system allows it, copied otherwise.
real=$data/real
if [[ ! -f $real/.done ]]; then
  rm -rf "$real"
  mkdir -p "$real/elf" "$real/pe" "$real/obj"
  add() {  # add DIR FILE...
    local dir=$1; shift
    for f in "$@"; do
      [[ -f $f && ! -L $f ]] || continue
      (( $(stat -c %s "$f") <= 104857600 )) || continue
      ln "$f" "$dir/" 2>/dev/null || cp "$f" "$dir/"
    done
  }
  mapfile -t elf < <(find /usr/lib/x86_64-linux-gnu -maxdepth 1 -type f -name '*.so*' | sort | awk 'NR % 3 == 1' | head -n 200)
  add "$real/elf" "${elf[@]}" /usr/lib/x86_64-linux-gnu/libclang-cpp.so.14
  mapfile -t pe < <(find /usr/lib/gcc/x86_64-w64-mingw32 /usr/x86_64-w64-mingw32/lib /usr/lib/x86_64-linux-gnu/wine/x86_64-windows \
                      -maxdepth 2 -type f -iname '*.dll' 2>/dev/null | sort | awk 'NR % 4 == 1' | head -n 140)
  add "$real/pe" "${pe[@]}"
  if command -v clang >/dev/null || command -v clang-14 >/dev/null; then
    cc=$(command -v clang || command -v clang-14)
    for src in tests/elf/sample.c tests/macho/smoke_input.c; do
      for target in x86_64-apple-macos11 arm64-apple-macos11 i386-apple-darwin10 x86_64-linux-gnu; do
        for opt in O0 O1 O2; do
          "$cc" -target "$target" "-$opt" -c "$src" -o "$real/obj/$(basename "$src" .c)-$target-$opt.o" 2>/dev/null || true
        done
      done
    done
  fi
  touch "$real/.done"
fi
mapfile -t real_files < <(find "$real" -type f ! -name .done | sort)

python3 - "$runs" "$data" "${real_files[@]}" <<'PY'
import os, subprocess, sys, time, statistics, json, glob

runs, data, real = int(sys.argv[1]), sys.argv[2], sys.argv[3:]
MiB = 1 << 20
features = "build/bin/brastow-features"


def cat(paths):
    for p in paths:
        with open(p, "rb") as f:
            while f.read(1 << 20):
                pass


def timed(cmd):
    start = time.monotonic()
    p = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, status, ru = os.wait4(p.pid, 0)
    return time.monotonic() - start, ru.ru_maxrss / 1024, ru.ru_utime + ru.ru_stime


def pair(a, b):
    """Median wall time of A and of B, the medians of the pair-by-pair ratios
    of wall and of processor time (user + system, steadier on a busy machine),
    and A's largest peak RSS."""
    ta, tb, ratios, cpu, peak = [], [], [], [], 0.0
    timed(a), timed(b)  # warm-up
    for _ in range(runs):
        sa, pa, ca = timed(a)
        sb, _, cb = timed(b)
        ta.append(sa), tb.append(sb), ratios.append(sa / sb), cpu.append(ca / max(cb, 1e-3))
        peak = max(peak, pa)
    return statistics.median(ta), statistics.median(tb), statistics.median(ratios), statistics.median(cpu), peak


synthetic = [os.path.join(data, "100mib-synthetic." + k) for k in ("exe", "elf", "macho")]
single = synthetic + [os.path.join(data, "100mib-data.bin")]
media = sorted(glob.glob(os.path.join(data, "media", "*.mp4")))
cat(single + media + real)

rows = []
for path in single:
    kind = {"exe": "PE", "elf": "ELF", "macho": "Mach-O", "bin": "non-executable (skipped)"}[path.rsplit(".", 1)[1]]
    size = os.path.getsize(path)
    rows.append((f"one 100 MiB {kind}", 1, size, size) + pair([features, "-j", "1", path], ["openssl", "dgst", "-sha256", path]))
size = sum(os.path.getsize(p) for p in media)
rows.append((f"ten 90 MiB non-executables", len(media), size, os.path.getsize(media[0]))
            + pair([features, os.path.join(data, "media")], ["openssl", "dgst", "-sha256"] + media))
size = sum(os.path.getsize(p) for p in real)
largest = max(os.path.getsize(p) for p in real)
cores = os.cpu_count() or 1
for jobs in ("1", "2", str(cores)):
    label = f"-j {jobs}" if jobs != str(cores) or cores <= 2 else f"-j {jobs} (the default)"
    if jobs == str(cores) and cores <= 2:
        continue
    rows.append((f"{len(real)} real binaries, {label}", len(real), size, largest)
                + pair([features, "-j", jobs, os.path.join(data, "real")], ["openssl", "dgst", "-sha256"] + real))

# brastow-features gives the processors that its jobs leave over to splitting
# the statistics of large files, so the one-file and -j 1 rows depend on them.
print(f"{cores} processors; brastow-features splits the statistics of large files over the processors its jobs leave")
print(f"{'work':<38} {'MiB':>5} {'brastow s':>10} {'digest s':>9} {'ratio':>6} {'cpu ratio':>9} {'ms/file':>8} "
      f"{'peak MiB':>9} {'peak-largest':>12}")
for name, files, size, big, ta, tb, ratio, cpu, peak in rows:
    print(f"{name:<38} {size / MiB:>5.0f} {ta:>10.3f} {tb:>9.3f} {ratio:>6.2f} {cpu:>9.2f} {ta * 1000 / files:>8.1f} "
          f"{peak:>9.1f} {peak - big / MiB:>12.1f}")

# The agent's own scan loop over the same folder, in process, next to the
# digest of the folder measured right after it.
bench = "build/bin/brastow-bench"
if os.path.exists(bench):
    env = dict(os.environ, BRASTOW_SCAN_FOLDER=os.path.join(data, "real"),
               BRASTOW_SCAN_BIG_FILE=synthetic[0])
    out = subprocess.run([bench, "--benchmark_filter=^(ScanLoop/local-service|ExtractOnly|ScanMemory)/",
                          "--benchmark_format=json", "--benchmark_min_time=0.01", f"--benchmark_repetitions={runs}",
                          "--benchmark_report_aggregates_only=true"],
                         env=env, capture_output=True, text=True)
    tb = statistics.median(timed(["openssl", "dgst", "-sha256"] + real)[0] for _ in range(runs))
    try:
        results = {r["run_name"].split("/real_time")[0].split("/iterations")[0]: r
                   for r in json.loads(out.stdout)["benchmarks"] if r.get("aggregate_name") == "median"}
    except Exception:
        results = {}
    for name, label in (("ScanLoop/local-service", "agent scan, local service"), ("ExtractOnly", "extraction alone")):
        if name in results:
            secs = results[name]["real_time"] / 1000
            print(f"{label + ' (' + str(len(real)) + ' files)':<38} {size / MiB:>5.0f} {secs:>10.3f} {tb:>9.3f} "
                  f"{secs / tb:>6.2f} {'':>9} {secs * 1000 / len(real):>8.1f}")
    if "ScanMemory" in results:
        r = results["ScanMemory"]
        print(f"agent resident memory: {r['rss_before_MiB']:.1f} MiB before a scan of a folder holding a 100 MiB file, "
              f"{r['rss_during_MiB']:.1f} MiB at most during it, {r['rss_after_MiB']:.1f} MiB after it "
              f"(+{r['rss_after_MiB'] - r['rss_before_MiB']:.1f} MiB)")
PY
