#!/usr/bin/env bash
# Builds heic2jpeg and every test, and runs them all; exits non-zero on any failure.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/deps.sh"
need_packages "${BUILD_PACKAGES[@]}" libgtest-dev libgmock-dev libbenchmark-dev \
  libjpeg62-turbo-dev util-linux valgrind

jobs=$(nproc)
cmake -S "$root" -B "$root/build" -DCMAKE_BUILD_TYPE=Release -DHEIC2JPEG_TESTS=ON \
  -DHEIC2JPEG_BENCH=ON -DHEIC2JPEG_WERROR=ON
cmake --build "$root/build" -j "$jobs"
# Each run of the program ends with a two-second pause: the end-to-end tests run side by side.
ctest --test-dir "$root/build" -j "$((jobs * 2))" --output-on-failure
# The same suite under AddressSanitizer and UndefinedBehaviorSanitizer, a minute of fuzzing for
# each of the decoder and the writer, and the Windows program under Wine.
"$root/scripts/test-sanitizers.sh"
"$root/scripts/fuzz.sh" 60
"$root/scripts/test-portable.sh"  # the program without the x86 kernels, on aarch64 under qemu
"$root/scripts/test-windows.sh"
