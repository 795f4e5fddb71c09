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
#    mingw-w64.
# Each piece is built only when the cache lacks it, so an older cache gains
# what was added after it was made.
# Usage: windows-deps.sh CACHE_DIR
set -euo pipefail
cache=$(realpath -m "${1:-.cache/windows-deps}")
cd "$(dirname "$0")/.."
root=$PWD
mkdir -p "$cache"
[[ -f "$cache/.done" && -f "$cache/lib/libsqlite3.a" ]] && exit 0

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
[[ -f "$cache/.done" ]] && exit 0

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
touch "$cache/.done"
