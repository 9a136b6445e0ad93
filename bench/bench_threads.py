"""Timings and memory of thread building: a 100-turn StringThread built from Python, copied and
written as JSON; one turn appended at several lengths against appending a tuple to a Python list;
the peak memory of 10,000 threads of 10 turns against the same texts as lists of tuples.

Run with the package installed (`bash scripts/build.sh`):
    .venv/bin/python bench/bench_threads.py
"""

import subprocess
import sys
import timeit

import velmora_client as vc

TEXT = "The quick brown fox jumps over the lazy dog. " * 4


def build():
    pairs = [("user" if i % 2 == 0 else "assistant", TEXT) for i in range(100)]
    return vc.StringThread(pairs, metadata={"source": "bench"})


def per_call_us(fn, number=None):
    """Best of five runs; without a count, as many calls as take 0.2 s (a slow build stays bounded)."""
    timer = timeit.Timer(fn)
    if number is None:
        number, _ = timer.autorange()
    return min(timer.repeat(number=number, repeat=5)) / number * 1e6


def appends():
    print("append one turn (a new thread each time) against list.append of a tuple")
    for length in (10, 1_000, 100_000):
        thread = vc.StringThread([("user", TEXT)] * length)
        items = [("user", TEXT)] * length
        ours = per_call_us(lambda: thread.user("x"))
        peer = per_call_us(lambda: items.append(("user", "x")), 200_000)
        print(f"  {length:7d} turns  StringThread.user {ours:6.3f} us  list.append {peer:6.3f} us  ratio {ours / peer:5.1f}")


def peak_rss_kb():
    # The peak of this process's own memory map: getrusage's maximum would carry the parent's over exec.
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) for line in status if line.startswith("VmHWM:"))


def memory_child(kind, threads=10_000, turns=10):
    """Peak RSS growth (kB) while `threads` conversations of distinct texts are held."""
    before = peak_rss_kb()
    held = []
    for i in range(threads):
        pairs = [("user" if k % 2 == 0 else "assistant", f"{i}.{k} {TEXT}") for k in range(turns)]
        held.append(vc.StringThread(pairs) if kind == "threads" else pairs)
    print(peak_rss_kb() - before)


def memory():
    # Each side in a fresh process, so that neither inherits the other's freed memory.
    def peak(kind):
        run = subprocess.run([sys.executable, __file__, "--memory", kind], capture_output=True, text=True, check=True)
        return int(run.stdout)

    ours, peer = peak("threads"), peak("lists")
    print(
        f"10,000 threads x 10 turns ({len(TEXT) + 6}-byte texts), peak RSS growth: StringThread {ours / 1024:.1f} MiB"
        f"  lists of tuples {peer / 1024:.1f} MiB  ratio {ours / peer:.3f}"
    )


def main():
    thread = build()
    print(f"build 100 turns from Python:  {per_call_us(build, 2000):8.1f} us")
    print(f"copy (one appended turn):     {per_call_us(lambda: thread.user('x'), 2000):8.1f} us")
    print(f"to_json:                      {per_call_us(thread.to_json, 2000):8.1f} us")
    text = thread.to_json()
    print(f"from_json:                    {per_call_us(lambda: vc.StringThread.from_json(text), 2000):8.1f} us")
    print(f"JSON text size:               {len(text):8d} bytes")
    appends()
    memory()


if __name__ == "__main__":
    if sys.argv[1:2] == ["--memory"]:
        memory_child(sys.argv[2])
    else:
        main()
