#!/usr/bin/env bash
# Makes the fuzzers' seed corpora from real files on this machine: ELF
# executables, libraries and objects, mingw-w64 output and the Windows DLLs that
# Debian ships, clang-made Mach-O objects, and a few JSON texts. Nothing here is
# committed: the corpora are rebuilt on every machine. Idempotent.
set -euo pipefail
out=${1:-fuzz/corpus}
cd "$(dirname "$0")/.."
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

add() {  # add TARGET FILE...: copies the files (at most 512 KiB each) into the target's corpus
  local target=$1; shift
  mkdir -p "$out/$target"
  for f in "$@"; do
    [[ -f "$f" ]] || continue
    local size
    size=$(stat -c %s "$f")
    ((size <= 524288)) || continue
    cp "$f" "$out/$target/seed-$(sha256sum "$f" | cut -c1-16)"
  done
}

printf 'int main(void){return 0;}\n' >"$tmp/t.c"
printf '__attribute__((visibility("default"))) int exported(int x){return x+1;}\n' >"$tmp/lib.c"

# ELF: small system binaries, an object, a shared library, compressed debug sections.
elf=(/bin/true /bin/false /usr/bin/env)
gcc -c "$tmp/t.c" -o "$tmp/t.o" && elf+=("$tmp/t.o")
gcc -shared -fPIC "$tmp/lib.c" -o "$tmp/lib.so" && elf+=("$tmp/lib.so")
gcc -g -gz=zlib -c "$tmp/lib.c" -o "$tmp/zlib.o" 2>/dev/null && elf+=("$tmp/zlib.o")
gcc -g -gz=zstd -c "$tmp/lib.c" -o "$tmp/zstd.o" 2>/dev/null && elf+=("$tmp/zstd.o")
gcc -m32 -c "$tmp/t.c" -o "$tmp/t32.o" 2>/dev/null && elf+=("$tmp/t32.o")
# The ELF tests' fixture source, built the ways its tests build it.
fx=tests/elf/sample.c
gcc -O1 -c "$fx" -o "$tmp/fx-plain.o" && elf+=("$tmp/fx-plain.o")
gcc -O1 -g -gz=zlib -c "$fx" -o "$tmp/fx-zlib.o" 2>/dev/null && elf+=("$tmp/fx-zlib.o")
gcc -O1 -g -gz=zlib-gnu -c "$fx" -o "$tmp/fx-zlib-gnu.o" 2>/dev/null && elf+=("$tmp/fx-zlib-gnu.o")
gcc -O1 -shared -fPIC "$fx" -o "$tmp/fx-lib.so" 2>/dev/null && elf+=("$tmp/fx-lib.so")
# Compressed sections sharing one stream in each of the three forms, which
# mutation alone seldom finds: the decompression budget's paths.
python3 -c 'import importlib.util as u, sys
s = u.spec_from_file_location("g", "scripts/gen-hostile-files.py"); g = u.module_from_spec(s); s.loader.exec_module(g)
open(sys.argv[1], "wb").write(g.elf_shared_streams(["zlib", "zdebug", "zlib"], 4096, 0, bytes(range(256)) * 16))' \
  "$tmp/shared.elf" && elf+=("$tmp/shared.elf")
add elf-fuzz "${elf[@]}"

# PE: mingw-w64 output and Debian's Windows DLLs (mingw runtime and Wine's
# PE builds, 32- and 64-bit; a sample of each, as most differ only in tables).
shopt -s nullglob
pe=(/usr/x86_64-w64-mingw32/lib/*.dll /usr/i686-w64-mingw32/lib/*.dll)
for d in /usr/lib/x86_64-linux-gnu/wine/x86_64-windows /usr/lib/i386-linux-gnu/wine/i386-windows \
         /usr/lib/wine/x86_64-windows /usr/lib/wine/i386-windows; do
  w=("$d"/*.dll "$d"/*.exe "$d"/*.sys)
  for ((i = 0; i < ${#w[@]}; i += 20)); do pe+=("${w[i]}"); done
done
if command -v x86_64-w64-mingw32-gcc >/dev/null; then
  x86_64-w64-mingw32-gcc -Os -s "$tmp/t.c" -o "$tmp/t.exe" && pe+=("$tmp/t.exe")
  x86_64-w64-mingw32-gcc -Os -shared "$tmp/lib.c" -o "$tmp/lib.dll" && pe+=("$tmp/lib.dll")
  x86_64-w64-mingw32-gcc -c "$tmp/lib.c" -o "$tmp/lib.obj" 2>/dev/null || true
fi
add pe-fuzz "${pe[@]}"

# Mach-O: clang objects for three architectures.
macho=()
for t in x86_64-apple-macos11 arm64-apple-macos11 i386-apple-darwin10; do
  clang -target "$t" -c "$tmp/lib.c" -o "$tmp/$t.o" 2>/dev/null && macho+=("$tmp/$t.o")
  # and the Mach-O tests' fixture source
  clang -target "$t" -O1 -c tests/macho/smoke_input.c -o "$tmp/fx-$t.o" 2>/dev/null && macho+=("$tmp/fx-$t.o")
done
add macho-fuzz "${macho[@]}"

# The dispatch target takes any bytes: a few of each kind, and a text file.
printf 'plain text, not an executable\n' >"$tmp/plain.txt"
add scan-dispatch-fuzz "${elf[@]:0:2}" "${pe[@]:0:3}" "${macho[@]:0:2}" "$tmp/plain.txt"

# The split content scan: the first 32 KiB of real files, whose strings and
# zero runs cross the boundaries of the parts (short enough for many runs a
# second).
for f in "${elf[@]:0:3}" "${pe[@]:0:3}" "${macho[@]:0:2}"; do
  [[ -f "$f" ]] && head -c 32768 "$f" >"$tmp/prefix" && add content-parts-fuzz "$tmp/prefix"
done

# JSON texts for the settings file, the scan route's body and the service's answer.
# Containers: one small program in each format the scan reads, made by the
# tools that are here, plain and nested, and one zip with a password.
mkdir -p "$tmp/arc/d" && cp /bin/true "$tmp/arc/d/app" && printf 'notes\n' >"$tmp/arc/d/notes.txt"
(
  cd "$tmp/arc"
  zip -qr a.zip d 2>/dev/null || true
  zip -q -P infected enc.zip d/app 2>/dev/null || true
  tar cf a.tar d && tar czf a.tgz d && tar cJf a.txz d && tar cjf a.tbz d
  tar --zstd -cf a.tzst d 2>/dev/null || true
  gzip -c d/app >app.gz
  command -v 7z >/dev/null && 7z a -bd -bso0 a.7z d >/dev/null 2>&1 || true
  command -v cpio >/dev/null && find d | cpio --quiet -o -H newc >a.cpio 2>/dev/null || true
  ar rc a.ar d/app 2>/dev/null || true
  command -v gcab >/dev/null && gcab -c a.cab d/app 2>/dev/null || true
  command -v xorriso >/dev/null && xorriso -as mkisofs -quiet -R -o a.iso d 2>/dev/null || true
  [[ -f a.zip ]] && zip -q nested.zip a.zip 2>/dev/null || true
) || true
add container-fuzz "$tmp"/arc/a.* "$tmp"/arc/app.gz "$tmp"/arc/enc.zip "$tmp"/arc/nested.zip

json_seed() { local t=$1; shift; mkdir -p "$out/$t"; local i=0; for s in "$@"; do printf '%s' "$s" >"$out/$t/seed-$i"; i=$((i+1)); done; }
json=('{"server_url":"https://a.example","api_key":"k"}' '{"SERVER_URL":null,"Api_Key":5}' '{"path":"/tmp"}'
      '{"sha256":"ab","verdict":"benign","confidence":0.5,"ransomware_score":1e-7,"scan_time_ms":3,"threshold":0.5,"model_version":"x"}'
      '[1,2,{"a":"\u00e9\ud83d\ude00"}]' '{"a":1.5e300,"b":-0,"c":"<&>"}')
for t in config-json-fuzz scan-body-json-fuzz scan-response-fuzz json-writer-roundtrip-fuzz; do
  json_seed "$t" "${json[@]}"
done
exit 0
