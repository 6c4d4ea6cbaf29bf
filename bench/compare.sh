#!/usr/bin/env bash
# The whole conversion: heic2jpeg against `heif-convert -q 75` (Debian's libheif-examples: the
# same libheif and libde265, with libjpeg-turbo), on the phone photos of tests/pictures/phones
# copied under lower-case names into a scratch folder. The two alternate, round by round, in one
# run. Prints for each the median time per file and the peak resident memory, and the ratios;
# heic2jpeg's time is a run's time less its closing pause of two seconds. Then heic2jpeg's peak
# over 100 files against its peak over one.
#   bench/compare.sh [PROGRAM]    PROGRAM defaults to build/heic2jpeg; ROUNDS=5 by default
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/deps.sh"
need_packages libheif-examples python3
program=$(realpath "${1:-$root/build/heic2jpeg}")
corpus="$root/tests/pictures/phones"
exec python3 - "$program" "$corpus" "${ROUNDS:-5}" <<'PY'
import os, shutil, statistics, subprocess, sys, tempfile, time

program, corpus, rounds = sys.argv[1], sys.argv[2], int(sys.argv[3])
pause = 2.0

def run(command, folder):
    """Wall time in seconds and peak resident memory in KiB of one process."""
    start = time.perf_counter()
    child = subprocess.Popen(command, cwd=folder, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
    _, status, usage = os.wait4(child.pid, 0)
    elapsed = time.perf_counter() - start
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"{command[0]} failed in {folder}")
    return elapsed, usage.ru_maxrss

def jpeg_size(path):
    """Width and height from the SOF0 segment of a file that heic2jpeg wrote."""
    data = open(path, "rb").read(160)
    return int.from_bytes(data[143:145], "big"), int.from_bytes(data[141:143], "big")

scratch = tempfile.mkdtemp(prefix="heic2jpeg-compare-")
try:
    names = []
    for name in sorted(os.listdir(corpus)):
        if name.lower().endswith(".heic"):
            shutil.copyfile(os.path.join(corpus, name), os.path.join(scratch, name.lower()))
            names.append(name.lower())
    ours, peer = [], []
    ours_peak = peer_peak = 0
    for _ in range(rounds):
        elapsed, peak = run([program], scratch)
        ours.append((elapsed - pause) / len(names))
        ours_peak = max(ours_peak, peak)
        total = 0.0
        for name in names:
            elapsed, peak = run(["heif-convert", "-q", "75", name, name[:-5] + ".peer.jpg"],
                                scratch)
            total += elapsed
            peer_peak = max(peer_peak, peak)
        peer.append(total / len(names))
    picture = max(4 * w * h for w, h in
                  (jpeg_size(os.path.join(scratch, n[:-5] + ".jpeg")) for n in names))
    ours_time, peer_time = statistics.median(ours), statistics.median(peer)
    print(f"{len(names)} phone photos, {rounds} rounds, medians")
    print(f"heic2jpeg:          {ours_time * 1000:7.1f} ms per file, peak {ours_peak / 1024:6.1f} MiB")
    print(f"heif-convert -q 75: {peer_time * 1000:7.1f} ms per file, peak {peer_peak / 1024:6.1f} MiB")
    print(f"time: heic2jpeg / heif-convert {ours_time / peer_time:.2f} (target 0.90 or less)")
    print(f"memory: heic2jpeg - heif-convert {(ours_peak - peer_peak) / 1024:+.1f} MiB, "
          f"one picture (4 x width x height) {picture / 1024 / 1024:.1f} MiB, "
          f"heic2jpeg / (heif-convert + picture) {ours_peak * 1024 / (peer_peak * 1024 + picture):.2f} "
          f"(target 1.00 or less)")

    # Memory against the number of files: 100 copies of the first photo against one.
    for name in os.listdir(scratch):
        os.remove(os.path.join(scratch, name))
    source = os.path.join(corpus, sorted(os.listdir(corpus))[0])
    shutil.copyfile(source, os.path.join(scratch, "one.heic"))
    _, one = run([program], scratch)
    for i in range(99):
        os.link(os.path.join(scratch, "one.heic"), os.path.join(scratch, f"copy{i:02}.heic"))
    _, hundred = run([program], scratch)
    print(f"growth: heic2jpeg peak over 100 files {hundred / 1024:.1f} MiB, over 1 file "
          f"{one / 1024:.1f} MiB, ratio {hundred / one:.3f} (target 1.05 or less)")
finally:
    shutil.rmtree(scratch)
PY
