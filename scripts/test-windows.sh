#!/usr/bin/env bash
# Builds heic2jpeg.exe and its unit tests for Windows and runs them under Wine, headless: the
# unit tests, the end-to-end tests against the .exe, the regression files of its libheif, the
# console path on a terminal, and the .exe's pictures of the corpus against the Linux program's. Needs the Linux build in build/
# (scripts/test.sh makes it first); exits non-zero on any failure.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/deps.sh"
need_packages "${BUILD_PACKAGES[@]}" wine wine64 util-linux

out="$root/build-windows"
exe="$out/heic2jpeg.exe"
linux="$root/build"
jobs=$(nproc)
if [ ! -f "$linux/CMakeCache.txt" ]; then
  echo "no Linux build in $linux: run scripts/test.sh, which runs this script at its end" >&2
  exit 1
fi
HEIC2JPEG_TESTS=ON "$root/scripts/build-windows.sh" >/dev/null

# Nothing but the system's own DLLs.
dlls=$(x86_64-w64-mingw32-objdump -p "$exe" | sed -n 's/^\s*DLL Name: //p' | tr 'A-Z' 'a-z' | sort)
for dll in $dlls; do
  case "$dll" in
    kernel32.dll | msvcrt.dll | user32.dll | advapi32.dll | ws2_32.dll | shell32.dll | ole32.dll) ;;
    *) echo "heic2jpeg.exe needs $dll" >&2; exit 1 ;;
  esac
done

export WINEDEBUG=-all
# With the debugger on, a crashing program can exit with status 0.
export WINEDLLOVERRIDES=winedbg.exe=d
export WINEPREFIX="$out/wine"
new_prefix() {  # PREFIX [COMMAND PREFIX...]: a prefix made ready, once
  local prefix=$1
  shift
  [ -f "$prefix/system.reg" ] && return 0
  "$@" env WINEPREFIX="$prefix" wineboot --init >/dev/null 2>&1
  "$@" env WINEPREFIX="$prefix" wineserver -w
}
new_prefix "$WINEPREFIX"

# The unit tests, then the console case again on a terminal, where Wine gives the process a
# console; `script` makes one and passes the exit status on.
ctest --test-dir "$out" --output-on-failure
if ! script -qec "env HEIC2JPEG_NEED_CONSOLE=1 wine '$out/tests/windows/platform_win32_test.exe' \
       --gtest_filter='Win32Console.*'" /dev/null </dev/null >"$out/console-test.log" 2>&1; then
  sed 's/\x1b\[[0-9;?]*[A-Za-z]//g' "$out/console-test.log" >&2
  echo "the console tests failed on a terminal" >&2
  exit 1
fi

# A read-only output needs a user other than root, with a prefix of its own; the launcher
# picks the prefix by user, and both live where that user can reach them.
other="${HEIC2JPEG_DEPS_CACHE:-/var/cache/heic2jpeg}/wine-nobody"
if [ "$(id -u)" -eq 0 ]; then
  mkdir -p "$other"
  install -m 755 "$root/tests/windows/wine-launch.sh" "$other/wine-launch.sh"
  install -d -o nobody -g nogroup "$other/prefix"
  new_prefix "$other/prefix" runuser -u nobody -- env HOME="$other/prefix"
  launcher="$other/wine-launch.sh"
  export HEIC2JPEG_WINEPREFIX_OTHER="$other/prefix"
else
  launcher="$root/tests/windows/wine-launch.sh"
fi

# The end-to-end tests against the .exe, in shards side by side: each run pauses two seconds.
cmake --build "$linux" -j "$jobs" --target batch_e2e_test bundled_libheif_test heic2jpeg >/dev/null
shards=$((jobs < 4 ? 4 : jobs))
logs="$out/e2e"
rm -rf "$logs"
mkdir -p "$logs"
pids=()
for ((i = 0; i < shards; i++)); do
  HEIC2JPEG_PROGRAM="$exe" HEIC2JPEG_LAUNCHER="$launcher" HEIC2JPEG_TARGET=windows \
    GTEST_TOTAL_SHARDS=$shards GTEST_SHARD_INDEX=$i \
    "$linux/tests/batch_e2e_test" >"$logs/$i.log" 2>&1 &
  pids+=($!)
done
failed=0
for ((i = 0; i < shards; i++)); do
  if ! wait "${pids[$i]}"; then
    cat "$logs/$i.log" >&2
    failed=1
  fi
done
[ "$failed" -eq 0 ] || { echo "end-to-end tests of heic2jpeg.exe failed" >&2; exit 1; }
echo "end-to-end tests of heic2jpeg.exe passed ($shards shards)"

# The files that broke the libheif the .exe carries, before our patches.
if ! HEIC2JPEG_PROGRAM="$exe" HEIC2JPEG_LAUNCHER="$launcher" HEIC2JPEG_TARGET=windows \
       "$linux/tests/bundled_libheif_test" >"$logs/bundled.log" 2>&1; then
  cat "$logs/bundled.log" >&2
  echo "heic2jpeg.exe failed on the regression files of its libheif" >&2
  exit 1
fi
echo "regression files of the bundled libheif: heic2jpeg.exe converts or refuses each"

# Real pictures: the .exe writes the Linux program's bytes, and prints the same report.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for side in linux windows; do
  mkdir "$work/$side"
  cp "$root/tests/pictures/phones/"*.heic "$work/$side/"
  cp "$root/tests/pictures/phones/IMG_1034.heic" "$work/$side/日本.heic"
done
(cd "$work/linux" && "$linux/heic2jpeg" | sed '2d' >"$work/linux.txt")
(cd "$work/windows" && wine "$exe" | sed '2d' >"$work/windows.txt")
diff "$work/linux.txt" "$work/windows.txt"
for jpeg in "$work"/linux/*.jpeg; do
  cmp "$jpeg" "$work/windows/$(basename "$jpeg")"
done
echo "corpus pictures: heic2jpeg.exe writes the same bytes as the Linux program"

# The console path of the program itself: a name beyond Latin-1 on a terminal. Wine draws the
# screen with escape sequences and cursor moves, so only the visible characters are compared.
(cd "$work/windows" && rm -f ./*.jpeg ./Issue_487.heic ./IMG_1034.heic &&
  script -qec "wine '$exe'" /dev/null </dev/null >"$work/console.txt" 2>&1)
visible=$(sed 's/\x1b\[[0-9;?]*[A-Za-z]//g' "$work/console.txt" | tr -d ' \t\r\n')
case "$visible" in
  *"1日本.heic->日本.jpegDone"*) echo "console: 日本.heic shown as it is" ;;
  *) echo "console output lost the name: $visible" >&2; exit 1 ;;
esac
