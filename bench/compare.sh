#!/usr/bin/env bash
# The whole conversion: heic2jpeg against `heif-convert -q 75` (Debian's libheif-examples: the
# same libheif and libde265, with libjpeg-turbo), on the phone photos of tests/pictures/phones
# copied under lower-case names into scratch folders, heif-convert called once per file. The
# programs alternate, round by round, in one run. Prints the median time per file and the peak
# resident memory of each, and the ratios, first for a folder of the three photos, then for a
# batch of twelve (four copies of each); heic2jpeg's time is a run's time less its closing pause
# of two seconds. Then heic2jpeg's peak over 100 files against its peak over one.
#   bench/compare.sh [PROGRAM...]    PROGRAM defaults to build/heic2jpeg; ROUNDS=5 by default
# Several programs (builds of heic2jpeg) are measured in the same rounds, each against the same
# heif-convert runs; the growth is measured for the first.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/deps.sh"
need_packages libheif-examples python3
programs=()
for program in "${@:-$root/build/heic2jpeg}"; do programs+=("$(realpath "$program")"); done
corpus="$root/tests/pictures/phones"
exec python3 - "$corpus" "${ROUNDS:-5}" "${programs[@]}" <<'PY'
import os, shutil, statistics, subprocess, sys, tempfile, time

corpus, rounds, programs = sys.argv[1], int(sys.argv[2]), sys.argv[3:]
pause = 2.0
copies = 4

def run(command, folder):
    """Wall time and CPU time in seconds and peak resident memory in KiB of one process."""
    start = time.perf_counter()
    child = subprocess.Popen(command, cwd=folder, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
    _, status, usage = os.wait4(child.pid, 0)
    elapsed = time.perf_counter() - start
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"{command[0]} failed in {folder}")
    return elapsed, usage.ru_utime + usage.ru_stime, usage.ru_maxrss

def jpeg_size(path):
    """Width and height from the SOF0 segment of a file that heic2jpeg wrote."""
    data = open(path, "rb").read(160)
    return int.from_bytes(data[143:145], "big"), int.from_bytes(data[141:143], "big")

def label(program):
    return "heic2jpeg" if len(programs) == 1 else program

scratch = tempfile.mkdtemp(prefix="heic2jpeg-compare-")
try:
    photos, batch = os.path.join(scratch, "photos"), os.path.join(scratch, "batch")
    os.mkdir(photos)
    os.mkdir(batch)
    names, batch_names = [], []
    for name in sorted(os.listdir(corpus)):
        if name.lower().endswith(".heic"):
            shutil.copyfile(os.path.join(corpus, name), os.path.join(photos, name.lower()))
            names.append(name.lower())
            for i in range(1, copies + 1):
                copy = f"{name.lower()[:-5]}-{i}.heic"
                shutil.copyfile(os.path.join(corpus, name), os.path.join(batch, copy))
                batch_names.append(copy)

    ours = {p: {"photos": [], "batch": [], "cpu": [], "peak": 0, "batch_peak": 0} for p in programs}
    peer, peer_peak = [], 0
    for _ in range(rounds):
        for p in programs:
            elapsed, _, peak = run([p], photos)
            ours[p]["photos"].append((elapsed - pause) / len(names))
            ours[p]["peak"] = max(ours[p]["peak"], peak)
            elapsed, cpu, peak = run([p], batch)
            ours[p]["batch"].append((elapsed - pause) / len(batch_names))
            ours[p]["cpu"].append(cpu / len(batch_names))
            ours[p]["batch_peak"] = max(ours[p]["batch_peak"], peak)
        total = 0.0
        for name in batch_names:
            elapsed, _, peak = run(["heif-convert", "-q", "75", name, name[:-5] + ".peer.jpg"],
                                   batch)
            total += elapsed
            peer_peak = max(peer_peak, peak)
        peer.append(total / len(batch_names))
    picture = max(4 * w * h for w, h in
                  (jpeg_size(os.path.join(photos, n[:-5] + ".jpeg")) for n in names))
    peer_time = statistics.median(peer)

    print(f"{len(names)} phone photos, {rounds} rounds, medians")
    for p in programs:
        t = statistics.median(ours[p]["photos"])
        print(f"{label(p)}: {t * 1000:7.1f} ms per file, peak {ours[p]['peak'] / 1024:6.1f} MiB")
    print(f"heif-convert -q 75: {peer_time * 1000:7.1f} ms per file, peak {peer_peak / 1024:6.1f} MiB")
    for p in programs:
        t, peak = statistics.median(ours[p]["photos"]), ours[p]["peak"]
        print(f"time: {label(p)} / heif-convert {t / peer_time:.2f} (target 0.90 or less)")
        print(f"memory: {label(p)} - heif-convert {(peak - peer_peak) / 1024:+.1f} MiB, "
              f"one picture (4 x width x height) {picture / 1024 / 1024:.1f} MiB, "
              f"{label(p)} / (heif-convert + picture) {peak * 1024 / (peer_peak * 1024 + picture):.2f} "
              f"(target 1.00 or less)")
    print(f"batch of {len(batch_names)} files ({copies} copies of each photo), one run of heic2jpeg "
          f"against one heif-convert per file:")
    for p in programs:
        t, cpu = statistics.median(ours[p]["batch"]), statistics.median(ours[p]["cpu"])
        print(f"batch: {label(p)} {t * 1000:7.1f} ms per file (CPU {cpu * 1000:.0f} ms), "
              f"peak {ours[p]['batch_peak'] / 1024:6.1f} MiB (target 150 or less), "
              f"{label(p)} / heif-convert {t / peer_time:.2f} (target 0.30 or less)")

    # Memory against the number of files: 100 copies of the first photo against one.
    growth = os.path.join(scratch, "growth")
    os.mkdir(growth)
    shutil.copyfile(os.path.join(photos, names[0]), os.path.join(growth, "one.heic"))
    _, _, one = run([programs[0]], growth)
    for i in range(99):
        os.link(os.path.join(growth, "one.heic"), os.path.join(growth, f"copy{i:02}.heic"))
    _, _, hundred = run([programs[0]], growth)
    print(f"growth: {label(programs[0])} peak over 100 files {hundred / 1024:.1f} MiB, over 1 file "
          f"{one / 1024:.1f} MiB, ratio {hundred / one:.3f} (target 1.05 or less)")
finally:
    shutil.rmtree(scratch)
PY
