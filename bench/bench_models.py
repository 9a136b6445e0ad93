"""Model methods that chain requests, awaited from asyncio against the benchmark peer, beside the raw
Boost.Beast client process sending the very same request bytes in turn and acknowledging every data
message, in the same run, rounds interleaved. `logprobs` is two requests in turn (the thread's
serialisation, then a forward pass over its tokens). A single `generate` is bench_session.py's. The peer
is bench/session's, built as bench_session.py says; from the checkout's root:

    .venv/bin/python bench/bench_models.py build/bench/bench/session/session_bench_peer [ROUNDS]
"""

import asyncio
import sys

import velmora_client as vc
from session_peers import FORWARD, SERIALIZE, Peer, RawClient, compared_round_trips, conversation, load, model_replies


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
        short = conversation(1)
        loop.run_until_complete(model.logprobs(short))
        bodies = peer.bodies()
        for key in (SERIALIZE, FORWARD):
            raw.keep(key, bodies[key])
        rows = [("logprobs, 2-turn thread", lambda: model.logprobs(short), [SERIALIZE, FORWARD], 20000)]
        for name, call, keys, n in rows:
            a, c, b, d = compared_round_trips(loop, call, raw, n, rounds, *keys)
            print(f"{name}: {a / 1000:.1f} us (p99 {c / 1000:.1f}), raw Beast client {b / 1000:.1f} us "
                  f"(p99 {d / 1000:.1f}) for its {len(keys)} round trips; ratio {a / b:.2f}x (p99 {c / d:.2f}x); "
                  f"load {load():.1f}", flush=True)
        del model
        client.close()
    finally:
        loop.close()
        raw.close()
        peer.close()


if __name__ == "__main__":
    main()
