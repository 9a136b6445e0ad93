"""Runs the example recipe against the project's own test peers on this machine.

The fake worker (answering with its deterministic toy model) and the fake platform (serving a demo
project with one job) start as separate processes on 127.0.0.1, each on a free port. The recipe is
pointed at them the way it is pointed at real ones: its --workers and --platform arguments and the
TESSARIN_* variables. The peers are stopped when the recipe ends, fails or is interrupted.

    python examples/run_local.py [--record FILE] [-- recipe arguments]

--record writes what the platform received (every request, as JSON) to FILE.
"""

from __future__ import annotations

import argparse
import collections
import importlib.util
import json
import os
import selectors
import subprocess
import sys
import urllib.request
import uuid
from pathlib import Path
from typing import Any, IO

ROOT = Path(__file__).resolve().parents[1]
PEERS = ROOT / "tests" / "peers"
RECIPE = ROOT / "examples" / "calculator_ppo.py"
PROTOCOL_TEXT = ROOT / "tests" / "golden" / "protocol_text.json"
START_TIMEOUT_S = 30.0
STOP_TIMEOUT_S = 10.0


class Peer:
    """A peer process; it ends by itself when its standard input closes."""

    def __init__(self, name: str, command: list[str]) -> None:
        self.name = name
        # A session of its own: Ctrl-C in the terminal reaches the launcher, which stops the peers.
        self.process = subprocess.Popen(
            command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, start_new_session=True
        )

    def first_line(self) -> str:
        stdout: IO[str] | None = self.process.stdout
        assert stdout is not None
        with selectors.DefaultSelector() as selector:
            selector.register(stdout, selectors.EVENT_READ)
            if not selector.select(START_TIMEOUT_S):
                raise RuntimeError(f"the {self.name} did not start within {START_TIMEOUT_S:g} s")
        line = stdout.readline()
        if not line:
            raise RuntimeError(f"the {self.name} ended at start (exit status {self.process.wait()})")
        return line

    def stop(self) -> None:
        if self.process.poll() is None and self.process.stdin is not None:
            self.process.stdin.close()
            try:
                self.process.wait(STOP_TIMEOUT_S)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        if self.process.stdout is not None:
            self.process.stdout.close()


def start_worker(peers: list[Peer]) -> str:
    config = {"protocol_text_file": str(PROTOCOL_TEXT), "model": {"spawn_steps": 10, "pause": 0.1}}
    peer = Peer("fake worker", [sys.executable, str(PEERS / "fake_worker.py"), json.dumps(config)])
    peers.append(peer)
    return f"ws://127.0.0.1:{json.loads(peer.first_line())['port']}"


def start_platform(peers: list[Peer], job_id: str) -> str:
    peer = Peer("fake platform", [sys.executable, str(PEERS / "fake_platform.py"), "--demo", job_id])
    peers.append(peer)
    words = peer.first_line().split()
    if len(words) != 4 or words[0] != "PORT":
        raise RuntimeError(f"the fake platform said {' '.join(words)!r} at start")
    return f"http://127.0.0.1:{words[1]}"


def platform_requests(platform: str) -> list[dict[str, Any]]:
    with urllib.request.urlopen(platform + "/_fake/requests", timeout=10) as reply:
        records: list[dict[str, Any]] = json.loads(reply.read())
        return records


def describe(requests: list[dict[str, Any]]) -> str:
    """What the platform received, in a line: job events in order of first arrival, and uploads."""
    events: collections.Counter[str] = collections.Counter()
    for request in requests:
        body = json.loads(request.get("body") or "{}") if request["key"].startswith("graphql:") else {}
        event = (body.get("variables") or {}).get("event")
        events.update(list(event) if event else [request["key"]])
    parts = [name if count == 1 else f"{count} x {name}" for name, count in events.items()]
    return "platform received: " + ", ".join(parts)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--record", type=Path, help="write the platform's received requests to this file")
    parser.add_argument("recipe_args", nargs="*", help="further arguments of the recipe (after --)")
    args = parser.parse_args()
    if importlib.util.find_spec("_velmora_testing") is None:
        parser.error("the toy model of the fake worker needs the test build: run bash scripts/build.sh")

    job_id = str(uuid.uuid4())
    peers: list[Peer] = []
    recipe: subprocess.Popen[bytes] | None = None
    try:
        workers = start_worker(peers)
        platform = start_platform(peers, job_id)
        env = dict(os.environ)
        env.pop("CF_ACCESS_TOKEN", None)  # never hand a real credential to the test peers
        env.update(TESSARIN_API_KEY="demo-token", TESSARIN_PROJECT="demo", TESSARIN_JOB_ID=job_id)
        env.setdefault("TESSARIN_LOGGING_LEVEL", "warn")
        env["PYTHONUNBUFFERED"] = "1"  # the recipe's lines as they happen, also into a pipe
        env["NO_PROXY"] = ",".join(filter(None, [env.get("NO_PROXY"), "127.0.0.1", "localhost"]))
        env["no_proxy"] = env["NO_PROXY"]
        command = [sys.executable, str(RECIPE), "--workers", workers, "--platform", platform, *args.recipe_args]
        recipe = subprocess.Popen(command, env=env)
        status = recipe.wait()
        requests = platform_requests(platform)
        if args.record:
            args.record.write_text(json.dumps(requests, indent=1))
        print(describe(requests))
        return status
    except KeyboardInterrupt:
        # The recipe got the same interrupt; give it a moment to report the failure to the platform.
        if recipe is not None:
            try:
                recipe.wait(STOP_TIMEOUT_S)
            except subprocess.TimeoutExpired:
                recipe.kill()
                recipe.wait()
        return 130
    finally:
        if recipe is not None and recipe.poll() is None:
            recipe.kill()
            recipe.wait()
        for peer in reversed(peers):
            peer.stop()


if __name__ == "__main__":
    sys.exit(main())
