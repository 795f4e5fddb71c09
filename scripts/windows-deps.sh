#!/usr/bin/env bash
# Prepares what the Windows cross build needs beyond Debian's mingw-w64
# packages, from Debian only, built once into a cache folder:
#  - the complete single-header HTTP library (the Debian -dev package ships a
#    header split from a shared library, which cannot be used for Windows) and
#    zstd's sources, fetched with `apt-get source` through a project-owned apt
#    configuration (a deb-src entry for the machine's own archive), without
#    touching the machine's apt configuration;
#  - zstd's decompressor built as a static library with mingw-w64;
#  - GoogleTest built with mingw-w64 from Debian's googletest sources;
#  - nlohmann/json, header-only, copied from Debian's package;
#  - SQLite from Debian's source package: its amalgamation generated with the
#    machine's own compiler and tclsh, then built as a static library with
#    mingw-w64;
#  - the compression libraries of libarchive's readers (bzip2, lz4, expat;
#    zlib and zstd as above), static, from Debian's source packages;
#  - libarchive itself and its liblzma from the source packages pinned in
#    third_party/ (scripts/libarchive.sh), rebuilt whenever a pin moves.
# Each piece is built only when the cache lacks it, so an older cache gains
# what was added after it was made.
# Usage: windows-deps.sh CACHE_DIR
set -euo pipefail
cache=$(realpath -m "${1:-.cache/windows-deps}")
cd "$(dirname "$0")/.."
root=$PWD
mkdir -p "$cache"
pinned=$(scripts/libarchive.sh versions)
libarchive_current() { [[ -f "$cache/lib/libarchive.a" && "$(cat "$cache/libarchive-VERSION" 2>/dev/null)" == "$pinned" ]]; }
[[ -f "$cache/.done" && -f "$cache/lib/libsqlite3.a" ]] && libarchive_current && exit 0

CXX=x86_64-w64-mingw32-g++-posix
CC=x86_64-w64-mingw32-gcc-posix
apt="$cache/apt"
mkdir -p "$apt/lists/partial" "$apt/cache/archives/partial" "$apt/sources" "$cache/src" "$cache/include" "$cache/lib"

# deb-src twins of the machine's own Debian entries (one-line and deb822 forms).
: >"$apt/sources/deb-src.sources"
for f in /etc/apt/sources.list.d/*.sources; do
  [[ -f "$f" ]] && grep -q 'debian' "$f" && sed 's/^Types: deb$/Types: deb-src/' "$f" >>"$apt/sources/deb-src.sources" && echo >>"$apt/sources/deb-src.sources"
done
: >"$apt/sources/deb-src.list"
if [[ -f /etc/apt/sources.list ]]; then
  grep -E '^deb ' /etc/apt/sources.list | sed 's/^deb /deb-src /' >>"$apt/sources/deb-src.list" || true
fi
opts=(-o Dir::Etc::SourceList=/dev/null -o Dir::Etc::SourceParts="$apt/sources"
      -o Dir::State::Lists="$apt/lists" -o Dir::Cache="$apt/cache" -o APT::Sandbox::User=root)
apt-get "${opts[@]}" -qq update
fetch() {  # fetch SOURCE_PACKAGE: the version that matches the installed binary package when there is one
  local pkg=$1 bin=$2 ver
  ver=$(dpkg-query -W -f='${Version}' "$bin" 2>/dev/null || true)
  (cd "$cache/src" && { [[ -n "$ver" ]] && apt-get "${opts[@]}" -qq source "$pkg=$ver" 2>/dev/null; } ||
    (cd "$cache/src" && apt-get "${opts[@]}" -qq source "$pkg"))
}

sqlite() {
  ls -d "$cache"/src/sqlite3-*/ >/dev/null 2>&1 || fetch sqlite3 libsqlite3-dev
  local src out=$cache/obj/sqlite
  src=$(ls -d "$cache"/src/sqlite3-*/ | head -n1)
  rm -rf "$out" && mkdir -p "$out"
  # The amalgamation (sqlite3.c, sqlite3.h) is generated from the source tree
  # by its own build, which runs tclsh and a native compiler.
  (cd "$out" && "$src/configure" --disable-tcl >/dev/null && make -s sqlite3.c sqlite3.h >/dev/null)
  $CC -O2 -DSQLITE_THREADSAFE=1 -DSQLITE_OMIT_LOAD_EXTENSION -DSQLITE_DQS=0 -DSQLITE_DEFAULT_MEMSTATUS=0 \
    -DSQLITE_OMIT_DEPRECATED -I"$out" -c "$out/sqlite3.c" -o "$out/sqlite3.o"
  x86_64-w64-mingw32-ar rcs "$cache/lib/libsqlite3.a" "$out/sqlite3.o"
  cp "$out/sqlite3.h" "$cache/include/"
}
# Not `[[ ]] || sqlite`: a function run as part of || runs without set -e.
if [[ ! -f "$cache/lib/libsqlite3.a" ]]; then sqlite; fi

# libarchive and the compression libraries its readers use, all static: zlib
# is Debian's mingw-w64 package; bzip2, lz4 and expat (xar's table of
# contents is XML) are built here from Debian's sources, then libarchive with
# only the library (no tools, tests, ACL or extended attributes: members are
# only ever read into memory).
archive_libs() {
  local p
  for p in "bzip2 libbz2-dev" "lz4 liblz4-dev" "expat libexpat1-dev"; do
    set -- $p
    ls -d "$cache"/src/"$1"-[0-9]*/ >/dev/null 2>&1 || fetch "$1" "$2" || {
      # A security update's sources can be missing from the mirror: take the
      # oldest version the archive still lists.
      local v
      for v in $(apt-cache "${opts[@]}" showsrc "$1" | awk '/^Version:/{print $2}' | sort -V); do
        (cd "$cache/src" && apt-get "${opts[@]}" -qq source "$1=$v") && break
      done
    }
  done
  local src obj=$cache/obj
  local toolchain=(-DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" -DCMAKE_BUILD_TYPE=Release
                   -DCMAKE_INSTALL_PREFIX="$cache" -DCMAKE_PREFIX_PATH="$cache")

  src=$(ls -d "$cache"/src/bzip2-[0-9]*/ | head -n1)
  mkdir -p "$obj/bzip2"
  for c in blocksort huffman crctable randtable compress decompress bzlib; do
    $CC -O2 -c "$src/$c.c" -o "$obj/bzip2/$c.o"
  done
  x86_64-w64-mingw32-ar rcs "$cache/lib/libbz2.a" "$obj"/bzip2/*.o
  cp "$src/bzlib.h" "$cache/include/"

  src=$(ls -d "$cache"/src/lz4-[0-9]*/ | head -n1)
  mkdir -p "$obj/lz4"
  for c in lz4 lz4hc lz4frame xxhash; do
    $CC -O2 -c "$src/lib/$c.c" -o "$obj/lz4/$c.o"
  done
  x86_64-w64-mingw32-ar rcs "$cache/lib/liblz4.a" "$obj"/lz4/*.o
  cp "$src"/lib/lz4.h "$src"/lib/lz4hc.h "$src"/lib/lz4frame.h "$cache/include/"

  src=$(ls -d "$cache"/src/expat-[0-9]*/ | head -n1)
  cmake -S "$src/expat" -B "$obj/expat" -G Ninja "${toolchain[@]}" -DEXPAT_SHARED_LIBS=OFF -DEXPAT_BUILD_TOOLS=OFF \
    -DEXPAT_BUILD_EXAMPLES=OFF -DEXPAT_BUILD_TESTS=OFF -DEXPAT_BUILD_DOCS=OFF -DEXPAT_BUILD_FUZZERS=OFF \
    -DEXPAT_BUILD_PKGCONFIG=OFF -DEXPAT_DTD=OFF >/dev/null
  cmake --build "$obj/expat" >/dev/null
  cmake --install "$obj/expat" >/dev/null

  "$root/scripts/libarchive.sh" build windows "$cache"
}

# libarchive links the zstd built below: an older cache that has zstd gets it
# here, and a cache built at another pin gets the pinned one.
if [[ -f "$cache/.done" ]]; then
  if [[ ! -f "$cache/lib/libexpat.a" ]]; then
    archive_libs
  elif ! libarchive_current; then
    "$root/scripts/libarchive.sh" build windows "$cache"
  fi
  exit 0
fi

fetch cpp-httplib libcpp-httplib-dev
ls -d "$cache"/src/libzstd-*/ >/dev/null 2>&1 || fetch libzstd libzstd-dev || {
  # A security update's sources can be missing from the mirror: take the release's.
  ver=$(apt-cache "${opts[@]}" showsrc libzstd | awk '/^Version:/{print $2}' | sort -V | head -n1)
  (cd "$cache/src" && apt-get "${opts[@]}" -qq source "libzstd=$ver")
}

cp "$cache"/src/cpp-httplib-*/httplib.h "$cache/include/httplib.h"
cp -r /usr/include/nlohmann "$cache/include/"

# zstd: the product only decompresses; the tests also compress their fixtures.
zsrc=$(ls -d "$cache"/src/libzstd-*/lib)
objs=()
mkdir -p "$cache/obj/zstd"
for c in "$zsrc"/common/*.c "$zsrc"/decompress/*.c "$zsrc"/compress/*.c; do
  o="$cache/obj/zstd/$(basename "$c" .c).o"
  $CC -O2 -DZSTD_DISABLE_ASM -DZSTD_MULTITHREAD=0 -I"$zsrc" -I"$zsrc/common" -c "$c" -o "$o"
  objs+=("$o")
done
x86_64-w64-mingw32-ar rcs "$cache/lib/libzstd.a" "${objs[@]}"
cp "$zsrc/zstd.h" "$zsrc/zstd_errors.h" "$cache/include/"

# GoogleTest and GoogleMock.
cmake -S /usr/src/googletest -B "$cache/obj/gtest" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_INSTALL_PREFIX="$cache" -Dgtest_disable_pthreads=OFF >/dev/null
cmake --build "$cache/obj/gtest" >/dev/null
cmake --install "$cache/obj/gtest" >/dev/null
archive_libs
touch "$cache/.done"
