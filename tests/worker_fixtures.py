"""Fixtures that start the fake worker (tests/peers/fake_worker.py) and talk to it."""

import json
import pathlib
import subprocess
import sys

import pytest

HERE = pathlib.Path(__file__).parent
FAKE_WORKER = HERE / "peers" / "fake_worker.py"
PROTOCOL_TEXT = HERE / "golden" / "protocol_text.json"


class FakeWorker:
    """One fake worker process; its answers to commands are plain dicts."""

    def __init__(self, **config):
        config.setdefault("protocol_text_file", str(PROTOCOL_TEXT))
        self.process = subprocess.Popen(
            [sys.executable, str(FAKE_WORKER), json.dumps(config)],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            text=True,
        )
        self.port = json.loads(self._read_line(timeout=30))["port"]

    def _read_line(self, timeout):
        import selectors

        with selectors.DefaultSelector() as sel:
            sel.register(self.process.stdout, selectors.EVENT_READ)
            if not sel.select(timeout):
                raise TimeoutError("the fake worker did not answer")
        line = self.process.stdout.readline()
        if not line:
            raise RuntimeError("the fake worker ended")
        return line

    def address(self, scheme="ws"):
        return f"{scheme}://127.0.0.1:{self.port}"

    def command(self, cmd, timeout=60):
        self.process.stdin.write(json.dumps(cmd) + "\n")
        self.process.stdin.flush()
        return json.loads(self._read_line(timeout))

    def state(self):
        return self.command({"cmd": "state"})

    def wait(self, timeout=10, **counts):
        """Waits until the worker has seen the given numbers of connections, handshakes or data messages."""
        return self.command({"cmd": "wait", "timeout": timeout, **counts}, timeout=timeout + 10)

    def configure(self, **config):
        return self.command({"cmd": "configure", "config": config})

    def close(self):
        if self.process.poll() is None:
            self.process.stdin.close()  # the worker ends when its input closes
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.process.stdout.close()


@pytest.fixture
def fake_worker():
    """A factory: fake_worker(**config) starts a worker; every one started is stopped after the test."""
    started = []

    def start(**config):
        worker = FakeWorker(**config)
        started.append(worker)
        return worker

    yield start
    for worker in started:
        worker.close()


# ---------------------------------------------------------------- scripted model replies

def ok(response):
    """A scripted reply: the worker's `Response` written in worker JSON, e.g. {"IntArray": [1, 2]}."""
    import _velmora_testing as t

    return {"raw_hex": t.response_hex(json.dumps({"Ok": response}))}


def err(text):
    """A scripted reply: the worker's error text."""
    return {"Err": text}


def stream(*items):
    """A scripted streamed reply: the items in order, then the end of the stream."""
    return {"stream": list(items)}


def run(awaitable, timeout=20):
    """Awaits on a fresh event loop, bounded."""
    import asyncio

    async def bounded():
        return await asyncio.wait_for(awaitable, timeout)

    return asyncio.run(bounded())


# ---------------------------------------------------------------- sessions of the test hooks

@pytest.fixture(autouse=True)
def clean_session_environment(monkeypatch):
    """No session setting from the environment (autouse in the modules that import it)."""
    for name in ["TESSARIN_API_KEY", "TESSARIN_PROJECT", "TESSARIN_COMPUTE_POOL", "TESSARIN_JOB_ID",
                 "CF_ACCESS_TOKEN"]:
        monkeypatch.delenv(name, raising=False)


def open_session(worker, reconnect_delay_ms=50):
    """A session of the test hooks, whose reconnection pause is short unless given."""
    import _velmora_testing as t

    return run(t.open_worker_session(worker.address(), 1, reconnect_delay_ms))


async def call_under_way(session, worker):
    """Starts `tokenize("a")` on a session of the test hooks (its request 2, behind the job request) and gives
    the call once the worker has the request."""
    import asyncio

    call = asyncio.ensure_future(session.tokenize("a"))
    while len(data_sent(worker)) < 2:
        await asyncio.sleep(0.01)
    return call


def seconds_to_close(session):
    import time

    started = time.monotonic()
    session.close()
    return time.monotonic() - started


def data_sent(worker):
    """(kind, seq) of each data message the worker received."""
    return [(m["kind"], m["seq"]) for m in worker.state()["received"] if m["frame"] == "Data"]


def resident_bytes():
    import os

    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def reset_peak_resident():
    """Starts measuring this process's highest resident size anew (`peak_resident_bytes`)."""
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")


def peak_resident_bytes():
    """The highest resident size of this process since the last `reset_peak_resident()`."""
    import re

    with open("/proc/self/status") as f:
        return int(re.search(r"VmHWM:\s+(\d+) kB", f.read()).group(1)) << 10


def until(condition, timeout=10):
    """Waits (at most `timeout` seconds) until `condition()` holds; gives its last value."""
    import time

    deadline = time.monotonic() + timeout
    while not condition() and time.monotonic() < deadline:
        time.sleep(0.02)
    return condition()


# What a model's life needs besides the call under test: a spawn that completes at once, its model
# information, and its deallocation.
MODEL_LIFE = {
    "Spawn": [stream(ok({"Result": "Ok"}))],
    "GetModelInfoRequest": [ok({"ModelInfoResponse": {"scalar_head": False}})],
    "DeallocModel": [ok({"Result": "Ok"})],
}


class ModelSession:
    """A fake worker, a session on it, and what the worker received since the last `script`."""

    def __init__(self, **config):
        import velmora_client

        self.worker = FakeWorker(replies=MODEL_LIFE, **config)
        self.client = run(velmora_client.get_client(self.worker.address(), 1))
        self.seen = 0

    def script(self, **replies):
        """Replaces the scripted replies (the model's life keeps its own unless given) and starts a new
        record of what was sent. Models left from earlier calls are collected first, so that their
        deallocations fall before the new record."""
        import gc

        gc.collect()
        self.worker.configure(replies={**MODEL_LIFE, **replies})
        self.seen = len(self.worker.state()["received"])

    def sent(self, kind=None, at_least=0):
        """(request name, worker JSON of the request) for each request received since `script`; waits
        (at most 10 s) until there are `at_least` of them."""
        import time

        import _velmora_testing as t

        deadline = time.monotonic() + 10
        while True:
            received = self.worker.state()["received"][self.seen:]
            out = [(m["request"], json.loads(t.request_json(m["body_hex"]))) for m in received if "request" in m]
            out = [body for name, body in out if name == kind] if kind else out
            if len(out) >= at_least or time.monotonic() > deadline:
                return out
            time.sleep(0.01)

    def spawn(self, name="m", path="org/m", training=False, builder=None):
        builder = builder or self.client.model(path)
        if training:
            future = run(builder.spawn_train_with_progress(name, 4096))
        else:
            future = run(builder.spawn_inference_with_progress(name))
        return run(future.get())

    def close(self):
        self.client.close()
        self.worker.close()
