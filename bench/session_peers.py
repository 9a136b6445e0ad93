"""What the session benchmarks share: the benchmark peer (bench/session's `session_bench_peer`), the raw
Boost.Beast client process they compare with (`session_raw_client`, built beside the peer), the replies
the peer gives model requests, and the figures' statistics and machine load."""

import json
import os
import statistics
import subprocess
import time

import velmora_client as vc
import _velmora_testing as t

CHAT, SERIALIZE, FORWARD = "16.0.6", "16.0.4", "0"
TOKENS = 64


def result(response):
    return t.response_hex(json.dumps({"Ok": response}))


def model_replies():
    """What the peer answers to spawning a model and to the model requests the benchmarks send."""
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


class _Process:
    """A process answering one JSON line per command line."""

    def __init__(self, args):
        self.process = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.first = json.loads(self.process.stdout.readline())

    @property
    def pid(self):
        return self.process.pid

    def ask(self, command):
        self.process.stdin.write(command + "\n")
        self.process.stdin.flush()
        return json.loads(self.process.stdout.readline())

    def close(self):
        self.process.stdin.close()
        self.process.wait(10)


class Peer(_Process):
    def __init__(self, path, replies=None):
        args = [f"{key}={','.join(hexes)}" for key, hexes in (replies or {}).items()]
        super().__init__([path, *args])
        self.port = self.first["port"]
        self.address = f"ws://127.0.0.1:{self.port}"

    def bodies(self):
        """The last body received of each kind, as hex."""
        return self.ask("bodies")


class RawClient(_Process):
    """The raw Beast client, its session open on `peer`."""

    def __init__(self, peer_path, peer):
        super().__init__([os.path.join(os.path.dirname(peer_path), "session_raw_client"), str(peer.port)])

    def keep(self, key, hex_body):
        self.ask(f"body {key} {hex_body}")

    def round_trips(self, rounds, *keys):
        """Nanoseconds per round, each sending the bodies of `keys` in turn: median, p99, mean."""
        return self.ask(f"rt {rounds} {' '.join(keys)}")

    def throughput(self, total, in_flight, key):
        return self.ask(f"tp {total} {in_flight} {key}")["per_s"]


def percentile(sorted_values, q):
    return sorted_values[min(len(sorted_values) - 1, int(q * len(sorted_values)))]


async def timed_calls(call, n, warm_up=500):
    """Nanoseconds of each of `n` awaited calls (after a warm-up), sorted."""
    for _ in range(min(n, warm_up)):
        await call()
    clock = time.perf_counter_ns
    out = []
    for _ in range(n):
        started = clock()
        await call()
        out.append(clock() - started)
    out.sort()
    return out


def compared_round_trips(loop, call, raw, n, rounds, *keys):
    """`call` awaited `n` times on `loop`, then the raw client sending the bodies of `keys` `n` times, for
    `rounds` interleaved rounds after a warm-up of each: the medians over the rounds of a call's median and
    99th percentile, ours then the raw client's, in nanoseconds."""
    loop.run_until_complete(timed_calls(call, 500))
    raw.round_trips(500, *keys)
    ours_median, ours_p99, raw_median, raw_p99 = [], [], [], []
    for _ in range(rounds):
        ours = loop.run_until_complete(timed_calls(call, n, warm_up=0))
        ours_median.append(percentile(ours, 0.5))
        ours_p99.append(percentile(ours, 0.99))
        theirs = raw.round_trips(n, *keys)
        raw_median.append(theirs["median"])
        raw_p99.append(theirs["p99"])
    return tuple(statistics.median(v) for v in (ours_median, ours_p99, raw_median, raw_p99))


def load():
    """The machine's load average over the last minute."""
    return os.getloadavg()[0]
