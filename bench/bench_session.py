"""Worker session throughput from asyncio: 1,000 coroutines on one event loop, each awaiting small
requests in a loop, against the minimal C++ peer (bench/session, built with -DVELMORA_BUILD_BENCH=ON).

    python bench/bench_session.py <build dir>/bench/session/session_bench_peer
"""

import asyncio
import json
import subprocess
import sys
import time

import velmora_client  # noqa: F401  (the test-only extension below builds on it)
import _velmora_testing as testing


async def throughput(address, coroutines, per_coroutine):
    session = await testing.open_worker_session(address, 1)

    async def loop():
        for _ in range(per_coroutine):
            await session.tokenize("hi")

    await asyncio.gather(*(loop() for _ in range(50)))  # warm-up
    started = time.perf_counter()
    await asyncio.gather(*(loop() for _ in range(coroutines)))
    elapsed = time.perf_counter() - started
    session.close()
    return coroutines * per_coroutine / elapsed


async def round_trip(address, n):
    session = await testing.open_worker_session(address, 1)
    for _ in range(1000):
        await session.tokenize("hi")
    started = time.perf_counter()
    for _ in range(n):
        await session.tokenize("hi")
    elapsed = time.perf_counter() - started
    session.close()
    return elapsed / n


def main():
    peer = subprocess.Popen([sys.argv[1]], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        port = json.loads(peer.stdout.readline())["port"]
        address = f"ws://127.0.0.1:{port}"
        rates = [asyncio.run(throughput(address, 1000, 100)) for _ in range(3)]
        rates.sort()
        print(f"throughput: {rates[1]:,.0f} requests/s with 1,000 coroutines on one event loop")
        rt = asyncio.run(round_trip(address, 20000))
        print(f"round trip awaited from asyncio: {rt * 1e6:.1f} us")
    finally:
        peer.stdin.close()
        peer.wait(10)


if __name__ == "__main__":
    main()
