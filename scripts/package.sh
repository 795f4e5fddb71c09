#!/usr/bin/env bash
# make package: what a user installs, in one folder (build-package/, or
# BRASTOW_PACKAGE_DIR), all of one version, the CMake project version:
#   brastow-agent-VERSION-x64.msi          the Windows installer (wixl)
#   brastow-agent-VERSION-windows-x64.zip  the same programs, for users who install nothing
#   brastow-agent_VERSION_amd64.deb        the Debian package (cpack, dpkg-shlibdeps)
#   SHA256SUMS
# from the release build in build/ and the Windows build in build-windows/.
#
# Signing: with BRASTOW_SIGN_CERT (the certificate and its chain, PEM) and
# BRASTOW_SIGN_KEY (its private key, PEM) set, the .exe files and the .msi are
# signed with osslsigncode; BRASTOW_SIGN_PASSWORD_FILE names a file that holds
# the key's password, BRASTOW_SIGN_TIMESTAMP_URL a timestamp server. Without
# them nothing is signed, and this says so.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
out=$(realpath -m "${BRASTOW_PACKAGE_DIR:-$root/build-package}")
win=$root/build-windows
# brastow-unpack reads archives for the other three and is found beside them.
programs=(brastow-agent brastow-scan brastow-features brastow-unpack)

project_version() {  # the project version a build folder was configured with
  sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$1/CMakeCache.txt" 2>/dev/null
}
version=$(project_version build)
[[ -n "$version" ]] || { echo "package: build/ is not configured (make build)"; exit 1; }
[[ "$(project_version "$win")" == "$version" ]] ||
  { echo "package: build-windows/ is not of version $version (make windows)"; exit 1; }
for p in "${programs[@]}" brastow-installer-check; do
  [[ -f "$win/bin/$p.exe" ]] || { echo "package: missing $win/bin/$p.exe (make windows)"; exit 1; }
done

sign=()
if [[ -n "${BRASTOW_SIGN_CERT:-}" || -n "${BRASTOW_SIGN_KEY:-}" ]]; then
  [[ -r "${BRASTOW_SIGN_CERT:-}" && -r "${BRASTOW_SIGN_KEY:-}" ]] ||
    { echo "package: BRASTOW_SIGN_CERT and BRASTOW_SIGN_KEY must both name readable files"; exit 1; }
  sign=(-certs "$BRASTOW_SIGN_CERT" -key "$BRASTOW_SIGN_KEY" -h sha256 -n "Brastow Agent")
  [[ -n "${BRASTOW_SIGN_PASSWORD_FILE:-}" ]] && sign+=(-readpass "$BRASTOW_SIGN_PASSWORD_FILE")
  [[ -n "${BRASTOW_SIGN_TIMESTAMP_URL:-}" ]] && sign+=(-ts "$BRASTOW_SIGN_TIMESTAMP_URL")
  echo "package: signing with $BRASTOW_SIGN_CERT"
else
  echo "package: NOT SIGNED: BRASTOW_SIGN_CERT and BRASTOW_SIGN_KEY are not set; Windows will show the programs" \
    "and the installer as from an unknown publisher"
fi
sign_file() {
  ((${#sign[@]})) || return 0
  osslsigncode sign "${sign[@]}" -in "$1" -out "$1.signed" >/dev/null
  mv "$1.signed" "$1"
}

rm -rf "$out"
mkdir -p "$out"
work=$out/.work
stage=$work/windows
mkdir -p "$stage"
for p in "${programs[@]}"; do
  cp "$win/bin/$p.exe" "$stage/"
  sign_file "$stage/$p.exe"
done
cp "$win/bin/brastow-installer-check.exe" "$stage/"
sign_file "$stage/brastow-installer-check.exe"
# The documents: the licence and the notices of the libraries built into
# the programs (the .deb has both in its copyright file).
cp README.md "$stage/"
cp LICENSE "$stage/LICENSE.txt"
cp THIRD-PARTY-NOTICES "$stage/THIRD-PARTY-NOTICES.txt"
docs=(README.md LICENSE.txt THIRD-PARTY-NOTICES.txt)

msi=$out/brastow-agent-$version-x64.msi
packaging/windows/build-msi.sh "$version" "$stage" "$msi"
sign_file "$msi"

# The zip holds one folder, named for the version, with the programs and
# their documents; times and order fixed, so that one build zips the same.
name=brastow-agent-$version-windows-x64
mkdir -p "$work/zip/$name"
for f in "${programs[@]/%/.exe}" "${docs[@]}"; do cp "$stage/$f" "$work/zip/$name/"; done
find "$work/zip" -exec touch -d "@${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct 2>/dev/null || echo 0)}" {} +
(cd "$work/zip" && find "$name" -print | LC_ALL=C sort | zip -q -X -@ "$out/$name.zip")

(cd build && cpack -G DEB -B "$work/deb" >/dev/null)
mv "$work/deb/brastow-agent_${version}_amd64.deb" "$out/"
# Debian's own checks of a package: nothing above informational may remain.
if command -v lintian >/dev/null; then
  lintian --fail-on error,warning "$out/brastow-agent_${version}_amd64.deb" ||
    { echo "package: lintian finds fault with the .deb"; exit 1; }
fi

rm -rf "$work"
(cd "$out" && sha256sum -- *.msi *.zip *.deb >SHA256SUMS)
echo "package: $out:"
(cd "$out" && ls -l -- *.msi *.zip *.deb SHA256SUMS | awk '{ printf "  %-48s %10d bytes\n", $9, $5 }')
