#!/usr/bin/env bash
# Builds heic2jpeg and runs it in FOLDER, or in a sample folder of generated pictures.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/deps.sh"
need_packages "${BUILD_PACKAGES[@]}"

cmake -S "$root" -B "$root/build" -DCMAKE_BUILD_TYPE=Release -DHEIC2JPEG_SAMPLES=ON >/dev/null
if [ $# -ge 1 ]; then
  cmake --build "$root/build" -j "$(nproc)" --target heic2jpeg >/dev/null
  cd "$1"
else
  cmake --build "$root/build" -j "$(nproc)" --target heic2jpeg make_heic >/dev/null
  sample="$root/build/sample"
  mkdir -p "$sample"
  "$root/build/tests/make_heic" sample "$sample"
  cd "$sample"
fi
exec "$root/build/heic2jpeg"
