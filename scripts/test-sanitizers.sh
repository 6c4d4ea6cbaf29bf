#!/usr/bin/env bash
# Builds heic2jpeg and every test with AddressSanitizer (LeakSanitizer included) and
# UndefinedBehaviorSanitizer, and runs the whole suite under them, the end-to-end tests running
# the sanitized program; exits non-zero on any failed test or any sanitizer report.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/deps.sh"
need_packages "${BUILD_PACKAGES[@]}" libgtest-dev libgmock-dev libjpeg62-turbo-dev util-linux

build="$root/build-asan"
jobs=$(nproc)
sanitize="-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"
# With the sanitizers gcc warns of maybe-uninitialized values inside libstdc++'s own headers
# (std::regex); the plain build keeps that warning.
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHEIC2JPEG_TESTS=ON \
  -DHEIC2JPEG_BENCH=OFF -DHEIC2JPEG_WERROR=ON \
  -DCMAKE_CXX_FLAGS="$sanitize -Wno-maybe-uninitialized" -DCMAKE_EXE_LINKER_FLAGS="$sanitize"
cmake --build "$build" -j "$jobs"

# Every report goes to a file of its own as well as failing its process: the end-to-end tests
# throw the program's standard error away, and a report from a process whose status no test
# reads must fail the run all the same. Anyone may write there: some runs are as nobody.
reports="$build/sanitizer-reports"
rm -rf "$reports"
mkdir -p "$reports"
chmod 1777 "$reports"
asan="halt_on_error=1:abort_on_error=1:detect_leaks=1:strict_string_checks=1"
asan+=":detect_stack_use_after_return=1:check_initialization_order=1"
ubsan="halt_on_error=1:abort_on_error=1:print_stacktrace=1"
export LSAN_OPTIONS="suppressions=$root/tests/robustness/lsan.supp:print_suppressions=0"

status=0
# Death tests (gtest's *DeathTest suites) die on purpose, some by a bad read that ASan reports:
# their reports go to their own standard error, where the test looks for the death.
ASAN_OPTIONS=$asan UBSAN_OPTIONS=$ubsan \
  ctest --test-dir "$build" -j "$jobs" --output-on-failure -R 'DeathTest\.' || status=1
# Each run of the program ends with a two-second pause: the end-to-end tests run side by side.
ASAN_OPTIONS="$asan:log_path=$reports/asan" UBSAN_OPTIONS="$ubsan:log_path=$reports/ubsan" \
  ctest --test-dir "$build" -j "$((jobs * 2))" --output-on-failure -E 'DeathTest\.' || status=1

if compgen -G "$reports/*" >/dev/null; then
  for report in "$reports"/*; do
    echo "---- $report"
    head -c 20000 "$report"
  done
  echo "sanitizer reports above" >&2
  status=1
fi
exit "$status"
