#!/usr/bin/env bash
# The packages as a user meets them (make test-package, part of make test),
# made by scripts/package.sh from the builds in build/ and build-windows/:
#  1. signing with a throwaway self-signed certificate made here, checked with
#     osslsigncode verify; without a certificate nothing is signed, and
#     package.sh says so;
#  2. the installer's tables (msiinfo): the Start-menu shortcut, the major
#     upgrade, the user's PATH, a per-user package that asks for no elevation;
#  3. the zip's programs and their version resources, manifest and icon;
#  4. the .deb unpacked with dpkg-deb -x: its control fields, its files, its
#     programs run, and its desktop entry's launcher starts the agent in the
#     user's data folder;
#  5. under Wine, in a fresh prefix: an older version installed, then this
#     one over it, then this one again, leaving one installation; the installed
#     brastow-scan.exe runs, from its folder and through the user's PATH; the
#     agent started by the shortcut serves the page and keeps its settings in
#     the data folder; an uninstall while it runs is refused; the
#     uninstall removes the programs, the shortcut and the PATH entry, and
#     leaves the settings.
set -euo pipefail
trap 'echo "package-test: line $LINENO failed: $BASH_COMMAND" >&2' ERR
cd "$(dirname "$0")/.."
root=$PWD
work=$root/build-package-test
wine=/usr/lib/wine/wine64
fail() { echo "package-test: $*" >&2; exit 1; }
rm -rf "$work"
mkdir -p "$work"
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build/CMakeCache.txt)
[[ -n "$version" ]] || fail "build/ is not configured (make build)"
[[ -x build-windows/bin/brastow-http-probe.exe ]] || fail "missing build-windows/bin/brastow-http-probe.exe (make windows)"

# 1. Signing.
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Brastow Agent package test" \
  -addext extendedKeyUsage=codeSigning -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null
BRASTOW_PACKAGE_DIR=$work/out BRASTOW_SIGN_CERT=$work/cert.pem BRASTOW_SIGN_KEY=$work/key.pem \
  scripts/package.sh >"$work/package.log" 2>&1 || { cat "$work/package.log"; fail "package.sh failed"; }
BRASTOW_PACKAGE_DIR=$work/unsigned BRASTOW_SIGN_CERT='' BRASTOW_SIGN_KEY='' \
  scripts/package.sh >"$work/unsigned.log" 2>&1 || { cat "$work/unsigned.log"; fail "package.sh failed unsigned"; }
grep -q '^package: NOT SIGNED' "$work/unsigned.log" || fail "an unsigned package.sh run does not say so"
msi=$work/out/brastow-agent-$version-x64.msi
zip=$work/out/brastow-agent-$version-windows-x64.zip
deb=$work/out/brastow-agent_${version}_amd64.deb
for f in "$msi" "$zip" "$deb" "$work/out/SHA256SUMS"; do [[ -s "$f" ]] || fail "package.sh made no $f"; done
(cd "$work/out" && sha256sum --quiet -c SHA256SUMS) || fail "SHA256SUMS does not match"
unzip -q "$zip" -d "$work/zip"
unzip -q "$work/unsigned/brastow-agent-$version-windows-x64.zip" -d "$work/unsigned/zip"
zdir=$work/zip/brastow-agent-$version-windows-x64
for f in "$msi" "$zdir"/*.exe; do
  osslsigncode verify -CAfile "$work/cert.pem" -in "$f" >"$work/verify.log" 2>&1 ||
    { cat "$work/verify.log"; fail "the signature of $(basename "$f") does not verify"; }
done
for f in "$work/unsigned/brastow-agent-$version-x64.msi" "$work/unsigned/zip"/*/brastow-agent.exe; do
  if osslsigncode verify -in "$f" >/dev/null 2>&1; then fail "$(basename "$f") is signed without a certificate"; fi
done
echo "package-test: the .msi and the .exe files are signed and verify; unsigned when no certificate is given"

# 2. The installer's tables.
table() { msiinfo export "$msi" "$1" | tr -d '\r' | tail -n +4; }
row_is() {  # row_is TABLE EXPECTED-ROW: the table holds exactly that row
  table "$1" | grep -qxF -- "$2" || { table "$1"; fail "no $1 row: $2"; }
}
tab=$'\t'
row_is Shortcut "AgentShortcut${tab}ProgramMenuFolder${tab}Brastow Agent${tab}StartMenu${tab}[INSTALLDIR]brastow-agent.exe${tab}--data-dir \"[LocalAppDataFolder]Brastow Agent\"${tab}Scan folders for ransomware and other malware${tab}${tab}BrastowAgent.ico${tab}0${tab}${tab}INSTALLDIR${tab}${tab}${tab}${tab}"
row_is Upgrade "{23D2C0A5-4D22-474B-BF6B-CABAA0D546FF}${tab}${tab}$version${tab}${tab}513${tab}${tab}WIX_UPGRADE_DETECTED"
row_is Environment "PathEntry${tab}=-PATH${tab}[~];[INSTALLDIR]${tab}UserPath"
row_is Property "ProductVersion${tab}$version"
row_is CustomAction "CheckProgramsStopped${tab}2${tab}CheckStopped${tab}\"[INSTALLDIR].\" [UILevel]${tab}"
row_is InstallExecuteSequence "CheckProgramsStopped${tab}Installed OR WIX_UPGRADE_DETECTED${tab}1390"
row_is InstallUISequence "CheckProgramsStopped${tab}Installed OR WIX_UPGRADE_DETECTED${tab}1290"
row_is Directory "INSTALLDIR${tab}UserPrograms${tab}Brastow Agent"
row_is Directory "UserPrograms${tab}LocalAppDataFolder${tab}Programs"
table Property | grep -q "^ALLUSERS${tab}" && fail "ALLUSERS is set: not a per-user package"
table InstallExecuteSequence | grep -q "^RemoveExistingProducts${tab}" || fail "no RemoveExistingProducts"
# Word count: bit 1 compressed, bit 3 no elevation needed.
wc=$(msiinfo suminfo "$msi" | sed -n 's/^Source: \([0-9]*\).*/\1/p')
(( (wc & 8) != 0 )) || fail "the package asks for elevation (word count $wc)"
echo "package-test: the installer's shortcut, upgrade, PATH and per-user tables are as meant"

# 3. The zip: the programs and the documents, nothing else; version
# resources, manifests and the agent's icon.
got=$(cd "$zdir" && LC_ALL=C ls | tr '\n' ' ')
[[ "$got" == "LICENSE.txt README.md THIRD-PARTY-NOTICES.txt brastow-agent.exe brastow-features.exe brastow-scan.exe brastow-unpack.exe " ]] || fail "the zip holds: $got"
cmp -s "$zdir/LICENSE.txt" LICENSE && cmp -s "$zdir/THIRD-PARTY-NOTICES.txt" THIRD-PARTY-NOTICES ||
  fail "the zip's licence or notices are not the repository's"
for f in LICENSE.txt THIRD-PARTY-NOTICES.txt; do
  msiinfo export "$msi" File | grep -q "[|${tab}]$f${tab}" || fail "the installer carries no $f"
done
python3 - "$zdir" "$version" packaging/windows/brastow-agent.ico <<'PY' || fail "a version resource is wrong"
import re, sys
folder, version, ico = sys.argv[1:]
def u(s): return s.encode("utf-16-le")
for name in ("brastow-agent", "brastow-scan", "brastow-features", "brastow-unpack"):
    data = open(f"{folder}/{name}.exe", "rb").read()
    # A StringFileInfo entry: the key, its terminator, padding to 32 bits, the value.
    def value(key):
        m = re.search(re.escape(u(key)) + b"\0\0(?:\0\0)?((?:[^\0].|\0[^\0])*)\0\0", data, re.S)
        return m.group(1).decode("utf-16-le") if m else None
    want = {"ProductName": "Brastow Agent", "FileVersion": version, "ProductVersion": version,
            "OriginalFilename": name + ".exe"}
    for key, v in want.items():
        if value(key) != v:
            sys.exit(f"{name}.exe: {key} is {value(key)!r}, not {v!r}")
    if not value("FileDescription"):
        sys.exit(f"{name}.exe: no FileDescription")
    major, minor, patch = (int(x) for x in version.split("."))
    fixed = (0xFEEF04BD).to_bytes(4, "little") + (0x10000).to_bytes(4, "little") + \
        ((major << 16) | minor).to_bytes(4, "little") + (patch << 16).to_bytes(4, "little")
    if fixed not in data:
        sys.exit(f"{name}.exe: the fixed file version is not {version}")
    for part in (b'level="asInvoker"', b"<longPathAware", b"<activeCodePage"):
        if part not in data:
            sys.exit(f"{name}.exe: the manifest lacks {part.decode()}")
    icon = open(ico, "rb").read()
    png = icon[icon.find(b"\x89PNG"):]
    png = png[:png.find(b"IEND") + 8]
    if (png in data) != (name == "brastow-agent"):
        sys.exit(f"{name}.exe: the icon is {'missing' if name == 'brastow-agent' else 'there'}")
PY
echo "package-test: the zip's programs carry version $version, their manifests and the agent its icon"

# 4. The .deb.
[[ "$(dpkg-deb -f "$deb" Package Version Architecture | tr '\n' ' ')" == "Package: brastow-agent Version: $version Architecture: amd64 " ]] ||
  fail "the .deb's control fields: $(dpkg-deb -f "$deb" Package Version Architecture)"
depends=$(dpkg-deb -f "$deb" Depends)
for lib in libc6 libcurl4 libssl3 libsqlite3-0 libstdc++6; do
  [[ ", $depends," == *", $lib "* ]] || fail "the .deb does not depend on $lib: $depends"
done
files=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $6 }' | LC_ALL=C sort | tr '\n' ' ')
[[ "$files" == "./usr/bin/brastow-agent ./usr/bin/brastow-features ./usr/bin/brastow-scan ./usr/lib/brastow-agent/start-agent ./usr/libexec/brastow-agent/brastow-unpack ./usr/share/applications/brastow-agent.desktop ./usr/share/doc/brastow-agent/README.md ./usr/share/doc/brastow-agent/changelog.gz ./usr/share/doc/brastow-agent/copyright ./usr/share/icons/hicolor/256x256/apps/brastow-agent.png ./usr/share/lintian/overrides/brastow-agent ./usr/share/man/man1/brastow-agent.1.gz ./usr/share/man/man1/brastow-features.1.gz ./usr/share/man/man1/brastow-scan.1.gz " ]] ||
  fail "the .deb holds: $files"
dpkg-deb -x "$deb" "$work/deb"
grep -q '^Files: third-party/libarchive/\*$' "$work/deb/usr/share/doc/brastow-agent/copyright" &&
  grep -q '^License: Apache-2.0$' "$work/deb/usr/share/doc/brastow-agent/copyright" ||
  fail "the .deb's copyright file lacks the licence or the notices"
lintian --fail-on error,warning "$deb" >"$work/lintian.log" 2>&1 || { cat "$work/lintian.log"; fail "lintian finds fault with the .deb"; }
for p in brastow-agent brastow-scan brastow-features; do
  [[ "$("$work/deb/usr/bin/$p" --version)" == "$p $version" ]] || fail "the .deb's $p --version"
done
# A zip holding a program: its member row shows that the scan found its archive
# reader where the package put it. No service answers on port 1, so the row
# itself is an error; only its "Member" matters here.
mkdir -p "$work/zipped"
python3 -c 'import sys, zipfile; zipfile.ZipFile(sys.argv[1], "w").write(sys.argv[2], "setup/tool.exe")' \
  "$work/zipped/setup.zip" build-windows/bin/brastow-installer-check.exe
member_row() {  # member_row OUTPUT: true when a row is setup.zip's member
  grep -q '"Member":\["setup/tool.exe"\]' <<<"$1"
}
got=$(cd "$work" && BRASTOW_API_KEY=package-test "$work/deb/usr/bin/brastow-scan" --server http://127.0.0.1:1 --format jsonl "$work/zipped" 2>&1 || true)
member_row "$got" || fail "the .deb's brastow-scan read no member of a zip: $got"
if command -v desktop-file-validate >/dev/null; then
  desktop-file-validate "$work/deb/usr/share/applications/brastow-agent.desktop"
fi
grep -qx 'Exec=/usr/lib/brastow-agent/start-agent' "$work/deb/usr/share/applications/brastow-agent.desktop" ||
  fail "the desktop entry does not start the launcher"
mkdir -p "$work/elsewhere"
(cd "$work/elsewhere" && PATH=$work/deb/usr/bin:/usr/bin:/bin BROWSER=true XDG_DATA_HOME=$work/xdg \
  timeout 3 "$work/deb/usr/lib/brastow-agent/start-agent" >"$work/deb-agent.log" 2>&1) || [[ $? == 124 ]] ||
  { cat "$work/deb-agent.log"; fail "the .deb's agent did not start from its launcher"; }
head -1 "$work/deb-agent.log" | grep -qx "Brastow Agent v$version" || { cat "$work/deb-agent.log"; fail "no banner"; }
[[ -d "$work/xdg/brastow-agent" ]] || fail "the launcher's agent made no data folder"
echo "package-test: the .deb's control, files and programs are as meant; its launcher starts the agent in its data folder"

# 5. Under Wine, in a fresh prefix. Wine makes no desktop entries of its own
# here and asks for no Gecko or Mono; a browser the agent opens does nothing.
export WINEDEBUG=-all WINEPREFIX=$work/wineprefix WINEDLLOVERRIDES="winemenubuilder.exe=d;mscoree=;mshtml=" BROWSER=true
# Whatever ends the script, nothing of this prefix (an agent holding the port)
# is left running.
trap '/usr/lib/wine/wineserver -k 2>/dev/null || true' EXIT
"$wine" wineboot --init >/dev/null 2>&1
/usr/lib/wine/wineserver -w
# An older version: the same programs under version 0.9.0.
mkdir -p "$work/old"
cp "$zdir"/* build-windows/bin/brastow-installer-check.exe "$work/old/"
packaging/windows/build-msi.sh 0.9.0 "$work/old" "$work/old.msi"
winpath() { "$wine" winepath.exe -w "$1" 2>/dev/null | tr -d '\r'; }
msiexec() {  # msiexec /i|/x FILE: quietly, its exit status printed
  local status=0
  "$wine" msiexec "$1" "$(winpath "$2")" /qn || status=$?
  echo "$status"
}
users=$WINEPREFIX/drive_c/users/$(id -un)
installdir=$users/AppData/Local/Programs/Brastow\ Agent
datadir=$users/AppData/Local/Brastow\ Agent
lnk=$users/AppData/Roaming/Microsoft/Windows/Start\ Menu/Programs/Brastow\ Agent.lnk
installed() {  # the versions of Brastow Agent in the uninstall list
  "$wine" reg query 'HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall' /s 2>/dev/null | tr -d '\r' |
    python3 -c '
import re, sys
for block in re.split(r"\n(?=HKEY_)", sys.stdin.read()):
    if re.search(r"^\s+DisplayName\s+REG_SZ\s+Brastow Agent$", block, re.M):
        print(re.search(r"^\s+DisplayVersion\s+REG_SZ\s+(\S+)$", block, re.M).group(1))'
}
user_path() { "$wine" reg query 'HKCU\Environment' /v PATH 2>/dev/null | tr -d '\r' | sed -n 's/^ *PATH *REG_[A-Z_]* *//p'; }
[[ $(msiexec /i "$work/old.msi") == 0 ]] || fail "the older version did not install"
[[ "$(installed)" == "0.9.0" ]] || fail "installed after the older version: $(installed)"
for pass in upgrade again; do
  [[ $(msiexec /i "$msi") == 0 ]] || fail "the installer failed ($pass)"
  # Wine can still be writing the uninstall list when msiexec has returned.
  for _ in $(seq 20); do [[ "$(installed)" == "$version" ]] && break; sleep 0.5; done
  [[ "$(installed)" == "$version" ]] || fail "installed after the $pass: $(installed | tr '\n' ' ')"
done
for p in brastow-agent brastow-scan brastow-features brastow-unpack; do [[ -f "$installdir/$p.exe" ]] || fail "no $p.exe installed"; done
[[ -f "$lnk" ]] || fail "no Start-menu shortcut"
[[ "$(user_path)" == *'\AppData\Local\Programs\Brastow Agent\' ]] || fail "the user's PATH: $(user_path)"
[[ ! -e "$installdir/brastow-scan-service.exe" ]] || fail "the development service was installed"
echo "package-test: under Wine the older version, then $version twice, leave one installation ($version)"

got=$(cd "$installdir" && "$wine" ./brastow-scan.exe --version | tr -d '\r')
[[ "$got" == "brastow-scan $version" ]] || fail "the installed brastow-scan.exe --version: $got"
got=$(cd "$work" && "$wine" cmd /c brastow-scan --version | tr -d '\r')
[[ "$got" == "brastow-scan $version" ]] || fail "brastow-scan through the user's PATH: $got"
got=$(cd "$work" && BRASTOW_API_KEY=package-test "$wine" "$installdir/brastow-scan.exe" --server http://127.0.0.1:1 --format jsonl \
  "$(winpath "$work/zipped")" 2>&1 | tr -d '\r' || true)
member_row "$got" || fail "the installed brastow-scan.exe read no member of a zip: $got"
echo "package-test: the installed brastow-scan.exe runs from its folder and through the user's PATH, and reads archives"

# The agent as the shortcut starts it. The Windows agent answers only its own
# user's programs, so it is asked by a client under Wine; a Wine that names no
# connection's owner leaves it closing every client's connection, as in
# windows-e2e.sh.
probe() { "$wine" "$root/build-windows/bin/brastow-http-probe.exe" "$@" | tr -d '\r'; }
start_agent() {
  "$wine" start /unix "$lnk" >/dev/null 2>&1
  # Up once a connection is taken, answered or not (curl's 7: nothing listens).
  local status
  for _ in $(seq 200); do
    status=0
    curl -s -o /dev/null http://127.0.0.1:19080/api/results || status=$?
    [[ $status != 7 ]] && return 0
    sleep 0.1
  done
  fail "the agent started by the shortcut does not answer"
}
stop_agent() { /usr/lib/wine/wineserver -k; /usr/lib/wine/wineserver -w; }
start_agent
[[ -d "$datadir" ]] || fail "the agent made no data folder"
if page=$(probe GET http://127.0.0.1:19080/); then
  [[ "$page" == *"Agent v$version"* ]] || fail "the page does not show Agent v$version"
  probe POST http://127.0.0.1:19080/api/config '{"server_url":"https://scan.example","api_key":"package-test"}' >/dev/null ||
    fail "the settings were not saved"
  grep -q '"api_key": "package-test"' "$datadir/brastow.json" || fail "no settings in the data folder"
  [[ ! -e "$installdir/brastow.json" ]] || fail "settings in the programs folder"
  echo "package-test: the agent started by the shortcut serves the page and keeps its settings in $datadir"
else
  [[ "$(probe GET http://127.0.0.1:19080/api/config || true)" == '' ]] ||
    fail "the agent started by the shortcut does not serve"
  printf '%s' '{"server_url":"https://scan.example","api_key":"package-test"}' >"$datadir/brastow.json"
  echo "package-test: under this Wine no connection has a known owner: the agent started by the shortcut" \
    "runs in its data folder, closing every client's connection; its page and settings cannot be asked for here"
fi

# An uninstall while the agent runs is refused, and removes nothing.
status=$(msiexec /x "$msi")
left=0
for p in brastow-agent brastow-scan brastow-features; do [[ -e "$installdir/$p.exe" ]] && left=$((left + 1)); done
((status != 0 && left == 3)) && [[ "$(installed)" == "$version" && -f "$lnk" ]] ||
  fail "an uninstall while the agent runs: status $status, $left of 3 programs left, installed: $(installed)"
echo "package-test: an uninstall while the agent runs is refused (status $status) and removes nothing"
stop_agent

# A data folder that cannot be made is the agent's start-up failure.
printf 'x' >"$work/not-a-folder"
status=0
(cd "$installdir" && "$wine" ./brastow-agent.exe --data-dir "$(winpath "$work/not-a-folder")\\data" \
  >"$work/bad-data.out" 2>"$work/bad-data.err") || status=$?
((status == 1)) && grep -q '^Failed to start: data folder ' "$work/bad-data.err" && [[ ! -s "$work/bad-data.out" ]] ||
  fail "a data folder that cannot be made: status $status, $(cat "$work/bad-data.err")"

[[ $(msiexec /x "$msi") == 0 ]] || fail "the uninstall failed"
[[ -z "$(installed)" ]] || fail "still installed after the uninstall: $(installed)"
[[ ! -e "$installdir" ]] || fail "the programs folder is left: $(ls "$installdir")"
[[ ! -e "$lnk" ]] || fail "the shortcut is left"
[[ "$(user_path)" != *'Programs\Brastow Agent'* ]] || fail "the user's PATH still names the programs folder: $(user_path)"
grep -q '"api_key": "package-test"' "$datadir/brastow.json" || fail "the uninstall took the settings"
echo "package-test: the uninstall removes the programs, the shortcut and the PATH entry, and keeps the settings"
/usr/lib/wine/wineserver -w
