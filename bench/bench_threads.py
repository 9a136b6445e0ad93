"""Timings of thread building: a 100-turn StringThread built from Python, copied and
written as JSON.

Run with the package installed (`bash scripts/build.sh`):
    .venv/bin/python bench/bench_threads.py
"""

import timeit

import velmora_client as vc

TEXT = "The quick brown fox jumps over the lazy dog. " * 4


def build():
    pairs = [("user" if i % 2 == 0 else "assistant", TEXT) for i in range(100)]
    return vc.StringThread(pairs, metadata={"source": "bench"})


def per_call_us(fn, number):
    return min(timeit.repeat(fn, number=number, repeat=5)) / number * 1e6


def main():
    thread = build()
    print(f"build 100 turns from Python:  {per_call_us(build, 2000):8.1f} us")
    print(f"copy (one appended turn):     {per_call_us(lambda: thread.user('x'), 2000):8.1f} us")
    print(f"to_json:                      {per_call_us(thread.to_json, 2000):8.1f} us")
    text = thread.to_json()
    print(f"from_json:                    {per_call_us(lambda: vc.StringThread.from_json(text), 2000):8.1f} us")
    print(f"JSON text size:               {len(text):8d} bytes")


if __name__ == "__main__":
    main()
