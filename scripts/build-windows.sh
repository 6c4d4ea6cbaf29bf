#!/usr/bin/env bash
# Cross-builds build-windows/heic2jpeg.exe, one static Windows x86-64 program, on Debian 12.
# With HEIC2JPEG_TESTS=ON in the environment it builds the unit tests for Windows as well.
# libde265 and libheif come from Debian's source packages and are built once per version into
# a cache outside the tree (HEIC2JPEG_DEPS_CACHE, default /var/cache/heic2jpeg).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/deps.sh"

# libde265 1.0.15 carries the security fixes made since bookworm's 1.0.11.
LIBDE265_SUITE=trixie
LIBHEIF_SUITE=bookworm
tests=${HEIC2JPEG_TESTS:-OFF}
cache=${HEIC2JPEG_DEPS_CACHE:-/var/cache/heic2jpeg}
out="$root/build-windows"
toolchain="$root/cmake/mingw-w64-x86_64.cmake"
jobs=$(nproc)

packages=(cmake make pkg-config g++-mingw-w64-x86-64-posix dpkg-dev xz-utils)
[ "$tests" = ON ] && packages+=(libgtest-dev)
need_packages "${packages[@]}"

sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)

# The version that `apt-get source` would fetch for PACKAGE/SUITE, from the source index.
source_version() {
  { apt-get source --print-uris "$1/$2" 2>/dev/null || true; } |
    sed -n "s/^'[^']*' $1_\([^ ]*\)\.dsc .*/\1/p" | head -n 1
}

src_list=/etc/apt/sources.list.d/heic2jpeg-src.sources
de265_version=$(source_version libde265 "$LIBDE265_SUITE")
heif_version=$(source_version libheif "$LIBHEIF_SUITE")
if [ -z "$de265_version" ] || [ -z "$heif_version" ]; then
  if [ ! -f "$src_list" ]; then
    printf '%s\n' 'Types: deb-src' 'URIs: http://deb.debian.org/debian' \
      "Suites: $LIBHEIF_SUITE $LIBDE265_SUITE" 'Components: main' \
      'Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg' | "${sudo[@]}" tee "$src_list" >/dev/null
  fi
  "${sudo[@]}" apt-get update -qq
  de265_version=$(source_version libde265 "$LIBDE265_SUITE")
  heif_version=$(source_version libheif "$LIBHEIF_SUITE")
fi
[ -n "$de265_version" ] && [ -n "$heif_version" ] || { echo "no source packages found" >&2; exit 1; }
compiler_version=$(x86_64-w64-mingw32-g++-posix -dumpversion)
deps="$cache/deps-de265-$de265_version-heif-$heif_version-gcc-$compiler_version"
if [ "$tests" = ON ]; then
  gtest_version=$(dpkg-query -W -f='${Version}' libgtest-dev)
  gtest="$cache/gtest-$gtest_version-gcc-$compiler_version"
fi

# Only our prefix serves pkg-config: the host's libraries must not leak into the .exe.
export PKG_CONFIG_LIBDIR="$deps/lib/pkgconfig"
export PKG_CONFIG_PATH=

# Builds and installs one dependency; its compiler's chatter is shown only when it fails.
cross_cmake() {  # SOURCE BUILD PREFIX [OPTION...]
  local source=$1 build=$2 prefix=$3
  shift 3
  mkdir -p "$build"
  if ! { cmake -S "$source" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
           -DHEIC2JPEG_WIN_PREFIX="$deps" -DCMAKE_BUILD_TYPE=Release \
           -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=OFF "$@" &&
         cmake --build "$build" -j "$jobs" && cmake --install "$build"; } >"$build.log" 2>&1; then
    tail -n 50 "$build.log" >&2
    return 1
  fi
}

if [ ! -f "$deps/.done" ]; then
  echo "building libde265 $de265_version and libheif $heif_version for Windows into $deps"
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  rm -rf "$deps"
  mkdir -p "$deps"
  (cd "$work" && apt-get source -qq "libde265/$LIBDE265_SUITE" "libheif/$LIBHEIF_SUITE" >/dev/null 2>&1)
  cross_cmake "$work"/libde265-*/ "$work/de265" "$deps" -DENABLE_SDL=OFF -DENABLE_DECODER=OFF \
    -DENABLE_ENCODER=OFF
  cross_cmake "$work"/libheif-*/ "$work/heif" "$deps" -DENABLE_PLUGIN_LOADING=OFF \
    -DWITH_LIBDE265=ON -DWITH_LIBDE265_PLUGIN=OFF -DWITH_X265=OFF -DWITH_DAV1D=OFF \
    -DWITH_AOM_DECODER=OFF -DWITH_AOM_ENCODER=OFF -DWITH_SvtEnc=OFF -DWITH_RAV1E=OFF \
    -DWITH_EXAMPLES=OFF
  rm -rf "$work"
  trap - EXIT
  touch "$deps/.done"
fi

if [ "$tests" = ON ] && [ ! -f "$gtest/.done" ]; then
  echo "building googletest $gtest_version for Windows into $gtest"
  rm -rf "$gtest"
  mkdir -p "$gtest"
  cross_cmake /usr/src/googletest "$gtest/build" "$gtest" -Dgtest_disable_pthreads=OFF
  rm -rf "$gtest/build" "$gtest/build.log"
  touch "$gtest/.done"
fi

prefixes="$deps"
test_options=()
if [ "$tests" = ON ]; then
  prefixes="$deps;$gtest"
  # ctest in the build folder runs the tests under Wine.
  test_options=(-DCMAKE_CROSSCOMPILING_EMULATOR=wine)
fi
# CMake keeps what it found in its cache: new dependencies need a fresh one.
if [ -f "$out/CMakeCache.txt" ]; then
  cached=$(grep '^HEIC2JPEG_WIN_PREFIX:' "$out/CMakeCache.txt" || true)
  [ "${cached#*=}" = "$prefixes" ] || rm -f "$out/CMakeCache.txt"
fi
cmake -S "$root" -B "$out" -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DHEIC2JPEG_WIN_PREFIX="$prefixes" \
  -DCMAKE_BUILD_TYPE=Release -DHEIC2JPEG_TESTS="$tests" -DHEIC2JPEG_WERROR=ON \
  "${test_options[@]}" >/dev/null
cmake --build "$out" -j "$jobs" >/dev/null
echo "$out/heic2jpeg.exe"
