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
