#!/usr/bin/env bash
# The whole extraction path against SHA-256 alone, and peak memory: one table of
# file, size, extraction time, SHA-256 time, ratio and the peak RSS of
# brastow-features on the file. Uses large real files found on the machine and
# synthetic 100 MiB files of each format (scripts/gen-bench-files.py).
set -euo pipefail
cd "$(dirname "$0")/.."
[[ -x build/bin/brastow-bench ]] || { echo "bench-extract: build first (make build)"; exit 0; }
data=build/bench-data
python3 scripts/gen-bench-files.py "$data" 100
files=()
for f in /usr/lib/llvm-14/lib/libclang-cpp.so.14 /usr/lib/gcc/x86_64-w64-mingw32/12-posix/libstdc++-6.dll \
         /usr/lib/x86_64-linux-gnu/libLLVM-14.so.1 "$data"/100mib-synthetic.*; do
  [[ -f "$f" ]] && (( $(stat -L -c %s "$f") <= 104857600 )) && files+=("$(readlink -f "$f")")
done
list=$(IFS=:; echo "${files[*]}")
BRASTOW_BENCH_FILES="$list" build/bin/brastow-bench --benchmark_filter='^(Extract|SHA256)/' \
  --benchmark_format=json --benchmark_out="$data/extract.json" --benchmark_out_format=json >/dev/null
rss_file="$data/rss.txt"
: >"$rss_file"
for f in "${files[@]}"; do
  if [[ -x build/bin/brastow-features ]]; then
    rss=$( { /usr/bin/time -f '%M' build/bin/brastow-features "$f" >/dev/null; } 2>&1 | tail -n1 )
  else
    rss=0
  fi
  echo "$f $rss" >>"$rss_file"
done
python3 - "$data/extract.json" "$rss_file" <<'PY'
import json, os, sys
runs = json.load(open(sys.argv[1]))["benchmarks"]
t = {}
for r in runs:
    kind, path = r["name"].split("/", 1)
    path = path.split("/min_time")[0]
    t.setdefault(path, {})[kind] = r["real_time"]
rss = dict(l.rsplit(" ", 1) for l in open(sys.argv[2]).read().split("\n") if l)
print(f"{'file':<44} {'size MiB':>9} {'extract ms':>11} {'sha256 ms':>10} {'ratio':>6} {'peak RSS MiB':>13} {'RSS - size':>10}")
for path, v in t.items():
    size = os.path.getsize(path) / 1048576
    peak = int(rss.get(path, "0")) / 1024
    print(f"{os.path.basename(path):<44} {size:>9.1f} {v['Extract']:>11.1f} {v['SHA256']:>10.1f} "
          f"{v['Extract'] / v['SHA256']:>6.2f} {peak:>13.1f} {peak - size:>10.1f}")
PY
