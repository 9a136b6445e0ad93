"""A model call at the speed of the wire: `generate` awaited from asyncio against the benchmark peer, beside
the raw Boost.Beast client process (bench/session/raw_client_main.cpp) sending the very same request
bytes on its own session and acknowledging every data message, in the same run, rounds interleaved:

- round trips of a 2-turn and of a 1,000-turn thread, one call at a time: median and 99th percentile of
  a call, and their ratios to the raw client's;
- throughput with 1, 100 and 1,000 coroutines on one event loop, each awaiting calls in a loop, against
  the raw client keeping as many requests outstanding.

Each figure is printed with the machine's load (the benchmark itself keeps about two processors busy).
It measures the package installed in .venv (scripts/setup.sh, then scripts/build.sh). The peer and the raw
client are bench/session's, built apart with the benchmarks on; from the checkout's root:

    cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMORA_BUILD_BENCH=ON \
        -DPython_EXECUTABLE="$PWD/.venv/bin/python"
    cmake --build build/bench --target session_bench_peer
    .venv/bin/python bench/bench_session.py build/bench/bench/session/session_bench_peer [ROUNDS]
"""

import asyncio
import statistics
import sys

import velmora_client as vc
from session_peers import CHAT, Peer, RawClient, compared_round_trips, conversation, load, model_replies


async def throughput(call, coroutines, total):
    per_coroutine = total // coroutines

    async def loop():
        for _ in range(per_coroutine):
            await call()

    started = asyncio.get_running_loop().time()
    await asyncio.gather(*(loop() for _ in range(coroutines)))
    return per_coroutine * coroutines / (asyncio.get_running_loop().time() - started)


def main():
    peer_path = sys.argv[1]
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    peer = Peer(peer_path, model_replies())
    raw = RawClient(peer_path, peer)
    loop = asyncio.new_event_loop()
    try:
        async def session():
            client = await vc.get_client(peer.address, 1)
            model = await (await client.model("org/m").spawn_inference_with_progress("m")).get()
            return client, model

        client, model = loop.run_until_complete(session())
        short, long = conversation(1), conversation(999)
        # The raw client sends the bodies the package sent.
        for key, thread in (("short", short), ("long", long)):
            loop.run_until_complete(model.generate(thread))
            raw.keep(key, peer.bodies()[CHAT])

        for name, thread, key, n in (("2-turn", short, "short", 20000), ("1,000-turn", long, "long", 2000)):
            call = lambda: model.generate(thread)  # noqa: E731
            a, c, b, d = compared_round_trips(loop, call, raw, n, rounds, key)
            print(f"generate, {name} thread: {a / 1000:.1f} us (p99 {c / 1000:.1f}), raw Beast client "
                  f"{b / 1000:.1f} us (p99 {d / 1000:.1f}); ratio {a / b:.2f}x (p99 {c / d:.2f}x); "
                  f"load {load():.1f}", flush=True)

        call = lambda: model.generate(short)  # noqa: E731
        for coroutines, total in ((1, 20000), (100, 100000), (1000, 100000)):
            ours, theirs = [], []
            for _ in range(max(3, rounds // 2 + 1)):
                ours.append(loop.run_until_complete(throughput(call, coroutines, total)))
                theirs.append(raw.throughput(total, coroutines, "short"))
            a, b = statistics.median(ours), statistics.median(theirs)
            print(f"throughput, {coroutines:,} coroutine{'s' if coroutines > 1 else ''} on one event loop: "
                  f"{a:,.0f} requests/s, raw Beast client with as many in flight {b:,.0f}; ratio {a / b:.2f}x; "
                  f"load {load():.1f}", flush=True)
        del model
        client.close()
    finally:
        loop.close()
        raw.close()
        peer.close()


if __name__ == "__main__":
    main()
