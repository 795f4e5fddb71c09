#!/usr/bin/env bash
# Builds the demo's sample folder: ordinary system programs (benign), a small
# program that imports encryption and directory-walking functions and does
# nothing with them (ransomware to the stand-in service), a program padded
# with random bytes (malware: packed-looking content), a broken "MZ" file
# (an error row), a few text files (skipped) and a download: a zip holding a
# program, which gets a row of its own beside the zip's.
# Usage: demo-samples.sh DIR
set -euo pipefail
dir=${1:?usage: demo-samples.sh DIR}
mkdir -p "$dir/tools" "$dir/docs" "$dir/downloads"

for p in ls cat true; do
  src=$(type -P "$p" || true)
  [[ -n "$src" ]] && cp "$src" "$dir/tools/$p"
done

# Only references the functions: the stand-in service looks at imports.
cc=$(command -v cc || command -v gcc || true)
if [[ -n "$cc" ]]; then
  tmp=$(mktemp -d)
  cat >"$tmp/encryptor.c" <<'C'
#include <dirent.h>
#include <openssl/evp.h>
#include <stdio.h>
void *demo_imports[] = {(void *)opendir, (void *)readdir, (void *)closedir,
                        (void *)EVP_EncryptInit_ex, (void *)EVP_EncryptUpdate, (void *)EVP_EncryptFinal_ex};
int main(void) { puts("demo sample: imports encryption and directory functions, uses none"); return 0; }
C
  if ! "$cc" -O1 -o "$dir/tools/file-encryptor" "$tmp/encryptor.c" -lcrypto 2>"$tmp/cc.log"; then
    echo "demo-samples: could not build the encryptor sample (needs libssl-dev):" >&2
    cat "$tmp/cc.log" >&2
  fi
  rm -rf "$tmp"
fi

# A real program followed by 1 MiB of random bytes: the whole file looks packed.
cp "$(type -P true)" "$dir/tools/packed-tool"
head -c 1048576 /dev/urandom >>"$dir/tools/packed-tool"

# "MZ" and nothing a PE reader could use.
{ printf 'MZ'; head -c 62 /dev/zero; } >"$dir/tools/broken.exe"

printf 'Quarterly numbers, nothing executable here.\n' >"$dir/docs/notes.txt"
printf '# Demo folder\nEvery file in here is harmless.\n' >"$dir/docs/README.md"

# An archive as a download arrives: the program inside is examined as if it
# lay on disk.
env_program=$(type -P env)
python3 - "$dir/downloads/setup.zip" "$env_program" <<'PY'
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_DEFLATED) as z:
    z.write(sys.argv[2], "setup/installer")
    z.writestr("setup/readme.txt", "Run the installer.\n")
PY
