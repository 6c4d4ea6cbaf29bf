#!/usr/bin/env bash
# The libde265 and libheif that heic2jpeg.exe carries: Debian's source packages of the suites
# pinned below, with our own patches from patches/ applied, built as static libraries with the
# options below into a cache (HEIC2JPEG_DEPS_CACHE, default /var/cache/heic2jpeg) keyed by the
# versions, the patches, the options and the compiler. One place for both builds of them:
#
#   scripts/build-bundled-libs.sh windows       cross-built with mingw-w64, for the .exe
#   scripts/build-bundled-libs.sh instrumented  for Linux with clang-14, AddressSanitizer,
#                                               UndefinedBehaviorSanitizer and libFuzzer's
#                                               coverage, for the fuzz targets
#   scripts/build-bundled-libs.sh aarch64       cross-built for Linux on aarch64 as shared
#                                               libraries, with libjpeg-turbo and googletest
#                                               for the writer's tests, for
#                                               scripts/test-portable.sh
#
# Prints the prefix (lib/, include/) on standard output; the prefix's bundled.txt names the
# versions and the patches in it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/deps.sh"

mode=${1:-}
case "$mode" in
  windows | instrumented | aarch64) ;;
  *) echo "usage: $0 windows|instrumented|aarch64" >&2; exit 2 ;;
esac

# libde265 1.0.15 carries the security fixes made since bookworm's 1.0.11. The patches are
# written against these upstream versions: another one is refused.
LIBDE265_SUITE=trixie
LIBDE265_UPSTREAM=1.0.15
LIBHEIF_SUITE=bookworm
LIBHEIF_UPSTREAM=1.15.1
LIBJPEG_SUITE=bookworm  # aarch64 only: the writer's tests read its files back with libjpeg
DE265_OPTIONS=(-DENABLE_SDL=OFF -DENABLE_DECODER=OFF -DENABLE_ENCODER=OFF)
HEIF_OPTIONS=(-DENABLE_PLUGIN_LOADING=OFF -DWITH_LIBDE265=ON -DWITH_LIBDE265_PLUGIN=OFF
  -DWITH_X265=OFF -DWITH_DAV1D=OFF -DWITH_AOM_DECODER=OFF -DWITH_AOM_ENCODER=OFF -DWITH_SvtEnc=OFF
  -DWITH_RAV1E=OFF -DWITH_EXAMPLES=OFF)
cache=${HEIC2JPEG_DEPS_CACHE:-/var/cache/heic2jpeg}
jobs=$(nproc)

shared=OFF
if [ "$mode" = windows ]; then
  need_packages cmake make pkg-config g++-mingw-w64-x86-64-posix dpkg-dev xz-utils patch
  compiler="gcc-$(x86_64-w64-mingw32-g++-posix -dumpversion)"
  toolchain=(-DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake")
  toolchain_file=${toolchain[0]#*=}
  prefix_variable=HEIC2JPEG_WIN_PREFIX
  mode_options=(-DCMAKE_BUILD_TYPE=Release)
elif [ "$mode" = aarch64 ]; then
  need_packages cmake make pkg-config g++-aarch64-linux-gnu dpkg-dev xz-utils patch libgtest-dev
  compiler="gcc-$(aarch64-linux-gnu-g++ -dumpversion)-gtest-$(dpkg-query -W -f='${Version}' libgtest-dev)"
  toolchain=(-DCMAKE_TOOLCHAIN_FILE="$root/cmake/aarch64-linux-gnu.cmake")
  toolchain_file=${toolchain[0]#*=}
  prefix_variable=HEIC2JPEG_AARCH64_PREFIX
  mode_options=(-DCMAKE_BUILD_TYPE=Release)
  # Run under qemu-user, which finds them through its loader's path.
  shared=ON
else
  need_packages cmake make pkg-config clang-14 libclang-rt-14-dev dpkg-dev xz-utils patch
  compiler="clang-$(clang++-14 -dumpversion)"
  toolchain=()
  # Release's NDEBUG as in the .exe, with debug information for the reports. libde265 shifts
  # negative values left throughout, as arithmetic that both compilers define (and C++20 does):
  # that alone is not reported, every other undefined behaviour is.
  flags="-O2 -g -DNDEBUG -fsanitize=address,undefined,fuzzer-no-link -fno-sanitize-recover=all"
  flags+=" -fno-sanitize=shift-base -fno-omit-frame-pointer"
  mode_options=(-DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_FLAGS_RELWITHDEBINFO="$flags"
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$flags")
fi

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
if [ "$mode" = aarch64 ]; then
  jpeg_version=$(source_version libjpeg-turbo "$LIBJPEG_SUITE")
  [ -n "$jpeg_version" ] || { echo "no libjpeg-turbo source package found" >&2; exit 1; }
  compiler+="-jpeg-$jpeg_version"
fi
for found in "libde265 $de265_version $LIBDE265_UPSTREAM" "libheif $heif_version $LIBHEIF_UPSTREAM"; do
  set -- $found
  [ "${2%%-*}" = "$3" ] || { echo "$1/$2 is not the $3 our patches are written for" >&2; exit 1; }
done

# The key: versions and compiler in the name, a digest of the patches and options after them.
patches=()
while IFS= read -r p; do
  patches+=("$p")
done < <(cd "$root/patches" 2>/dev/null && ls libde265/*.patch libheif/*.patch 2>/dev/null)
digest=$( { printf '%s\n' "${DE265_OPTIONS[*]}" "${HEIF_OPTIONS[*]}" "${mode_options[*]}"
            [ ${#toolchain[@]} -eq 0 ] || cat "$toolchain_file" "$root/cmake/cross-find-root.cmake"
            for p in "${patches[@]}"; do printf '%s\n' "$p"; cat "$root/patches/$p"; done; } |
          sha256sum | cut -c 1-12)
prefix="$cache/$mode-de265-$de265_version-heif-$heif_version-$compiler-$digest"
# The cross toolchains find libraries only in the prefixes they are given.
[ "$mode" = instrumented ] || toolchain+=(-D$prefix_variable="$prefix")

# Another worktree may be building the same key: one build, the others wait for it.
mkdir -p "$cache"
exec 9>"$prefix.lock"
flock 9
if [ -f "$prefix/.done" ]; then
  echo "$prefix"
  exit 0
fi

# Only our prefix serves pkg-config: the host's libraries must not leak in.
export PKG_CONFIG_LIBDIR="$prefix/lib/pkgconfig"
export PKG_CONFIG_PATH=

# Builds and installs one library; its compiler's chatter is shown only when it fails.
build_one() {  # SOURCE BUILD [OPTION...]
  local source=$1 build=$2
  shift 2
  mkdir -p "$build"
  if ! { cmake -S "$source" -B "$build" "${toolchain[@]}" "${mode_options[@]}" \
           -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_INSTALL_PREFIX="$prefix" \
           -DCMAKE_INSTALL_LIBDIR="$prefix/lib" -DBUILD_SHARED_LIBS=$shared "$@" &&
         cmake --build "$build" -j "$jobs" && cmake --install "$build"; } >"$build.log" 2>&1; then
    tail -n 50 "$build.log" >&2
    return 1
  fi
}

echo "building libde265 $de265_version and libheif $heif_version ($mode, $compiler) into $prefix" >&2
# The patched sources stay in the prefix, where a sanitizer report's file names point.
work="$prefix/src"
rm -rf "$prefix"
mkdir -p "$work"
if ! (cd "$work" && apt-get source -qq "libde265/$LIBDE265_SUITE" "libheif/$LIBHEIF_SUITE" >"$work/fetch.log" 2>&1); then
  cat "$work/fetch.log" >&2
  exit 1
fi
for p in "${patches[@]}"; do
  library=${p%%/*}
  if ! patch -d "$work/$library-"*/ -p1 -s --no-backup-if-mismatch <"$root/patches/$p" >&2; then
    echo "patch $p does not apply" >&2
    exit 1
  fi
done
build_one "$work"/libde265-*/ "$work/de265" "${DE265_OPTIONS[@]}"
build_one "$work"/libheif-*/ "$work/heif" "${HEIF_OPTIONS[@]}"
if [ "$mode" = aarch64 ]; then
  if ! (cd "$work" && apt-get source -qq "libjpeg-turbo/$LIBJPEG_SUITE" >"$work/fetch.log" 2>&1); then
    cat "$work/fetch.log" >&2
    exit 1
  fi
  build_one "$work"/libjpeg-turbo-*/ "$work/jpeg" -DENABLE_STATIC=OFF -DWITH_TURBOJPEG=OFF
  shared=OFF build_one /usr/src/googletest "$work/gtest"
fi
rm -rf "$work/de265" "$work/heif" "$work/jpeg" "$work/gtest" "$work"/*.tar.* "$work"/*.dsc
{
  echo "libde265 $de265_version (Debian's $LIBDE265_SUITE source package)"
  echo "libheif $heif_version (Debian's $LIBHEIF_SUITE source package)"
  [ "$mode" != aarch64 ] || echo "for the tests: libjpeg-turbo $jpeg_version, googletest"
  if [ ${#patches[@]} -eq 0 ]; then
    echo "our patches: none"
  else
    echo "our patches:"
    for p in "${patches[@]}"; do echo "  $p: $(head -n 1 "$root/patches/$p")"; done
  fi
} >"$prefix/bundled.txt"
touch "$prefix/.done"
echo "$prefix"
