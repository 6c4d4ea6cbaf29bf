#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, with ASan and UBSan) against the libheif and libde265 that
# heic2jpeg.exe carries, patches included, built instrumented by scripts/build-bundled-libs.sh;
# runs the end-to-end tests of their regression files against heic2jpeg built with them, then
# each target for a bounded time, the two side by side; exits non-zero on any fault. Seeds for
# the decoder: the real files of tests/pictures, crafted ones included (their brand set to "heic"
# where it is "mif1"), the generator's pictures, and make_seeds' structures around its tiles.
#
#   scripts/fuzz.sh [SECONDS]        each target runs SECONDS (default 60), seeds included
#   FUZZ_CORPUS=DIR scripts/fuzz.sh  keeps the grown corpora in DIR/decode and DIR/encode
#
# A fault's input is left in build-fuzz/artifacts/; replay it with
#   build-fuzz/fuzz_decode_heic FILE   (or build-fuzz/fuzz_encode_jpeg FILE)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/deps.sh"
need_packages cmake make g++ pkg-config clang-14 libclang-rt-14-dev libheif-dev libjpeg62-turbo-dev \
  libgtest-dev libgmock-dev

seconds=${1:-60}
build="$root/build-fuzz"
pictures="$root/tests/pictures"
jobs=$(nproc)

bundled=$("$root/scripts/build-bundled-libs.sh" instrumented)
echo "fuzzing against:"
sed 's/^/  /' "$bundled/bundled.txt"
# CMake keeps what pkg-config found in its cache: other libraries need a fresh one.
if [ -f "$build/CMakeCache.txt" ]; then
  cached=$(grep '^HEIC2JPEG_BUNDLED:' "$build/CMakeCache.txt" || true)
  [ "${cached#*=}" = "$bundled" ] || rm -f "$build/CMakeCache.txt"
fi
cmake -S "$root/tests/fuzz" -B "$build" -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
  -DHEIC2JPEG_BUNDLED="$bundled" >/dev/null
cmake --build "$build" -j "$jobs"
# The generator needs an encoder, which the bundled libheif leaves out: it is built on its own,
# plain, with the system's libheif.
cmake -S "$root" -B "$build/generator" -DCMAKE_BUILD_TYPE=Release -DHEIC2JPEG_SAMPLES=ON >/dev/null
cmake --build "$build/generator" -j "$jobs" --target make_heic >/dev/null

export ASAN_OPTIONS=abort_on_error=1:detect_leaks=1:allocator_may_return_null=1
export UBSAN_OPTIONS=halt_on_error=1:abort_on_error=1:print_stacktrace=1

# The regression files through the program built with the same libraries.
"$build/heic2jpeg/tests/bundled_libheif_test"

work=$(mktemp -d /tmp/heic2jpeg-fuzz-XXXXXX)
trap 'rm -rf "$work"' EXIT
corpus=${FUZZ_CORPUS:-$work/corpus}
mkdir -p "$corpus/decode" "$corpus/encode" "$work/seeds-decode" "$work/tiles" "$build/artifacts"

find "$pictures" -type f \( -name '*.heic' -o -name '*.HEIC' \) -print | while read -r f; do
  seed="$work/seeds-decode/$(basename "$(dirname "$f")")-$(basename "$f")"
  cp "$f" "$seed"
  chmod u+w "$seed"
  if [ "$(dd if="$seed" bs=1 skip=8 count=4 2>/dev/null)" = mif1 ]; then
    printf heic | dd of="$seed" bs=1 seek=8 conv=notrunc 2>/dev/null
  fi
done
generator="$build/generator/tests/make_heic"
"$generator" sample "$work/seeds-decode"
"$generator" plain "$work/tiles/plain.heic" 64 64
"$generator" 10bit "$work/tiles/10bit.heic" 64 64
"$generator" alpha "$work/tiles/alpha.heic" 64 64
"$generator" plain "$work/tiles/small.heic" 24 16
"$build/make_seeds" "$work/seeds-decode" "$work"/tiles/{plain,10bit,alpha,small}.heic
# Seeds for the encoder: width, height, stride padding, the failing write's stop, pixels.
printf '\x0f\x00\x0f\x00\x00\x40\x02\x80\x80\x80\xff' >"$work/seeds-encode-grey"
printf '\x10\x00\x08\x00\x05\x00\x01\x00\x00\x00\xff\xff\xff\xff\xff' >"$work/seeds-encode-edge"
printf '\x2c\x01\x1e\x00\x20\xff\xff\x12\x34\x56\x78\x9a\xbc\xde\xf0\x0f\x1e\x2d' >"$work/seeds-encode-wide"
mkdir -p "$work/seeds-encode"
mv "$work"/seeds-encode-* "$work/seeds-encode/"

# Seeds are read from their own folders and new inputs go to the corpus folder; a few MB per
# input are enough for the phone photos, without letting mutations grow far beyond them.
common=(-max_total_time="$seconds" -rss_limit_mb=4096 -close_fd_mask=2 -print_final_stats=1)

# libFuzzer's fork mode spreads each target over several processes; the decoder, slow per
# input, gets most of the cores.
decode_forks=$(( jobs > 3 ? jobs * 3 / 4 : 1 ))
encode_forks=$(( jobs - decode_forks > 1 ? jobs - decode_forks : 1 ))

status=0
# The overlay seeds' 32767-pixel canvas takes some 20 s under ASan on a busy machine.
"$build/fuzz_decode_heic" "${common[@]}" -timeout=120 -fork="$decode_forks" -max_len=4194304 \
  -artifact_prefix="$build/artifacts/decode-" "$corpus/decode" "$work/seeds-decode" \
  >"$work/decode.log" 2>&1 &
decode=$!
"$build/fuzz_encode_jpeg" "${common[@]}" -timeout=60 -fork="$encode_forks" -max_len=65536 \
  -artifact_prefix="$build/artifacts/encode-" "$corpus/encode" "$work/seeds-encode" \
  >"$work/encode.log" 2>&1 &
encode=$!
wait "$decode" || status=1
wait "$encode" || status=1

for target in decode encode; do
  echo "---- fuzz_${target}: $(grep -E '^#[0-9]+' "$work/$target.log" | tail -n 1)"
done
if [ "$status" -ne 0 ]; then
  for target in decode encode; do
    echo "---- fuzz_${target} log (end):"
    tail -n 60 "$work/$target.log"
  done
  echo "fuzzing found a fault; inputs in $build/artifacts/" >&2
fi
exit "$status"
