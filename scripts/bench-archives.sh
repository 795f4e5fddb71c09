#!/usr/bin/env bash
# The goals of reading containers, as whole processes:
#  1. a zip, a tar.xz and a 7z of 200 real executables: brastow-features over
#     the archive costs at most 1.2 times the sum of decompression alone
#     (bsdtar -xOf ARCHIVE > /dev/null) and brastow-features over the same
#     members extracted to disk, all three measured in this run (processor
#     time, user and system, which other work on a shared machine does not
#     inflate; wall time beside it; one job each, as a container is read);
#  2. the worst cases are scripts/bench-hostile.sh's container rows;
#  3. a folder where one executable appears 50 times, as files and as
#     members, costs one request in a brastow-scan run.
set -euo pipefail
cd "$(dirname "$0")/.."
for p in brastow-features brastow-scan brastow-scan-service brastow-unpack; do
  [[ -x build/bin/$p ]] || { echo "bench-archives: build first (make build)"; exit 0; }
done
for t in bsdtar zip 7z xz; do
  command -v $t >/dev/null || { echo "bench-archives: $t is missing (scripts/install-deps.sh)"; exit 0; }
done
work=$(mktemp -d)
trap 'kill $service_pid 2>/dev/null || true; rm -rf "$work"' EXIT
service_pid=

# 200 real executables of this machine, the first by name that are ELF files.
mkdir -p "$work/src/bin"
n=0
for f in /usr/bin/*; do
  [[ -f "$f" && ! -L "$f" ]] || continue
  [[ $(head -c 4 "$f" | od -An -tx1 | tr -d ' ') == 7f454c46 ]] || continue
  cp "$f" "$work/src/bin/"
  n=$((n + 1))
  ((n < 200)) || break
done
(cd "$work/src" && zip -qr ../set.zip bin && tar cJf ../set.tar.xz bin && 7z a -bd -bso0 ../set.7z bin)

# "cpu wall" of one command, its output discarded.
measure() {
  /usr/bin/time -f '%U %S %e' -o "$work/time" "$@" >/dev/null 2>&1 || true
  awk '{printf "%.2f %.2f", $1 + $2, $3}' "$work/time"
}

over=0
printf '%-12s %9s %14s %16s %10s %8s  %s\n' archive 'MiB' 'bsdtar cpu s' 'features cpu s' 'scan cpu s' 'ratio' 'wall s (bsdtar, features, scan)'
mkdir -p "$work/out"
for a in set.zip set.tar.xz set.7z; do
  rm -rf "$work/out" && mkdir -p "$work/out" && bsdtar -xf "$work/$a" -C "$work/out"
  read -r dcpu dwall <<<"$(measure bsdtar -xOf "$work/$a")"
  read -r fcpu fwall <<<"$(measure build/bin/brastow-features -j 1 "$work/out")"
  read -r scpu swall <<<"$(measure build/bin/brastow-features -j 1 "$work/$a")"
  ratio=$(awk -v s="$scpu" -v d="$dcpu" -v f="$fcpu" 'BEGIN { printf "%.2f", s / (d + f) }')
  ok=$(awk -v r="$ratio" 'BEGIN { print (r <= 1.2) ? "ok" : "OVER" }')
  [[ $ok == ok ]] || over=$((over + 1))
  printf '%-12s %9.1f %14s %16s %10s %8s  %s, %s, %s  %s\n' "$a" "$(du -m "$work/$a" | cut -f1)" "$dcpu" "$fcpu" "$scpu" \
    "$ratio" "$dwall" "$fwall" "$swall" "$ok"
done

# One executable 50 times: 20 files, 30 members of three archives.
mkdir -p "$work/same/a" "$work/same/w"
for i in $(seq 1 20); do cp /bin/true "$work/same/a/copy$i"; done
for i in $(seq 1 10); do cp /bin/true "$work/same/w/m$i"; done
(cd "$work/same/w" && zip -q ../one.zip m* && tar czf ../two.tar.gz m* && 7z a -bd -bso0 ../three.7z m* && rm m*)
build/bin/brastow-scan-service --port 0 --api-key bench-key >"$work/service.log" &
service_pid=$!
for _ in $(seq 1 50); do grep -q '^listening on' "$work/service.log" 2>/dev/null && break; sleep 0.1; done
url="http://$(head -1 "$work/service.log" | sed 's/^listening on //')"
BRASTOW_API_KEY=bench-key build/bin/brastow-scan --server "$url" --format jsonl "$work/same" >"$work/rows" || true
requests=$(grep -c '^POST /api/v1/scan' "$work/service.log" || true)
rows=$(grep -c '"Member"' "$work/rows" || true)
echo "one executable 50 times (20 files, 30 members): $requests request(s), $rows member rows  $([[ $requests == 1 ]] && echo ok || echo OVER)"
[[ $requests == 1 ]] || over=$((over + 1))
# The child's start: brastow-unpack reading a zip of one small text file
# (its start, its limits and confinement, the reading, its exit) beside
# /bin/true, each started the same way 500 times; milliseconds per start.
child_start() {
  local runs=500 zip=$work/start/small.zip
  mkdir -p "$work/start" && echo 'just text' >"$work/start/notes.txt"
  (cd "$work/start" && zip -q small.zip notes.txt)
  local name
  name=$(printf small.zip | od -An -tx1 | tr -d ' \n')
  per_start() {  # ms per start of COMMAND..., standard input the zip
    local t0 t1
    t0=$(date +%s%N)
    for _ in $(seq 1 $runs); do "$@" <"$zip" >/dev/null 2>&1 || true; done
    t1=$(date +%s%N)
    awk -v a="$t0" -v b="$t1" -v n=$runs 'BEGIN { printf "%.2f", (b - a) / n / 1e6 }'
  }
  local child truth
  truth=$(per_start /bin/true)
  child=$(per_start env -i build/bin/brastow-unpack --name="$name")
  local envonly
  envonly=$(per_start env -i /bin/true)
  printf 'child start: brastow-unpack %s ms, /bin/true %s ms (both through env -i: %s ms for /bin/true), ratio %s\n' \
    "$child" "$truth" "$envonly" "$(awk -v c="$child" -v t="$envonly" 'BEGIN { printf "%.2f", c / t }')"
}
child_start

((over == 0)) || echo "bench-archives: $over goal(s) missed"
exit 0
