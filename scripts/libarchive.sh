#!/usr/bin/env bash
# libarchive for the unpacking child, from one pinned Debian source package
# committed under third_party/libarchive (its .dsc, .orig and .debian
# tarballs): the build never depends on the archive still carrying it.
#
#   libarchive.sh verify
#       the .dsc against the digest in third_party/libarchive/PIN, every
#       other file against the .dsc's SHA-256 sums; the same for the liblzma
#       it links, third_party/xz-utils (Debian 12's predates the RISC-V
#       branch filter of today's 7-Zip)
#   libarchive.sh versions
#       the pinned versions, one line
#   libarchive.sh build linux PREFIX
#   libarchive.sh build windows PREFIX
#       unpacks the verified packages and installs a static liblzma and
#       libarchive with only its library into PREFIX (lib/, include/). Linux
#       links Debian's static compression libraries (zlib, bzip2, zstd, lz4, expat)
#       and libcrypto (zip's AES); Windows takes them from PREFIX, where
#       scripts/windows-deps.sh builds them first, and CNG for AES.
#   libarchive.sh move-pin [VERSION]
#       fetches VERSION (default: the newest in Debian unstable; a version
#       of testing may be named too, for when unstable's newest is not yet on
#       the mirror) through a project-owned apt configuration, checks it,
#       replaces the committed files and rewrites PIN. Commit the result.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
pin_dir=$root/third_party/libarchive
xz_dir=$root/third_party/xz-utils

# pin_value KEY [DIR]
pin_value() { sed -n "s/^$1=//p" "${2:-$pin_dir}/PIN"; }

# The pinned versions, as the build folders record them.
versions() { echo "libarchive $(pin_value version) xz-utils $(pin_value version "$xz_dir")"; }

# verify_package DIR SOURCE-NAME: the .dsc against PIN's digest, every file
# it names against its SHA-256 sum.
verify_package() {
  local dir=$1 pkg=$2 version dsc want got
  version=$(pin_value version "$dir")
  dsc=$dir/${pkg}_$version.dsc
  want=$(pin_value dsc_sha256 "$dir")
  [[ -f "$dsc" ]] || { echo "libarchive.sh: $dsc is missing" >&2; return 1; }
  got=$(sha256sum "$dsc" | cut -d' ' -f1)
  [[ "$got" == "$want" ]] || { echo "libarchive.sh: $dsc has SHA-256 $got, PIN says $want" >&2; return 1; }
  # The .dsc's Checksums-Sha256 block: " SUM SIZE NAME" lines after its title.
  local sum size name n=0
  while read -r sum size name; do
    got=$(sha256sum "$dir/$name" 2>/dev/null | cut -d' ' -f1 || true)
    [[ "$got" == "$sum" ]] || { echo "libarchive.sh: $name does not match its .dsc" >&2; return 1; }
    n=$((n + 1))
  done < <(awk '/^Checksums-Sha256:/{on=1; next} on && /^ /{print; next} {on=0}' "$dsc")
  ((n > 0)) || { echo "libarchive.sh: $dsc lists no SHA-256 sums" >&2; return 1; }
}

verify() { verify_package "$pin_dir" libarchive && verify_package "$xz_dir" xz-utils; }

# liblzma TARGET PREFIX OBJ: the pinned liblzma, static, into PREFIX.
liblzma() {
  local target=$1 prefix=$2 obj=$3 toolchain=()
  [[ "$target" == windows ]] && toolchain=(-DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake")
  dpkg-source --no-check -x "$xz_dir/xz-utils_$(pin_value version "$xz_dir").dsc" "$obj/xz-src" >/dev/null
  cmake -S "$obj/xz-src" -B "$obj/xz" -G Ninja "${toolchain[@]}" -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=OFF \
    -DCMAKE_POSITION_INDEPENDENT_CODE=ON -DXZ_NLS=OFF -DXZ_DOC=OFF -DXZ_TOOL_XZ=OFF -DXZ_TOOL_XZDEC=OFF \
    -DXZ_TOOL_LZMADEC=OFF -DXZ_TOOL_LZMAINFO=OFF -DXZ_TOOL_SCRIPTS=OFF -DXZ_TOOL_SYMLINKS=OFF \
    -DXZ_TOOL_SYMLINKS_LZMA=OFF -DBUILD_TESTING=OFF >/dev/null
  cmake --build "$obj/xz" --target liblzma >/dev/null
  cp "$obj/xz/liblzma.a" "$prefix/lib/"
  cp -r "$obj/xz-src/src/liblzma/api/lzma.h" "$obj/xz-src/src/liblzma/api/lzma" "$prefix/include/"
}

build() {
  local target=$1 dest prefix obj src
  dest=$(realpath -m "$2")
  verify
  # Built beside PREFIX and moved into place whole, so that two builds
  # configured at once never see half of one.
  prefix=$dest.tmp.$$
  obj=$prefix/obj
  src=$obj/src
  rm -rf "$prefix" && mkdir -p "$obj" "$prefix/lib" "$prefix/include"
  liblzma "$target" "$prefix" "$obj"
  dpkg-source --no-check -x "$pin_dir/libarchive_$(pin_value version).dsc" "$src" >/dev/null
  # Only the library, only what reading into memory needs: no tools, tests,
  # ACLs, extended attributes, iconv, libxml2 (expat reads xar), LZO or the
  # other optional libraries.
  local common=(-G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=OFF -DENABLE_INSTALL=OFF
    -DENABLE_TAR=OFF -DENABLE_CPIO=OFF -DENABLE_CAT=OFF -DENABLE_UNZIP=OFF -DENABLE_TEST=OFF
    -DENABLE_ACL=OFF -DENABLE_XATTR=OFF -DENABLE_ICONV=OFF -DENABLE_LIBXML2=OFF -DENABLE_WIN32_XMLLITE=OFF
    -DENABLE_EXPAT=ON -DENABLE_MBEDTLS=OFF -DENABLE_NETTLE=OFF -DENABLE_LIBB2=OFF -DENABLE_LZO=OFF
    -DENABLE_PCREPOSIX=OFF -DENABLE_PCRE2POSIX=OFF -DENABLE_LIBGCC=OFF -DENABLE_WERROR=OFF
    -DENABLE_ZLIB=ON -DENABLE_BZip2=ON -DENABLE_LZMA=ON -DENABLE_LZ4=ON -DENABLE_ZSTD=ON)
  case "$target" in
    linux)
      local l=/usr/lib/x86_64-linux-gnu
      cmake -S "$src" -B "$obj/build" "${common[@]}" -DENABLE_OPENSSL=ON -DENABLE_CNG=OFF \
        -DOPENSSL_USE_STATIC_LIBS=ON \
        -DZLIB_LIBRARY=$l/libz.a -DBZIP2_LIBRARY_RELEASE=$l/libbz2.a \
        -DLIBLZMA_LIBRARY="$prefix/lib/liblzma.a" -DLIBLZMA_INCLUDE_DIR="$prefix/include" \
        -DZSTD_LIBRARY=$l/libzstd.a -DLZ4_LIBRARY=$l/liblz4.a -DEXPAT_LIBRARY=$l/libexpat.a >/dev/null
      ;;
    windows)
      local c=$dest  # the compression libraries windows-deps.sh built
      # Its configure step looks for "Bcrypt.h", as spelled on a case-blind
      # file system; the sources themselves include <bcrypt.h>.
      mkdir -p "$obj/shim" && echo '#include <bcrypt.h>' >"$obj/shim/Bcrypt.h"
      cmake -S "$src" -B "$obj/build" "${common[@]}" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" \
        -DCMAKE_PREFIX_PATH="$c" -DENABLE_OPENSSL=OFF -DENABLE_CNG=ON -DPOSIX_REGEX_LIB=NONE \
        -DZLIB_WINAPI_EXITCODE=1 -DZLIB_WINAPI_EXITCODE__TRYRUN_OUTPUT= \
        -DZLIB_LIBRARY=/usr/x86_64-w64-mingw32/lib/libz.a -DZLIB_INCLUDE_DIR=/usr/x86_64-w64-mingw32/include \
        -DBZIP2_LIBRARIES="$c/lib/libbz2.a" -DBZIP2_INCLUDE_DIR="$c/include" \
        -DLIBLZMA_LIBRARY="$prefix/lib/liblzma.a" -DLIBLZMA_INCLUDE_DIR="$prefix/include" \
        -DLZ4_LIBRARY="$c/lib/liblz4.a" -DLZ4_INCLUDE_DIR="$c/include" \
        -DZSTD_LIBRARY="$c/lib/libzstd.a" -DZSTD_INCLUDE_DIR="$c/include" \
        -DEXPAT_LIBRARY="$c/lib/libexpat.a" -DEXPAT_INCLUDE_DIR="$c/include" \
        -DCMAKE_REQUIRED_INCLUDES="$prefix/include;$c/include;$obj/shim" \
        -DCMAKE_C_FLAGS="-DLZMA_API_STATIC -DXML_STATIC -I$prefix/include" >/dev/null
      ;;
    *) echo "libarchive.sh: build linux|windows PREFIX" >&2; exit 2 ;;
  esac
  cmake --build "$obj/build" --target archive_static >/dev/null
  cp "$obj/build/libarchive/libarchive.a" "$prefix/lib/libarchive.a" 2>/dev/null ||
    cp "$obj/build/libarchive/libarchive_static.a" "$prefix/lib/libarchive.a"
  cp "$src/libarchive/archive.h" "$src/libarchive/archive_entry.h" "$prefix/include/"
  versions >"$prefix/VERSION"
  rm -rf "$obj"
  if [[ "$target" == windows ]]; then
    cp "$prefix/lib/libarchive.a" "$prefix/lib/liblzma.a" "$dest/lib/" && cp "$prefix"/include/archive*.h "$dest/include/" &&
      cp -r "$prefix/include/lzma.h" "$prefix/include/lzma" "$dest/include/" && cp "$prefix/VERSION" "$dest/libarchive-VERSION"
    rm -rf "$prefix"
  elif ! mv -T "$prefix" "$dest" 2>/dev/null; then
    rm -rf "$prefix"  # another build put it there first
  fi
}

move_pin() {
  local want=${1:-} apt=$root/.cache/libarchive-apt
  mkdir -p "$apt/lists/partial" "$apt/cache/archives/partial" "$apt/sources" "$apt/fetch"
  rm -f "$apt"/sources/*
  cat >"$apt/sources/unstable.sources" <<'EOF'
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: unstable testing
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF
  local opts=(-o Dir::Etc::SourceList=/dev/null -o Dir::Etc::SourceParts="$apt/sources"
              -o Dir::State::Lists="$apt/lists" -o Dir::Cache="$apt/cache" -o APT::Sandbox::User=root)
  apt-get "${opts[@]}" -qq update
  [[ -n "$want" ]] || want=$(apt-cache "${opts[@]}" showsrc libarchive | awk '/^Version:/{print $2}' | sort -V | tail -n1)
  rm -f "$apt"/fetch/*
  (cd "$apt/fetch" && apt-get "${opts[@]}" -qq source --download-only "libarchive=$want")
  local dsc=$apt/fetch/libarchive_$want.dsc
  # apt checked the files against the archive's signed index; the .dsc's own
  # sums are checked again below, once it is pinned.
  rm -f "$pin_dir"/libarchive_*
  cp "$apt"/fetch/* "$pin_dir/"
  sed -i -e "s/^version=.*/version=$want/" -e "s/^dsc_sha256=.*/dsc_sha256=$(sha256sum "$dsc" | cut -d' ' -f1)/" \
    "$pin_dir/PIN"
  verify
  echo "libarchive.sh: pinned libarchive $want; build, run the container tests, and commit third_party/libarchive"
}

case "${1:-}" in
  verify) verify ;;
  versions) versions ;;
  build) build "${2:-}" "${3:?PREFIX}" ;;
  move-pin) move_pin "${2:-}" ;;
  *) echo "usage: libarchive.sh verify | build linux|windows PREFIX | move-pin [VERSION]" >&2; exit 2 ;;
esac
