"""Fixtures of the fake platform (tests/peers/fake_platform.py): one process per test session, its
scripts and records cleared before each test.

    def test_something(fake_platform):
        fake_platform.script("graphql:GetDataset", {"status": 503}, {"json": {"data": {"dataset": None}}})
        ...  # point the client at fake_platform.endpoint
        assert fake_platform.requests()[0]["headers"]["authorization"] == "Bearer token"
"""
import json
import os
import subprocess
import sys
import urllib.request

import pytest

FAKE_PLATFORM = os.path.join(os.path.dirname(__file__), "peers", "fake_platform.py")


class FakePlatform:
    """A running fake platform: its addresses, its script and what it received."""

    def __init__(self, process, port, other_port):
        self.process = process
        self.port = port
        self.other_port = other_port
        self.endpoint = f"http://127.0.0.1:{port}"
        self.other_endpoint = f"http://127.0.0.1:{other_port}"

    def _control(self, path, payload=None, method="POST"):
        data = None if payload is None else json.dumps(payload).encode()
        request = urllib.request.Request(self.endpoint + path, data=data, method=method,
                                         headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(request, timeout=10) as reply:
            return json.loads(reply.read())

    def script(self, key, *replies):
        """Queues replies for a key ("graphql:GetDataset", "upload_part", "GET /files/a", ...)."""
        self._control("/_fake/script", {"key": key, "replies": list(replies)})

    def requests(self, key=None):
        """The requests received since the last reset, oldest first (optionally of one key)."""
        records = self._control("/_fake/requests", method="GET")
        return [r for r in records if key is None or r["key"] == key]

    def configure(self, **settings):
        self._control("/_fake/config", settings)

    def reset(self):
        self._control("/_fake/reset", {})


def start_fake_platform():
    process = subprocess.Popen([sys.executable, FAKE_PLATFORM], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                               text=True)
    line = process.stdout.readline().split()
    if len(line) != 4 or line[0] != "PORT":
        process.kill()
        raise RuntimeError(f"the fake platform did not start: {line}")
    return FakePlatform(process, int(line[1]), int(line[3]))


def stop_fake_platform(fake):
    fake.process.stdin.close()  # it stops when its input closes
    try:
        fake.process.wait(timeout=10)
    except subprocess.TimeoutExpired:
        fake.process.kill()
        fake.process.wait()


@pytest.fixture(scope="session")
def fake_platform_process():
    fake = start_fake_platform()
    yield fake
    stop_fake_platform(fake)


@pytest.fixture
def fake_platform(fake_platform_process):
    fake_platform_process.reset()
    yield fake_platform_process
