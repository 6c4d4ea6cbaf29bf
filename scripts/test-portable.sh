#!/usr/bin/env bash
# The program without the x86 kernels: cross-builds heic2jpeg and the JPEG writer's tests for
# Linux on aarch64, where the writer's plain operations do all its work, and runs them under
# qemu-user: every test of the writer (its byte-exact cases included), then the program on the
# phone photos, whose files must be the x86-64 program's byte for byte. Needs the Linux build in
# build/ (scripts/test.sh makes it first); exits non-zero on any failure.
#
# libde265, libheif and libjpeg-turbo come from Debian's source packages and googletest from
# /usr/src/googletest; they are built once per version into a cache outside the tree
# (HEIC2JPEG_DEPS_CACHE, default /var/cache/heic2jpeg).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/deps.sh"
need_packages cmake make pkg-config g++-aarch64-linux-gnu qemu-user dpkg-dev xz-utils \
  libgtest-dev

# The libde265 that the Windows program ships: the security fixes made since bookworm's.
LIBDE265_SUITE=trixie
LIBHEIF_SUITE=bookworm
LIBJPEG_SUITE=bookworm
cache=${HEIC2JPEG_DEPS_CACHE:-/var/cache/heic2jpeg}
out="$root/build-aarch64"
linux="$root/build"
toolchain="$root/cmake/aarch64-linux-gnu.cmake"
jobs=$(nproc)
if [ ! -x "$linux/heic2jpeg" ]; then
  echo "no Linux program in $linux: run scripts/test.sh, which runs this script" >&2
  exit 1
fi

sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)

# The version that `apt-get source` would fetch for PACKAGE/SUITE, from the source index.
source_version() {
  { apt-get source --print-uris "$1/$2" 2>/dev/null || true; } |
    sed -n "s/^'[^']*' $1_\([^ ]*\)\.dsc .*/\1/p" | head -n 1
}
versions() {
  de265_version=$(source_version libde265 "$LIBDE265_SUITE")
  heif_version=$(source_version libheif "$LIBHEIF_SUITE")
  jpeg_version=$(source_version libjpeg-turbo "$LIBJPEG_SUITE")
}
versions
if [ -z "$de265_version" ] || [ -z "$heif_version" ] || [ -z "$jpeg_version" ]; then
  # The same entry as the Windows build's.
  list=/etc/apt/sources.list.d/heic2jpeg-src.sources
  if [ ! -f "$list" ]; then
    printf '%s\n' 'Types: deb-src' 'URIs: http://deb.debian.org/debian' \
      "Suites: $LIBHEIF_SUITE $LIBDE265_SUITE" 'Components: main' \
      'Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg' |
      "${sudo[@]}" tee "$list" >/dev/null
  fi
  "${sudo[@]}" apt-get update -qq
  versions
fi
[ -n "$de265_version" ] && [ -n "$heif_version" ] && [ -n "$jpeg_version" ] ||
  { echo "no source packages found" >&2; exit 1; }
compiler_version=$(aarch64-linux-gnu-g++ -dumpversion)
gtest_version=$(dpkg-query -W -f='${Version}' libgtest-dev)
deps="$cache/aarch64-de265-$de265_version-heif-$heif_version-jpeg-$jpeg_version"
deps+="-gtest-$gtest_version-gcc-$compiler_version"

# Only our prefix serves pkg-config: the host's libraries must not leak in.
export PKG_CONFIG_LIBDIR="$deps/lib/pkgconfig"
export PKG_CONFIG_PATH=

# Builds and installs one dependency; its compiler's chatter is shown only when it fails.
cross_cmake() {  # SOURCE BUILD [OPTION...]
  local source=$1 build=$2
  shift 2
  mkdir -p "$build"
  if ! { cmake -S "$source" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
           -DHEIC2JPEG_AARCH64_PREFIX="$deps" -DCMAKE_BUILD_TYPE=Release \
           -DCMAKE_INSTALL_PREFIX="$deps" -DCMAKE_INSTALL_LIBDIR="$deps/lib" "$@" &&
         cmake --build "$build" -j "$jobs" && cmake --install "$build"; } >"$build.log" 2>&1; then
    tail -n 50 "$build.log" >&2
    return 1
  fi
}

if [ ! -f "$deps/.done" ]; then
  echo "building libde265 $de265_version, libheif $heif_version, libjpeg-turbo $jpeg_version" \
    "and googletest $gtest_version for aarch64 into $deps"
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  rm -rf "$deps"
  mkdir -p "$deps"
  (cd "$work" && apt-get source -qq "libde265/$LIBDE265_SUITE" "libheif/$LIBHEIF_SUITE" \
     "libjpeg-turbo/$LIBJPEG_SUITE" >/dev/null 2>&1)
  cross_cmake "$work"/libde265-*/ "$work/de265" -DENABLE_SDL=OFF -DENABLE_DECODER=OFF \
    -DENABLE_ENCODER=OFF
  cross_cmake "$work"/libheif-*/ "$work/heif" -DENABLE_PLUGIN_LOADING=OFF \
    -DWITH_LIBDE265=ON -DWITH_LIBDE265_PLUGIN=OFF -DWITH_X265=OFF -DWITH_DAV1D=OFF \
    -DWITH_AOM_DECODER=OFF -DWITH_AOM_ENCODER=OFF -DWITH_SvtEnc=OFF -DWITH_RAV1E=OFF \
    -DWITH_EXAMPLES=OFF
  cross_cmake "$work"/libjpeg-turbo-*/ "$work/jpeg" -DENABLE_STATIC=OFF -DWITH_TURBOJPEG=OFF
  cross_cmake /usr/src/googletest "$work/gtest" -DBUILD_SHARED_LIBS=OFF
  rm -rf "$work"
  trap - EXIT
  touch "$deps/.done"
fi

# The kernels' sources are left out by the processor alone: HEIC2JPEG_KERNELS stays on.
if [ -f "$out/CMakeCache.txt" ]; then
  cached=$(grep '^HEIC2JPEG_AARCH64_PREFIX:' "$out/CMakeCache.txt" || true)
  [ "${cached#*=}" = "$deps" ] || rm -f "$out/CMakeCache.txt"
fi
cmake -S "$root" -B "$out" -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DHEIC2JPEG_AARCH64_PREFIX="$deps" \
  -DCMAKE_BUILD_TYPE=Release -DHEIC2JPEG_TESTS=ON -DHEIC2JPEG_WERROR=ON >/dev/null
cmake --build "$out" -j "$jobs" --target heic2jpeg jpeg_writer_test >/dev/null
if aarch64-linux-gnu-nm -C "$out/heic2jpeg" | grep -q 'sse2Kernels\|avx2Kernels'; then
  echo "the aarch64 program has x86 kernels" >&2
  exit 1
fi

run=(qemu-aarch64 -L /usr/aarch64-linux-gnu -E "LD_LIBRARY_PATH=$deps/lib")
"${run[@]}" "$out/tests/jpeg_writer_test" --gtest_brief=1

# Real photos through the whole program: the plain operations write the kernels' bytes.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for side in x86-64 aarch64; do
  mkdir "$work/$side"
  cp "$root/tests/pictures/phones/"*.heic "$work/$side/"
done
(cd "$work/x86-64" && "$linux/heic2jpeg" | sed '2d' >"$work/x86-64.txt")
(cd "$work/aarch64" && "${run[@]}" "$out/heic2jpeg" | sed '2d' >"$work/aarch64.txt")
diff "$work/x86-64.txt" "$work/aarch64.txt"
count=0
for jpeg in "$work"/x86-64/*.jpeg; do
  cmp "$jpeg" "$work/aarch64/$(basename "$jpeg")"
  count=$((count + 1))
done
[ "$count" -gt 0 ] || { echo "no picture was converted" >&2; exit 1; }
echo "aarch64 (no x86 kernels): the writer's tests pass, and $count phone photos come out as" \
  "the x86-64 program writes them"
