"""Chunked upload and download of large files through the platform client, against the fake platform on
127.0.0.1, compared in the same run with a plain curl command line on the same file and peer; with the
peak memory of each process, for two file sizes (it should not grow with the size).

Build the timed program first, then run:
    cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMORA_BUILD_BENCH=ON \
        -DPython_EXECUTABLE="$PWD/.venv/bin/python"
    cmake --build build/bench --target platform_transfer_bench
    .venv/bin/python bench/bench_platform_transfers.py [--sizes-mib 256 1024] [--repeat 3]
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests"))
from platform_fixtures import start_fake_platform, stop_fake_platform  # noqa: E402

MiB = 1024 * 1024


def high_water_mib(pid):
    """The process's peak resident memory so far (VmHWM, which starts afresh at exec)."""
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1]) / 1024
    except OSError:
        pass
    return None


def run_measured(argv):
    """Runs a command that prints the seconds its transfer took (process start-up left out); returns
    (transfer seconds, peak resident memory in MiB, sampled every 10 ms)."""
    process = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    peak = 0.0
    while process.poll() is None:
        peak = max(peak, high_water_mib(process.pid) or 0.0)
        time.sleep(0.01)
    out, err = process.communicate()
    if process.returncode != 0:
        raise RuntimeError(f"{argv[0]} failed: {err.decode(errors='replace')}")
    return float(out.decode().split()[-1]), peak


def make_file(path, size):
    block = os.urandom(MiB)
    with open(path, "wb") as f:
        for _ in range(size // MiB):
            f.write(block)


def best_of_both(ours, theirs, repeat):
    """Runs the two commands in turn, `repeat` times each, so that a busy moment of the machine weighs on
    both alike; the best time and the highest peak of each."""
    runs = {"ours": [], "theirs": []}
    for _ in range(repeat):
        runs["ours"].append(ours())
        runs["theirs"].append(theirs())
    return [(min(r[0] for r in rs), max(r[1] for r in rs)) for rs in (runs["ours"], runs["theirs"])]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", default=os.path.join(ROOT, "build/bench/bench/platform/platform_transfer_bench"))
    parser.add_argument("--sizes-mib", type=int, nargs="+", default=[256, 1024])
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--work-dir", default="/dev/shm" if os.path.isdir("/dev/shm") else None,
                        help="where the files go (memory by default, so that the disk does not set the pace)")
    args = parser.parse_args()
    curl = shutil.which("curl")
    if not curl:
        sys.exit("curl is needed for the comparison")

    fake = start_fake_platform()
    fake.configure(hash_bodies=False)
    work = tempfile.mkdtemp(prefix="platform_bench_", dir=args.work_dir)
    try:
        print(f"{'transfer':<10} {'size':>9} {'client MB/s':>12} {'curl MB/s':>10} {'ratio':>6} "
              f"{'client peak':>12} {'curl peak':>10}")
        for size_mib in args.sizes_mib:
            size = size_mib * MiB
            source = os.path.join(work, f"source_{size_mib}")
            make_file(source, size)
            fake.script("GET /files/big", *[{"file": source}] * (2 * args.repeat))
            part_url = f"{fake.endpoint}/api/v1/upload/part?session_id=curl&part_number=1"
            rows = {
                "upload": (
                    lambda: run_measured([args.binary, "upload", fake.endpoint + "/api/", source]),
                    lambda: run_measured([curl, "-sS", "-o", "/dev/null", "-w", "%{time_total}", "-X", "POST",
                                          "-T", source,
                                          "-H", "Content-Type: application/octet-stream", part_url]),
                ),
                "download": (
                    lambda: run_measured([args.binary, "download", fake.endpoint + "/api/", "/files/big",
                                          os.path.join(work, "dest_client")]),
                    lambda: run_measured([curl, "-sS", "-f", "-w", "%{time_total}", "-o", os.path.join(work, "dest_curl"),
                                          fake.endpoint + "/files/big"]),
                ),
            }
            for name, (ours, theirs) in rows.items():
                (ours_s, ours_peak), (curl_s, curl_peak) = best_of_both(ours, theirs, args.repeat)
                print(f"{name:<10} {size_mib:>5} MiB {size / ours_s / 1e6:>12.0f} {size / curl_s / 1e6:>10.0f} "
                      f"{curl_s / ours_s:>6.2f} {ours_peak:>8.1f} MiB {curl_peak:>6.1f} MiB", flush=True)
            for leftover in ("dest_client", "dest_curl"):
                if os.path.exists(os.path.join(work, leftover)):
                    assert os.path.getsize(os.path.join(work, leftover)) == size
                    os.remove(os.path.join(work, leftover))
            os.remove(source)
        print("ratio: curl time / client time (above 1: the client is faster)")
    finally:
        stop_fake_platform(fake)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
