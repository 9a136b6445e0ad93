"""Helpers of the control-plane tests: reading what the fake platform received, and bounded waits."""
import asyncio
import json
import time

import pytest

import velmora_client as vc

JOB = "0f8fad5b-d9cb-469f-a165-70867728950e"
ARTIFACT = "67e55044-10b1-426f-9247-bb680e5fe0c8"
TOKEN = "secret-token"
PROJECT = "proj"


def variables(fake, operation):
    """The variables of every GraphQL request of `operation` the fake received, oldest first."""
    return [json.loads(r["body"])["variables"] for r in fake.requests("graphql:" + operation)]


def data(value):
    """A scripted GraphQL reply carrying `value` as its data."""
    return {"json": {"data": value}}


def run(awaitable, timeout=30):
    """Awaits `awaitable` on a fresh event loop, within `timeout` seconds."""

    async def bounded():
        return await asyncio.wait_for(awaitable, timeout)

    return asyncio.run(bounded())


def wait_until(condition, timeout=10):
    """Polls `condition` until it holds; fails after `timeout` seconds."""
    deadline = time.monotonic() + timeout
    while not condition():
        assert time.monotonic() < deadline, "timed out waiting"
        time.sleep(0.01)


def settle(fake, quiet=0.2, timeout=10):
    """Waits until the fake has received nothing for `quiet` seconds (a request already under way lands
    in this test, not the next)."""
    deadline = time.monotonic() + timeout
    count = len(fake.requests())
    while True:
        time.sleep(quiet)
        now = len(fake.requests())
        if now == count:
            return
        assert time.monotonic() < deadline, "the fake kept receiving requests"
        count = now


@pytest.fixture(scope="module")
def shared_client(fake_platform_process):
    # Building a client loads the system's trust roots (a tenth of a second): one per module.
    return vc.ControlPlaneClient(fake_platform_process.endpoint, TOKEN, PROJECT)


@pytest.fixture
def client(shared_client, fake_platform):
    """A client of the fake platform, whose records start empty; its heartbeat is stopped afterwards."""
    yield shared_client
    shared_client.stop_heartbeat()
