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
add elf-fuzz "${elf[@]}"

# PE: mingw-w64 output and Debian's Windows DLLs.
pe=(/usr/x86_64-w64-mingw32/lib/*.dll /usr/i686-w64-mingw32/lib/*.dll)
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
done
add macho-fuzz "${macho[@]}"

# The dispatch target takes any bytes: a few of each kind.
add scan-dispatch-fuzz "${elf[0]}" "${pe[0]}" "${macho[@]:0:1}"

# JSON texts for the settings file, the scan route's body and the service's answer.
json_seed() { local t=$1; shift; mkdir -p "$out/$t"; local i=0; for s in "$@"; do printf '%s' "$s" >"$out/$t/seed-$i"; i=$((i+1)); done; }
json=('{"server_url":"https://a.example","api_key":"k"}' '{"SERVER_URL":null,"Api_Key":5}' '{"path":"/tmp"}'
      '{"sha256":"ab","verdict":"benign","confidence":0.5,"ransomware_score":1e-7,"scan_time_ms":3,"threshold":0.5,"model_version":"x"}'
      '[1,2,{"a":"\u00e9\ud83d\ude00"}]' '{"a":1.5e300,"b":-0,"c":"<&>"}')
for bin in build-fuzz/bin/*json*-fuzz; do
  [[ -e "$bin" ]] && json_seed "$(basename "$bin")" "${json[@]}"
done
exit 0
