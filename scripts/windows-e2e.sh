#!/usr/bin/env bash
# End-to-end check of the Windows executables under Wine against this
# machine's own build:
#  1. brastow-features.exe prints what the Linux brastow-features prints (paths
#     aside) for the test fixtures and a set of real PE, ELF and Mach-O files;
#  2. the Windows agent, under Wine, refuses a Linux program's connections on
#     both loopback addresses and, driven by a client under Wine, scans the same
#     folder through the Linux brastow-scan-service on loopback, its rows being
#     the Linux agent's rows. A Wine that names no connection's owner leaves the
#     agent refusing every client, and the rows are then not compared.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
lin=$root/build/bin
win=$root/build-windows/bin
work=$root/build-windows/e2e
wine=/usr/lib/wine/wine64
export WINEDEBUG=-all WINEPREFIX=$root/build-windows/wineprefix
for f in "$lin/brastow-features" "$lin/brastow-agent" "$lin/brastow-scan-service" \
         "$win/brastow-features.exe" "$win/brastow-agent.exe" "$win/brastow-http-probe.exe"; do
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
"$wine" "$win/brastow-features.exe" "$winroot" | tr -d '\r' | strip_paths >"$work/windows/features.jsonl"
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
for e in json.loads(sys.argv[1])["entries"] or []:
    print(json.dumps([e["FileName"], e["Status"], e["Score"], e["Detail"]]))' "$body" >"$out"
      return 0
    fi
  done
  echo "windows-e2e: the scan did not end"; return 1
}
settings="{\"server_url\": \"http://127.0.0.1:$port\", \"api_key\": \"e2e-key\"}"
printf '%s' "$settings" >"$work/linux/brastow.json"
printf '%s' "$settings" >"$work/windows/brastow.json"

(cd "$work/linux" && exec "$lin/brastow-agent") >"$work/linux/agent.log" 2>&1 &
agent=$!
scan_rows linux_http "$work/linux/rows.jsonl" "$work/files"
kill "$agent"; wait "$agent" 2>/dev/null || true; agent=

(cd "$work/windows" && exec "$wine" "$win/brastow-agent.exe") >"$work/windows/agent.log" 2>&1 &
agent=$!
for _ in $(seq 300); do
  [[ $(curl -s -o /dev/null -w '%{http_code}' http://127.0.0.1:19080/api/results) != 000 ]] && break
  sleep 0.1
done
# A Linux program's connection is not the Windows agent's user's: it gets the
# refusal, and nothing more, on both loopback addresses.
bases=(http://127.0.0.1:19080)
python3 -c 'import socket; socket.socket(socket.AF_INET6).bind(("::1", 0))' 2>/dev/null && bases+=("http://[::1]:19080")
for base in "${bases[@]}"; do
  got=$(curl -s -g -w ' %{http_code}' "$base/api/config")
  [[ "$got" == $'{"error":"forbidden"}\n 403' ]] ||
    { echo "windows-e2e: the Windows agent answered a Linux client at $base with: $got"; exit 1; }
done
if wine_http GET http://127.0.0.1:19080/api/results >/dev/null; then
  scan_rows wine_http "$work/windows/rows.jsonl" "$winroot"
else
  # A Wine whose TCP tables name no owner (process 0) for its own programs'
  # connections leaves the agent refusing its own user's client too, as it
  # must when the owner cannot be established.
  got=$(wine_http GET http://127.0.0.1:19080/api/config || true)
  [[ "$got" == '{"error":"forbidden"}' ]] ||
    { echo "windows-e2e: the Windows agent answered the Wine client with: $got"; exit 1; }
  kill "$agent"; wait "$agent" 2>/dev/null || true; agent=
  echo "windows-e2e: under this Wine no connection has a known owner: the Windows agent refuses every client" \
    "(checked on ${#bases[@]} loopback addresses); its rows cannot be compared here"
  exit 0
fi
kill "$agent"; wait "$agent" 2>/dev/null || true; agent=

if ! cmp -s "$work/linux/rows.jsonl" "$work/windows/rows.jsonl"; then
  echo "windows-e2e: the Windows agent's rows differ from the Linux agent's:"
  diff "$work/linux/rows.jsonl" "$work/windows/rows.jsonl" | head -20
  exit 1
fi
grep -q '"benign"\|"malware"\|"ransomware"' "$work/linux/rows.jsonl" ||
  { echo "windows-e2e: no row carries a verdict"; cat "$work/linux/rows.jsonl"; exit 1; }
echo "windows-e2e: the Windows agent's $(wc -l <"$work/linux/rows.jsonl") rows match the Linux agent's"
