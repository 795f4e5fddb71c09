#!/usr/bin/env bash
# Installs what building, testing and the demo need: Debian packages and the
# npm packages of the page tests. Idempotent: installs only what is missing and
# runs apt-get update only when something must be installed.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  build-essential cmake ninja-build pkg-config ccache git
  libcpp-httplib-dev nlohmann-json3-dev libcurl4-openssl-dev libssl-dev ca-certificates
  zlib1g-dev libzstd-dev zstd libsqlite3-dev tcl
  # The unpacking child: libarchive and its liblzma are built from third_party/
  # (scripts/libarchive.sh) with these static libraries; libseccomp confines it.
  libbz2-dev liblz4-dev libexpat1-dev libseccomp-dev libarchive-tools
  # The container tests and benchmarks make their archives with these.
  zip p7zip-full cpio xorriso gcab lz4 bzip2
  libgtest-dev libgmock-dev libbenchmark-dev libre2-dev
  clang libclang-rt-14-dev llvm
  binutils unicode-data time python3 openssl curl
  g++-mingw-w64-x86-64-posix libz-mingw-w64-dev wine64 dpkg-dev xz-utils
  wixl msitools osslsigncode zip unzip desktop-file-utils
  # The .deb's manual pages are made from --help; lintian checks the package.
  help2man lintian
  chromium
)
# Node.js and npm may come from another packaging of Node; only ask Debian
# for them when they are not on the machine at all.
command -v node >/dev/null || packages+=(nodejs)
command -v npm >/dev/null || packages+=(npm)
if [[ "${BRASTOW_EXTRA_PACKAGES:-}" != "" ]]; then
  read -r -a extra <<<"$BRASTOW_EXTRA_PACKAGES"
  packages+=("${extra[@]}")
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "install-deps: installing ${missing[*]}"
  SUDO=""
  [[ $(id -u) -eq 0 ]] || SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# npm packages of the page tests (playwright-core drives Debian's chromium).
if [[ -f tests/web/package.json ]] && [[ ! -d tests/web/node_modules/playwright-core ]]; then
  echo "install-deps: installing the page tests' npm packages"
  if [[ -f tests/web/package-lock.json ]]; then
    (cd tests/web && npm ci --no-audit --no-fund --silent)
  else
    (cd tests/web && npm install --no-audit --no-fund --silent)
  fi
fi
