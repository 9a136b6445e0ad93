"""Model method round trips awaited from asyncio against the benchmark peer, each compared with a raw
Boost.Beast client sending the very same request bytes and reading the same replies. The peer is
bench/session's (built with -DVELMORA_BUILD_BENCH=ON):

    python bench/bench_models.py <build dir>/bench/session/session_bench_peer

`generate` is one request (a chat request, answered with a short generation); `logprobs` is two in
turn (the thread's serialisation, then a forward pass over its tokens).
"""

import asyncio
import json
import statistics
import subprocess
import sys
import time

import velmora_client as vc
import _velmora_testing as t

CHAT, SERIALIZE, FORWARD = "16.0.6", "16.0.4", "0"
TOKENS = 64


def result(response):
    return t.response_hex(json.dumps({"Ok": response}))


def replies():
    generation = {
        "fragments": [{"Text": "The answer is 42."}], "raw_completion": "The answer is 42.", "finish_reason": "stop",
        "usage": {"completion_tokens": 6, "prompt_tokens": 24, "usage_id": None}, "uuid": None,
        "timings": {"kv_cache_allocated": None, "ttft_from_creation": {"secs": 0, "nanos": 1000}, "tbt": None,
                    "ttft_from_cache_allocation": None, "spec_dec_acceptance_rate": None},
    }
    serialized = {
        "tokens": list(range(TOKENS)), "weights": [0.0] * 40 + [1.0] * (TOKENS - 40), "image_patches": [],
        "fragment_ranges": [[{"start": 0, "end": 40}], [{"start": 40, "end": TOKENS}]],
    }
    return {
        "5": [result({"Result": "Ok"})],
        "16.0.9": [result({"ModelInfoResponse": {"scalar_head": False}})],
        "13": [result({"Result": "Ok"})],
        CHAT: [result({"CreateResponse": generation})],
        SERIALIZE: [result({"SerializedThread": serialized})],
        FORWARD: [result({"FloatArray": [-0.5] * (TOKENS - 1)})],
    }


def conversation(turns):
    """A system turn and `turns` alternating user and assistant turns."""
    pairs = [("user", "What is six times seven? " * 4) if i % 2 == 0 else ("assistant", "42. " * 10)
             for i in range(turns)]
    return vc.StringThread([("system", "You answer briefly."), *pairs])


async def per_call(call, n):
    for _ in range(min(n, 500)):  # warm-up
        await call()
    started = time.perf_counter()
    for _ in range(n):
        await call()
    return (time.perf_counter() - started) / n


def main():
    args = [f"{key}={','.join(hexes)}" for key, hexes in replies().items()]
    peer = subprocess.Popen([sys.argv[1], *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

    def ask(command):
        peer.stdin.write(command + "\n")
        peer.stdin.flush()
        return json.loads(peer.stdout.readline())

    try:
        port = json.loads(peer.stdout.readline())["port"]

        async def session():
            client = await vc.get_client(f"ws://127.0.0.1:{port}", 1)
            model = await (await client.model("org/m").spawn_inference_with_progress("m")).get()
            return client, model

        client, model = asyncio.run(session())
        short, long = conversation(1), conversation(999)
        rows = [
            ("generate, 2-turn thread", lambda: model.generate(short), [CHAT], 20000),
            ("generate, 1,000-turn thread", lambda: model.generate(long), [CHAT], 2000),
            ("logprobs, 2-turn thread", lambda: model.logprobs(short), [SERIALIZE, FORWARD], 20000),
        ]
        for name, call, keys, n in rows:
            ours, raw = [], []
            for _ in range(5):
                ours.append(asyncio.run(per_call(call, n)) * 1e9)
                raw.append(ask(f"raw {n} {' '.join(keys)}")["ns"])
            a, b = statistics.median(ours), statistics.median(raw)
            print(f"{name}: {a / 1000:.1f} us, raw Beast client {b / 1000:.1f} us "
                  f"({len(keys)} round trip{'s' if len(keys) > 1 else ''}), ratio {a / b:.2f}x")
        del model
        client.close()
    finally:
        peer.stdin.close()
        peer.wait(10)


if __name__ == "__main__":
    main()
