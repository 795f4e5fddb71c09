#!/usr/bin/env bash
# End-to-end check of the Windows executables under Wine against this
# machine's own build:
#  1. brastow-features.exe prints what the Linux brastow-features prints (paths
#     aside) for the test fixtures and a set of real PE, ELF and Mach-O files;
#  2. the Windows agent, under Wine, closes a Linux program's connections unread on
#     both loopback addresses and, driven by a client under Wine, scans the same
#     folder through the Linux brastow-scan-service on loopback, its rows being
#     the Linux agent's rows. A Wine that names no connection's owner leaves the
#     agent closing every client's connection, and the rows are then not compared;
#  3. brastow-scan.exe gives the rows and the exit status of brastow-scan;
#  4. brastow-scan.exe --cache, run twice, sends nothing the second time and
#     gives the same rows;
#  5. brastow-scan.exe --watch gives a file copied into a watched folder its row.
# Archives in the folder give their members' rows on both sides alike.
# The folder holds names that a plain Windows path takes for another file
# ("a.exe." beside "a.exe", "b.exe " beside "b.exe"), a path longer than
# MAX_PATH and a name that is not valid UTF-8 on the Linux side (the WTF-8
# bytes of a lone surrogate); each must be read under its own name.
set -euo pipefail
# A failing step names itself: under set -e a command that fails would
# otherwise end the script without a word.
trap 'echo "windows-e2e: line $LINENO failed: $BASH_COMMAND" >&2' ERR
cd "$(dirname "$0")/.."
root=$PWD
lin=$root/build/bin
win=$root/build-windows/bin
work=$root/build-windows/e2e
wine=/usr/lib/wine/wine64
export WINEDEBUG=-all WINEPREFIX=$root/build-windows/wineprefix
for f in "$lin/brastow-features" "$lin/brastow-agent" "$lin/brastow-scan-service" \
         "$lin/brastow-scan" "$win/brastow-features.exe" "$win/brastow-agent.exe" "$win/brastow-scan.exe" \
         "$win/brastow-http-probe.exe"; do
  [[ -x "$f" ]] || { echo "windows-e2e: missing $f (make build windows)"; exit 1; }
done
rm -rf "$work"
mkdir -p "$work/files/sub" "$work/linux" "$work/windows"

# The folder: real files of every format, and the small cases of the scan.
tmp=$work/src
mkdir -p "$tmp"
printf 'int main(void){return 0;}\n' >"$tmp/t.c"
cp /bin/true "$work/files/true.elf"
cp /usr/x86_64-w64-mingw32/lib/zlib1.dll /usr/x86_64-w64-mingw32/lib/libwinpthread-1.dll "$work/files/"
cp /usr/lib/gcc/x86_64-w64-mingw32/12-posix/libstdc++-6.dll "$work/files/sub/"
x86_64-w64-mingw32-gcc -O2 "$tmp/t.c" -o "$work/files/hello.exe"
gcc -g -gz=zlib -c "$tmp/t.c" -o "$work/files/zlib.o"
clang -target x86_64-apple-macos11 -c "$tmp/t.c" -o "$work/files/x86_64.macho.o"
clang -target arm64-apple-macos11 -c "$tmp/t.c" -o "$work/files/arm64.macho.o"
printf 'MZ' >"$work/files/tiny"
printf 'MZ\0\0' >"$work/files/mz4"
printf 'plain text, no executable\n' >"$work/files/readme.txt"
printf '\xca\xfe\xba\xbe universal' >"$work/files/fat.bin"
head -c 300000 /dev/urandom >"$work/files/sub/random.bin"
printf '\x7fELF' >"$work/files/sub/elf-magic-only"
names=$work/files/names
deep=$names/$(printf '%s/' $(for c in k l m n o p; do printf "$c%.0s" $(seq 49); echo; done))
mkdir -p "$deep"
cp "$work/files/hello.exe" "$names/a.exe"
cp /usr/x86_64-w64-mingw32/lib/libwinpthread-1.dll "$names/a.exe."
cp /usr/x86_64-w64-mingw32/lib/zlib1.dll "$names/b.exe"
# Copies of one executable, told apart by what follows it.
for f in "b.exe " "${deep#"$names/"}long.exe" $'s\xed\xa0\x80.exe'; do
  { cat "$work/files/hello.exe"; printf '%s' "$f"; } >"$names/$f"
done
(( ${#deep} > 300 )) || { echo "windows-e2e: the deep path is too short"; exit 1; }
# Archives, each member told apart from the loose copies by what follows it: a
# zip, and a tar.gz inside a zip.
mkdir -p "$work/files/archives"
python3 - "$work/files/hello.exe" "$work/files/archives" <<'PY'
import io, sys, tarfile, zipfile
exe = open(sys.argv[1], "rb").read()
def tar_gz(name, data):
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w:gz") as t:
        info = tarfile.TarInfo(name)
        info.size = len(data)
        t.addfile(info, io.BytesIO(data))
    return out.getvalue()
with zipfile.ZipFile(sys.argv[2] + "/setup.zip", "w", zipfile.ZIP_DEFLATED) as z:
    z.writestr("setup/app.exe", exe + b"zip member")
    z.writestr("setup/readme.txt", "not an executable\n")
with zipfile.ZipFile(sys.argv[2] + "/nested.zip", "w") as z:
    z.writestr("inner.tar.gz", tar_gz("bin/tool.exe", exe + b"nested member"))
PY
winroot=$("$wine" winepath.exe -w "$work/files" 2>/dev/null | tr -d '\r')

strip_paths() {  # the JSON lines without their "path" member, in walk order
  python3 -c '
import json, sys
for line in sys.stdin:
    o = json.loads(line)
    o.pop("path")
    print(json.dumps(o, sort_keys=True))'
}
"$lin/brastow-features" "$work/files" | strip_paths >"$work/linux/features.jsonl"
# The Windows side is given the folder relative to its current directory.
(cd "$work" && "$wine" "$win/brastow-features.exe" files) | tr -d '\r' >"$work/windows/features-paths.jsonl"
strip_paths <"$work/windows/features-paths.jsonl" >"$work/windows/features.jsonl"
python3 - "$work/windows/features-paths.jsonl" <<'PY' || exit 1
import json, sys
lines = [json.loads(l) for l in open(sys.argv[1], encoding="utf-8")]
bad = [o["path"] for o in lines if not o["path"].startswith("files\\") or "\\\\?\\" in o["path"]]
named = [o for o in lines if o["path"].startswith("files\\names\\")]
if bad or len(named) != 6 or len({o["sha256"] for o in named}) != 6:
    print("windows-e2e: brastow-features.exe did not read each name under its own path:")
    for o in named or lines: print("  ", o["path"][:120], o.get("sha256"))
    for p in bad: print("   bad path:", p[:120])
    sys.exit(1)
PY
if ! cmp -s "$work/linux/features.jsonl" "$work/windows/features.jsonl"; then
  echo "windows-e2e: brastow-features.exe differs from brastow-features:"
  diff <(cut -c1-300 "$work/linux/features.jsonl") <(cut -c1-300 "$work/windows/features.jsonl") | head -20
  exit 1
fi
echo "windows-e2e: brastow-features.exe matches on $(wc -l <"$work/linux/features.jsonl") files"


# The agents, one after the other on port 19080, against one scanning service.
"$lin/brastow-scan-service" --port 0 --api-key e2e-key >"$work/service.log" 2>&1 &
service=$!
agent=
cleanup() {
  [[ -n "$agent" ]] && kill "$agent" 2>/dev/null || true
  kill "$service" 2>/dev/null || true
  wait 2>/dev/null || true
}
trap cleanup EXIT
for _ in $(seq 100); do
  port=$(sed -n 's/^listening on 127.0.0.1:\([0-9]*\)$/\1/p' "$work/service.log")
  [[ -n "$port" ]] && break
  sleep 0.1
done
[[ -n "$port" ]] || { echo "windows-e2e: the scanning service did not start"; exit 1; }

# HTTP clients: CLIENT METHOD URL [BODY] prints the body of a 200 answer and
# fails on any other. The Windows agent serves only its own user's programs,
# and under Wine the owner of a connection from a Linux program is unknown, so
# it is driven by a client that runs under Wine too (over IPv4: Wine names the
# owner of a Wine program's IPv4 connection, not of an IPv6 one).
linux_http() {
  if (($# > 2)); then curl -sf -g -X "$1" -H 'Content-Type: application/json' --data "$3" "$2"
  else curl -sf -g -X "$1" "$2"; fi
}
wine_http() { "$wine" "$win/brastow-http-probe.exe" "$@"; }

scan_rows() {  # scan_rows CLIENT OUTFILE PATH: POST a scan, poll until it ends, keep the rows
  local client=$1 out=$2 path=$3
  for _ in $(seq 300); do
    "$client" GET http://127.0.0.1:19080/api/results >/dev/null && break
    sleep 0.1
  done
  "$client" POST http://127.0.0.1:19080/api/scan \
    "$(python3 -c 'import json,sys; print(json.dumps({"path": sys.argv[1]}))' "$path")" >/dev/null
  for _ in $(seq 600); do
    sleep 0.5
    body=$("$client" GET http://127.0.0.1:19080/api/results) || continue
    if python3 -c 'import json,sys; sys.exit(0 if not json.loads(sys.argv[1])["scanning"] else 1)' "$body"; then
      python3 -c '
import json, sys
import re
# A name that is not valid UTF-8 shows one U+FFFD per bad byte on Linux and
# one per character Wine made of them on Windows.
for e in json.loads(sys.argv[1])["entries"] or []:
    name = re.sub("\ufffd+", "\ufffd", e["FileName"])
    print(json.dumps([name, e["Status"], e["Score"], e["Detail"], e.get("Member")]))
with open(sys.argv[2], "w", encoding="utf-8") as paths:
    for e in json.loads(sys.argv[1])["entries"] or []:
        print(e["Path"], file=paths)' "$body" "$out.paths" >"$out"
      return 0
    fi
  done
  echo "windows-e2e: the scan did not end"; return 1
}
settings="{\"server_url\": \"http://127.0.0.1:$port\", \"api_key\": \"e2e-key\"}"
(umask 077 && printf '%s' "$settings" >"$work/linux/brastow.json")
printf '%s' "$settings" >"$work/windows/brastow.json"

(cd "$work/linux" && exec "$lin/brastow-agent") >"$work/linux/agent.log" 2>&1 &
agent=$!
scan_rows linux_http "$work/linux/rows.jsonl" "$work/files"
kill "$agent"; wait "$agent" 2>/dev/null || true; agent=

(cd "$work/windows" && exec "$wine" "$win/brastow-agent.exe") >"$work/windows/agent.log" 2>&1 &
agent=$!
# Up once a connection is taken, answered or not (curl's 7: nothing listens).
for _ in $(seq 300); do
  status=0
  curl -s -o /dev/null http://127.0.0.1:19080/api/results || status=$?
  [[ $status != 7 ]] && break
  sleep 0.1
done
# A Linux program's connection is not the Windows agent's user's: it is
# closed before anything is read, with no answer at all, on both loopback
# addresses.
bases=(http://127.0.0.1:19080)
python3 -c 'import socket; socket.socket(socket.AF_INET6).bind(("::1", 0))' 2>/dev/null && bases+=("http://[::1]:19080")
for base in "${bases[@]}"; do
  got=$(curl -s -g -w ' %{http_code}' "$base/api/config" || true)
  [[ "$got" == ' 000' ]] ||
    { echo "windows-e2e: the Windows agent answered a Linux client at $base with: $got"; exit 1; }
done
if wine_http GET http://127.0.0.1:19080/api/results >/dev/null; then
  scan_rows wine_http "$work/windows/rows.jsonl" "$winroot"
  kill "$agent"; wait "$agent" 2>/dev/null || true; agent=
  if grep -vqF -- "$winroot\\" "$work/windows/rows.jsonl.paths" || grep -qF '\\?\' "$work/windows/rows.jsonl.paths"; then
    echo "windows-e2e: a Windows row's Path is not the path the walk built:"
    head -5 "$work/windows/rows.jsonl.paths"
    exit 1
  fi
  if ! cmp -s "$work/linux/rows.jsonl" "$work/windows/rows.jsonl"; then
    echo "windows-e2e: the Windows agent's rows differ from the Linux agent's:"
    diff "$work/linux/rows.jsonl" "$work/windows/rows.jsonl" | head -20
    exit 1
  fi
  grep -q '"benign"\|"malware"\|"ransomware"' "$work/linux/rows.jsonl" ||
    { echo "windows-e2e: no row carries a verdict"; cat "$work/linux/rows.jsonl"; exit 1; }
  echo "windows-e2e: the Windows agent's $(wc -l <"$work/linux/rows.jsonl") rows match the Linux agent's"
else
  # A Wine whose TCP tables name no owner (process 0) for its own programs'
  # connections leaves the agent closing its own user's connections too, as
  # it must when the owner cannot be established.
  got=$(wine_http GET http://127.0.0.1:19080/api/config || true)
  [[ "$got" == '' ]] ||
    { echo "windows-e2e: the Windows agent answered the Wine client with: $got"; exit 1; }
  kill "$agent"; wait "$agent" 2>/dev/null || true; agent=
  echo "windows-e2e: under this Wine no connection has a known owner: the Windows agent closes every client's connection" \
    "(checked on ${#bases[@]} loopback addresses); its rows cannot be compared here"
fi

# The command-line scan: the same settings file, the key from the environment.
cli_rows() {  # cli_rows OUTFILE DIR EXE... : runs EXE in DIR, keeps the rows and the exit status
  local out=$1 dir=$2
  shift 2
  local status=0
  (cd "$dir" && BRASTOW_API_KEY=e2e-key "$@") >"$out.raw" 2>"$out.err" || status=$?
  tr -d '\r' <"$out.raw" | python3 -c '
import json, re, sys
for line in sys.stdin:
    e = json.loads(line)
    name = re.sub("\ufffd+", "\ufffd", e["FileName"])
    print(json.dumps([name, e["Status"], e["Score"], e["Detail"], e.get("Member")]))' >"$out"
  echo "exit $status" >>"$out"
}
printf '{"server_url": "http://127.0.0.1:%s", "api_key": "not-this-one"}' "$port" >"$work/linux/brastow.json"
cp "$work/linux/brastow.json" "$work/windows/brastow.json"
cli_rows "$work/linux/cli.jsonl" "$work/linux" "$lin/brastow-scan" --format jsonl "$work/files"
cli_rows "$work/windows/cli.jsonl" "$work/windows" "$wine" "$win/brastow-scan.exe" --format jsonl "$winroot"
if ! cmp -s "$work/linux/cli.jsonl" "$work/windows/cli.jsonl"; then
  echo "windows-e2e: brastow-scan.exe differs from brastow-scan:"
  diff "$work/linux/cli.jsonl" "$work/windows/cli.jsonl" | head -20
  exit 1
fi
grep -q '\["setup/app.exe"\]' "$work/linux/cli.jsonl" && grep -q '\["inner.tar.gz", "bin/tool.exe"\]' "$work/linux/cli.jsonl" ||
  { echo "windows-e2e: brastow-scan gave no member rows"; cat "$work/linux/cli.jsonl"; exit 1; }
grep -q '"benign"' "$work/linux/cli.jsonl" ||
  { echo "windows-e2e: brastow-scan got no verdict"; cat "$work/linux/cli.jsonl" "$work/linux/cli.jsonl.err"; exit 1; }
echo "windows-e2e: brastow-scan.exe matches brastow-scan on $(($(wc -l <"$work/linux/cli.jsonl") - 1)) rows and the exit status"

# The verdict cache of the Windows build: a second run answers every
# executable from the file the first one wrote, with the same rows.
sent() { sleep 0.5; grep -c '/api/v1/scan' "$work/service.log" || true; }
cli_rows "$work/windows/cached1.jsonl" "$work/windows" "$wine" "$win/brastow-scan.exe" --format jsonl --cache "$winroot"
before=$(sent)
cli_rows "$work/windows/cached2.jsonl" "$work/windows" "$wine" "$win/brastow-scan.exe" --format jsonl --cache "$winroot"
after=$(sent)
answered=$(grep -c '"cached":true' "$work/windows/cached2.jsonl.raw" || true)
if ! cmp -s "$work/linux/cli.jsonl" "$work/windows/cached2.jsonl" || [[ "$after" != "$before" ]] ||
  [[ "$answered" -eq 0 ]] || [[ -s "$work/windows/cached2.jsonl.err" ]]; then
  echo "windows-e2e: brastow-scan.exe --cache sent $((after - before)) requests on its second run," \
    "answered $answered rows from the cache"
  diff "$work/linux/cli.jsonl" "$work/windows/cached2.jsonl" | head -20
  cat "$work/windows/cached2.jsonl.err"
  exit 1
fi
echo "windows-e2e: brastow-scan.exe --cache answers $answered rows from its cache on a second run, sending none"

# Watching under Wine: a file copied into a watched folder gets its row from
# brastow-scan.exe --watch, which a stop then ends.
mkdir -p "$work/watched"
watchroot=$("$wine" winepath.exe -w "$work/watched" 2>/dev/null | tr -d '\r')
(cd "$work/windows" && BRASTOW_API_KEY=e2e-key exec "$wine" "$win/brastow-scan.exe" --format jsonl --watch "$watchroot") \
  >"$work/windows/watch.jsonl" 2>"$work/windows/watch.err" &
watcher=$!
for _ in $(seq 300); do grep -q 'watching for what arrives' "$work/windows/watch.err" && break; sleep 0.1; done
cp /bin/true "$work/watched/arrived.exe"
for _ in $(seq 300); do grep -q '"FileName":"arrived.exe"' "$work/windows/watch.jsonl" && break; sleep 0.1; done
kill "$watcher" 2>/dev/null || true
wait "$watcher" 2>/dev/null || true
if ! grep -q '"FileName":"arrived.exe","Status":"benign"' "$work/windows/watch.jsonl"; then
  echo "windows-e2e: brastow-scan.exe --watch gave no row for a copied file"
  cat "$work/windows/watch.jsonl" "$work/windows/watch.err"
  exit 1
fi
echo "windows-e2e: brastow-scan.exe --watch gives a copied file its row"
