#!/usr/bin/env bash
# The program without the x86 kernels: cross-builds heic2jpeg and the JPEG writer's tests for
# Linux on aarch64, where the writer's plain operations do all its work, and runs them under
# qemu-user: every test of the writer (its byte-exact cases included), then the program on the
# phone photos, whose files must be the x86-64 program's byte for byte. Needs the Linux build in
# build/ (scripts/test.sh makes it first); exits non-zero on any failure.
#
# libde265 and libheif are the .exe's, with our patches, and libjpeg-turbo and googletest are
# built beside them by scripts/build-bundled-libs.sh, once, into a cache outside the tree.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/deps.sh"
need_packages cmake make pkg-config g++-aarch64-linux-gnu qemu-user

out="$root/build-aarch64"
linux="$root/build"
toolchain="$root/cmake/aarch64-linux-gnu.cmake"
jobs=$(nproc)
if [ ! -x "$linux/heic2jpeg" ]; then
  echo "no Linux program in $linux: run scripts/test.sh, which runs this script" >&2
  exit 1
fi
deps=$("$root/scripts/build-bundled-libs.sh" aarch64)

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
