"""Timings of the Python bridge: awaiting native coroutines, binding arguments and copying image patches.

Run with the test build installed (`bash scripts/build.sh`):
    .venv/bin/python bench/bench_bridge.py
"""

import asyncio
import threading
import time
import timeit

import _velmora_testing as t


async def trivial(value):
    return value


def per_call_ns(stmt, number, **globals_):
    best = min(timeit.repeat(stmt, number=number, repeat=5, globals=globals_))
    return best / number * 1e9


async def await_many(factory, count):
    start = time.perf_counter()
    for _ in range(count):
        await factory()
    return (time.perf_counter() - start) / count * 1e9


def python_future_from_thread(loop):
    future = loop.create_future()

    def complete():
        time.sleep(0.001)
        loop.call_soon_threadsafe(future.set_result, 1)

    threading.Thread(target=complete).start()
    return future


def main():
    n = 200_000
    native = asyncio.run(await_many(lambda: t.ready(1), n))
    python = asyncio.run(await_many(lambda: trivial(1), n))
    print(f"await, completes at once:   native {native:8.0f} ns   python coroutine {python:8.0f} ns   ratio {native / python:.2f}")
    native = asyncio.run(await_many(lambda: t.ready(None), n))
    python = asyncio.run(await_many(lambda: trivial(None), n))
    print(f"await, completes with None: native {native:8.0f} ns   python coroutine {python:8.0f} ns   ratio {native / python:.2f}")

    async def by_tasks(factory, count=20_000):
        start = time.perf_counter()
        await asyncio.gather(*(factory() for _ in range(count)))
        return (time.perf_counter() - start) / count * 1e9

    native = min(asyncio.run(by_tasks(lambda: t.ready(1))) for _ in range(5))
    python = min(asyncio.run(by_tasks(lambda: trivial(1))) for _ in range(5))
    print(f"gathered as tasks:          native {native:8.0f} ns   python coroutine {python:8.0f} ns   ratio {native / python:.2f}")

    async def threads(kind, count=300):
        loop = asyncio.get_running_loop()
        if kind == "native":
            return await await_many(lambda: t.later(1, 1), count)
        return await await_many(lambda: python_future_from_thread(loop), count)

    native = asyncio.run(threads("native"))
    python = asyncio.run(threads("python"))
    print(f"await, woken by a thread:   native {native / 1000:8.1f} us   python future    {python / 1000:8.1f} us   ratio {native / python:.2f}  (both include a 1 ms sleep)")

    def py_bind(text, count, ratio=None, flag=False, tokens=None, pairs=None, headers=None, byte=0, small=0):
        return (text, count, ratio, flag, tokens)

    native = per_call_ns("bind(text='a', count=1, ratio=0.5, flag=True, small=3)", n, bind=t.bind)
    python = per_call_ns("bind(text='a', count=1, ratio=0.5, flag=True, small=3)", n, bind=py_bind)
    print(f"bind five keyword arguments: native {native:8.0f} ns   python function  {python:8.0f} ns   ratio {native / python:.2f}")

    # Image patches of `train_tangents` are copied when the method is called (the coroutine is closed
    # unawaited: nothing is sent); the peer is one copy of the same bytes.
    model = t.spawned_model(t.model_builder("org/m"), "tm", training=True)
    patch = bytes(range(256)) * (4 * 4096)  # 4 MiB
    as_list = list(patch[: len(patch) // 16])  # 256 KiB as Python ints

    def tangents(p):
        model.train_tangents([], [(1, p)], [], []).close()

    native = per_call_ns("tangents(patch)", 20, tangents=tangents, patch=patch)
    copy = per_call_ns("bytearray(patch)", 20, patch=patch)
    print(f"train_tangents, 4 MiB bytes patch: {native / 1e6:8.2f} ms   one copy of it {copy / 1e6:8.2f} ms   ratio {native / copy:.1f}")
    listed = per_call_ns("tangents(patch)", 20, tangents=tangents, patch=as_list)
    print(f"train_tangents, 256 KiB patch as a list of ints: {listed / 1e6:8.2f} ms")


if __name__ == "__main__":
    main()
