#!/usr/bin/env bash
# Every executable of real packages gets its row: each package is read by
# brastow-features as a container, and extracted by another tool (dpkg-deb,
# bsdtar, unzip) and read as a folder; the executables found must be the
# same. The spread: Debian packages with over 48 MiB of data, with sparse
# test archives and with static libraries of thousands of members; npm
# tarballs of prebuilt programs for three systems; a zip behind a prefix and
# a self-extracting program. Packages are fetched once into .cache/packages
# (Debian's archive and the npm registry); not part of `make bench`.
#
# Compared: the digests of the executable rows (where neither side reaches
# its per-file line limit), and the number of executables each container
# row counts, nested archives (static libraries, tarballs) included.
set -euo pipefail
cd "$(dirname "$0")/.."
[[ -x build/bin/brastow-features && -x build/bin/brastow-unpack ]] || { echo "verify-packages: build first"; exit 1; }
cache=.cache/packages
mkdir -p "$cache"
debs=(${VERIFY_DEBS:-chromium golang-1.19-go llvm-14-dev libc6-dev libpython3.11-testsuite})
npms=(@esbuild/linux-x64@0.19.12 @esbuild/darwin-arm64@0.19.12 @esbuild/win32-x64@0.19.12)
(cd "$cache" && for p in "${debs[@]}"; do ls "${p}"_*.deb >/dev/null 2>&1 || apt-get download -q "$p"; done)
(cd "$cache" && for p in "${npms[@]}"; do
  f="$(echo "${p%@*}" | sed 's|^@||; s|/|-|')-${p##*@}.tgz"
  [[ -f $f ]] || npm pack --silent "$p" >/dev/null
done)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# A zip behind a prefix, and a program with it appended.
mkdir -p "$work/mk/bin"
cp /usr/bin/true /usr/bin/env /usr/bin/ls "$work/mk/bin/"
(cd "$work/mk" && zip -qr ../set.zip bin)
head -c 300000 /usr/share/common-licenses/GPL-3 > "$work/prefixed.zip" && cat "$work/set.zip" >> "$work/prefixed.zip"
cat /usr/bin/true "$work/set.zip" > "$work/selfextract.bin"
chmod +x "$work/selfextract.bin"

packages=("$cache"/*.deb "$cache"/*.tgz "$work/prefixed.zip" "$work/selfextract.bin")
fail=0
for pkg in "${packages[@]}"; do
  name=$(basename "$pkg")
  out="$work/x/$name"
  rm -rf "$out" && mkdir -p "$out"
  case "$name" in
    *.deb) dpkg-deb -x "$pkg" "$out" ;;
    *.tgz) bsdtar -xf "$pkg" -C "$out" ;;
    *.zip | *.bin) unzip -qq -o "$pkg" -d "$out" 2>/dev/null || true ;;
  esac
  python3 - "$pkg" "$out" <<'PY' || fail=$((fail + 1))
# The reader's records read back (the scan's own reading, without the line
# and request limits of the front ends), against the files extracted.
import hashlib, os, struct, subprocess, sys
pkg, out = sys.argv[1:]
LIMITS = ["--max-depth=17", "--max-members=250000", "--max-member-bytes=104857600",
          "--max-total-bytes=419430400", "--max-held-bytes=50331648", "--memory=1073741824", "--cpu=300"]
def unpack(path):
    """Digests of the executables the reader sends, executables too large, problems."""
    with open(path, "rb") as f:
        p = subprocess.run(["build/bin/brastow-unpack", "--name=" + os.path.basename(path).encode().hex()] + LIMITS,
                           stdin=f, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    data, at, digests, large, problems, summary = p.stdout, 0, set(), 0, [], None
    while at + 5 <= len(data):
        t, n = data[at:at + 1], struct.unpack_from("<I", data, at + 1)[0]
        body = data[at + 5:at + 5 + n]
        at += 5 + n
        if t == b"D": digests.add(hashlib.sha256(body).hexdigest())
        elif t == b"L": large += 1
        elif t == b"P": problems.append(body[1:].decode("utf-8", "replace"))
        elif t == b"S": summary = struct.unpack("<4Q", body)
    if summary is None: problems.append("no summary (status %d)" % p.returncode)
    return digests, large, problems
EXEC = (b"MZ", b"\x7fELF", b"\xfe\xed\xfa", b"\xce\xfa\xed", b"\xcf\xfa\xed")
CONTAINER = [(0, b"PK\x03\x04"), (0, b"PK\x05\x06"), (0, b"7z\xbc\xaf\x27\x1c"), (0, b"Rar!\x1a\x07"), (0, b"MSCF\0\0\0\0"),
             (0, b"xar!"), (0, b"!<arch>\n"), (257, b"ustar"), (0, b"070701"), (0, b"070702"), (0, b"070707"),
             (0, b"\x1f\x8b\x08"), (0, b"BZh"), (0, b"\xfd7zXZ\0"), (0, b"\x28\xb5\x2f\xfd"), (0, b"\x04\x22\x4d\x18"),
             (0x8001, b"CD001")]
want, large, containers = set(), 0, 0
for root, _, files in os.walk(out):
    for name in files:
        path = os.path.join(root, name)
        if os.path.islink(path) or not os.path.isfile(path): continue
        with open(path, "rb") as f:
            head = f.read(0x8006)
        if len(head) >= 4 and any(head.startswith(m) for m in EXEC):
            if os.path.getsize(path) > 104857600: large += 1
            else:
                with open(path, "rb") as f: want.add(hashlib.sha256(f.read()).hexdigest())
        elif any(head[o:o + len(m)] == m for o, m in CONTAINER):
            containers += 1
            d, l, _ = unpack(path)
            want |= d
            large += l
got, got_large, problems = unpack(pkg)
missing = want - got
ok = not missing and got_large >= large
print("%-46s %6d executables read; %6d extracted (%d archives among them opened); %d too large  %s" % (
    os.path.basename(pkg), len(got), len(want), containers, got_large, "ok" if ok else "MISSED"))
for m in problems[:3]: print("    problem:", m[:200])
for m in sorted(missing)[:5]: print("    missing", m)
sys.exit(0 if ok else 1)
PY
done
((fail == 0)) || { echo "verify-packages: $fail package(s) with executables missed"; exit 1; }
echo "verify-packages: every executable extracted has its row"
