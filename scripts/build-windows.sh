#!/usr/bin/env bash
# Cross-builds build-windows/heic2jpeg.exe, one static Windows x86-64 program, on Debian 12.
# With HEIC2JPEG_TESTS=ON in the environment it builds the unit tests for Windows as well.
# libde265 and libheif come from Debian's source packages with our patches, built by
# scripts/build-bundled-libs.sh into a cache outside the tree (HEIC2JPEG_DEPS_CACHE, default
# /var/cache/heic2jpeg); this script prints their versions and the patches.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/deps.sh"

tests=${HEIC2JPEG_TESTS:-OFF}
cache=${HEIC2JPEG_DEPS_CACHE:-/var/cache/heic2jpeg}
out="$root/build-windows"
toolchain="$root/cmake/mingw-w64-x86_64.cmake"
jobs=$(nproc)

packages=(cmake make pkg-config g++-mingw-w64-x86-64-posix)
[ "$tests" = ON ] && packages+=(libgtest-dev)
need_packages "${packages[@]}"

# The libraries the .exe carries, with our patches; their versions and patches are shown.
deps=$("$root/scripts/build-bundled-libs.sh" windows)
echo "heic2jpeg.exe carries:"
sed 's/^/  /' "$deps/bundled.txt"
compiler_version=$(x86_64-w64-mingw32-g++-posix -dumpversion)
if [ "$tests" = ON ]; then
  gtest_version=$(dpkg-query -W -f='${Version}' libgtest-dev)
  gtest="$cache/gtest-$gtest_version-gcc-$compiler_version"
fi

# Only our prefix serves pkg-config: the host's libraries must not leak into the .exe.
export PKG_CONFIG_LIBDIR="$deps/lib/pkgconfig"
export PKG_CONFIG_PATH=

# Builds and installs googletest; its compiler's chatter is shown only when it fails.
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
