"""Job progress events per second through `ControlPlaneClient.update_job_progress`, against the fake
platform on 127.0.0.1, compared in the same run with a plain keep-alive HTTP client of Python's standard
library posting the very same request body to the same peer (the fake's own speed bounds both).

One calling thread, then several threads at once (the client's calls give up the interpreter lock, so
they overlap; the peer gets one connection per thread).

    .venv/bin/python bench/bench_progress_events.py [--events 2000] [--threads 4] [--repeat 3]
"""
import argparse
import http.client
import os
import sys
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests"))
from platform_fixtures import start_fake_platform, stop_fake_platform  # noqa: E402

import velmora_client as vc  # noqa: E402

JOB = "0f8fad5b-d9cb-469f-a165-70867728950e"
TOKEN = "bench-token"


def ours(client, events, threads):
    def send(count):
        for i in range(count):
            client.update_job_progress(JOB, "train", 100000, i, "http://monitor", None)

    return timed(send, events, threads)


def peer(port, body, headers, events, threads):
    def send(count):
        connection = http.client.HTTPConnection("127.0.0.1", port)
        for _ in range(count):
            connection.request("POST", "/api/graphql", body=body, headers=headers)
            reply = connection.getresponse()
            reply.read()
            assert reply.status == 200
        connection.close()

    return timed(send, events, threads)


def timed(send, events, threads):
    """Events per second of `threads` threads sending `events` in all."""
    workers = [threading.Thread(target=send, args=(events // threads,)) for _ in range(threads)]
    start = time.perf_counter()
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    return (events // threads) * threads / (time.perf_counter() - start)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--events", type=int, default=2000)
    parser.add_argument("--threads", type=int, default=4)
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    os.environ.setdefault("TESSARIN_LOGGING_LEVEL", "warn")

    fake = start_fake_platform()
    try:
        fake.configure(hash_bodies=False)
        client = vc.ControlPlaneClient(fake.endpoint, TOKEN, "bench")
        client.update_job_progress(JOB, "train", 100000, 0, "http://monitor", None)
        (sample,) = fake.requests()
        body = sample["body"].encode()
        headers = {"Content-Type": "application/json", "Authorization": f"Bearer {TOKEN}",
                   "User-Agent": sample["headers"]["user-agent"]}
        print(f"events per run: {args.events}; request body {len(body)} bytes; best of {args.repeat}")
        for threads in (1, args.threads):
            best_ours = best_peer = 0.0
            for _ in range(args.repeat):
                fake.reset()
                best_ours = max(best_ours, ours(client, args.events, threads))
                fake.reset()
                best_peer = max(best_peer, peer(fake.port, body, headers, args.events, threads))
            print(f"{threads} thread(s): ControlPlaneClient {best_ours:8.0f} events/s   "
                  f"http.client {best_peer:8.0f} events/s   ratio {best_ours / best_peer:.2f}")
    finally:
        stop_fake_platform(fake)


if __name__ == "__main__":
    main()
