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

# ---- Almost free where nothing is inside, and one large member ----
#  4. gzipped manual pages (real ones of this machine) cost at most 3 times
#     the same pages uncompressed, per file at -j 1 (the run over an empty
#     folder subtracted: the tool's own start);
#  5. a small zip (a document's size, no executable inside) costs at most 1.5
#     times one start of /bin/true;
#  6. one 76 MiB executable in a tar.xz, and in a plain tar, costs at most
#     1.2 times its decompression and the examination of the same file on
#     disk.
mkdir -p "$work/empty" "$work/man/plain" "$work/man/gz" "$work/zips"
n=0
for f in /usr/share/man/man1/*.gz; do
  [[ -f "$f" && ! -L "$f" ]] || continue
  b=$(basename "$f" .gz)
  cp "$f" "$work/man/gz/$b.gz" && gzip -dc "$f" > "$work/man/plain/$b" || continue
  n=$((n + 1))
  ((n < 500)) || break
done
for i in $(seq 1 200); do
  printf 'a document of its own, number %d\n' "$i" > "$work/zips/doc$i.txt"
  (cd "$work/zips" && zip -q "doc$i.zip" "doc$i.txt" && rm "doc$i.txt")
done
cpu() {
  /usr/bin/time -f '%U %S' -o "$work/time" "$@" >/dev/null 2>&1 || true
  awk '{printf "%.4f", $1 + $2}' "$work/time"
}
best() {  # the least of three runs: the machine is shared
  local b=
  for _ in 1 2 3; do
    local t; t=$(cpu "$@")
    b=$(awk -v a="$b" -v t="$t" 'BEGIN { print (a == "" || t < a) ? t : a }')
  done
  echo "$b"
}
empty=$(best build/bin/brastow-features -j 1 "$work/empty")
plain=$(best build/bin/brastow-features -j 1 "$work/man/plain")
gz=$(best build/bin/brastow-features -j 1 "$work/man/gz")
zips=$(best build/bin/brastow-features -j 1 "$work/zips")
cat > "$work/trues.sh" <<'TRUES'
for i in $(seq 1 200); do /bin/true; done
TRUES
shell=$(best bash -c 'for i in $(seq 1 200); do :; done')
trues=$(best bash "$work/trues.sh")
read -r gzratio per_plain per_gz <<<"$(awk -v e="$empty" -v p="$plain" -v g="$gz" -v n="$n" \
  'BEGIN { pp = (p - e) / n; pg = (g - e) / n; if (pp <= 0) pp = 1e-6; printf "%.2f %.3f %.3f", pg / pp, pp * 1000, pg * 1000 }')"
read -r zipratio per_zip per_true <<<"$(awk -v e="$empty" -v z="$zips" -v s="$shell" -v t="$trues" \
  'BEGIN { pz = (z - e) / 200; pt = (t - s) / 200; if (pt <= 0) pt = 1e-6; printf "%.2f %.3f %.3f", pz / pt, pz * 1000, pt * 1000 }')"
ok=$(awk -v r="$gzratio" 'BEGIN { print (r <= 3) ? "ok" : "OVER" }'); [[ $ok == ok ]] || over=$((over + 1))
echo "gzipped manual page vs plain ($n of each, -j 1, cpu per file): $per_gz ms vs $per_plain ms, ratio $gzratio  $ok"
ok=$(awk -v r="$zipratio" 'BEGIN { print (r <= 1.5) ? "ok" : "OVER" }'); [[ $ok == ok ]] || over=$((over + 1))
echo "small zip vs one start of /bin/true (200 of each, cpu): $per_zip ms vs $per_true ms, ratio $zipratio  $ok"

mkdir -p "$work/large/out"
{ { cat /usr/bin/bash; for f in /usr/bin/*; do [[ -f $f && ! -L $f ]] && cat "$f"; done; } 2>/dev/null || true; } |
  head -c $((76 << 20)) > "$work/large/out/large.bin" || true
(cd "$work/large/out" && tar cf ../large.tar large.bin && xz -0 -T1 -c ../large.tar > ../large.tar.xz)
fcpu=$(best build/bin/brastow-features -j 1 "$work/large/out")
# Compressed, the decompression dominates; stored, what passing the member
# to the scanning process costs shows.
for a in large.tar.xz large.tar; do
  dcpu=$(best bsdtar -xOf "$work/large/$a")
  scpu=$(best build/bin/brastow-features -j 1 "$work/large/$a")
  ratio=$(awk -v s="$scpu" -v d="$dcpu" -v f="$fcpu" 'BEGIN { printf "%.2f", s / (d + f) }')
  ok=$(awk -v r="$ratio" 'BEGIN { print (r <= 1.2) ? "ok" : "OVER" }'); [[ $ok == ok ]] || over=$((over + 1))
  echo "one 76 MiB member in $a: $scpu s vs bsdtar $dcpu s + features $fcpu s, ratio $ratio  $ok"
done

((over == 0)) || echo "bench-archives: $over goal(s) missed"
exit 0
