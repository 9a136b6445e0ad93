"""The worker session against a worker that misbehaves or goes away: closes that cross the worker's own
close or a reconnection pause, replies released together, messages the client cannot take, peers that
never read, and what a session gives back (threads, file descriptors, memory) and shows (addresses)."""

import asyncio
import gc
import os
import socket
import threading
import time

import pytest

import velmora_client
from velmora_client import VelmoraError

from worker_fixtures import (clean_session_environment, data_sent, open_session,  # noqa: F401
                             resident_bytes, until)
from worker_fixtures import run as bounded

testing = pytest.importorskip("_velmora_testing")


# ---------------------------------------------------------------- closing

def test_a_close_after_the_worker_closed_a_connection_still_reaches_the_worker(fake_worker, capfd):
    worker = fake_worker()
    session = open_session(worker)
    worker.wait(data=1)
    # The worker's own close message ends that connection; the session goes on with a new one.
    worker.command({"cmd": "send", "closed": True})
    assert worker.wait(connections=2)["connections"] == 2
    capfd.readouterr()
    session.close()
    assert data_sent(worker) == [("Event", 1), ("Closed", 2)]
    out = capfd.readouterr().out
    assert "did not receive graceful close message from the server" not in out
    assert "unable to gracefully close the client" not in out


def test_a_close_during_the_pause_after_a_lost_connection_reaches_the_worker_at_once(fake_worker):
    # The connection after the first one is cut before anything comes on it: the client pauses then.
    worker = fake_worker(cut_connections=[None, "open"])
    session = open_session(worker, reconnect_delay_ms=5000)
    worker.wait(data=1)
    worker.command({"cmd": "drop"})
    worker.wait(connections=2)
    time.sleep(0.3)  # the client has seen the loss and pauses before reconnecting
    started = time.monotonic()
    session.close()
    assert time.monotonic() - started < 2.5  # not the rest of the pause
    state = worker.state()
    assert state["connections"] == 3
    assert data_sent(worker) == [("Event", 1), ("Closed", 2)]


def test_a_close_after_the_worker_has_gone_ends_with_one_refused_attempt(fake_worker):
    worker = fake_worker()
    session = open_session(worker, reconnect_delay_ms=5000)
    worker.wait(data=1)
    worker.close()  # attempts are refused from now on
    time.sleep(0.3)
    started = time.monotonic()
    session.close()
    assert time.monotonic() - started < 2


# ---------------------------------------------------------------- delivery

def test_replies_released_together_reach_their_callers_when_one_of_them_has_no_caller(fake_worker):
    worker = fake_worker(unanswered=["Tokenize"])
    session = open_session(worker)

    async def run():
        call = asyncio.ensure_future(session.tokenize("a"))  # request 2
        while len(data_sent(worker)) < 2:
            await asyncio.sleep(0.01)
        # Reply 3 (for request 2) comes first and is held back; reply 2, for a request nobody sent,
        # releases both.
        worker.command({"cmd": "send", "order": [1, 0], "responses": [
            {"req_id": 99, "reply": {"IntArray": [1]}},
            {"req_id": 2, "reply": {"IntArray": [7]}},
        ]})
        return await asyncio.wait_for(call, 10)

    assert asyncio.run(run()) == [7]
    session.close()


def test_a_message_too_large_to_take_fails_its_caller_once_the_worker_sends_it_again(fake_worker):
    worker = fake_worker(replies={"Tokenize": [{"Oversize": 134217729}]})
    session = open_session(worker)
    with pytest.raises(VelmoraError) as raised:
        bounded(session.tokenize("a"), 20)
    assert raised.value.args == (
        "WebSocketError: Space limit exceeded: The WebSocket message exceeded the locally configured limit",)
    # Refused on the first connection and once more on the next one; then the session ended.
    assert worker.state()["connections"] == 2
    with pytest.raises(VelmoraError) as raised:
        bounded(session.tokenize("b"), 5)
    assert raised.value.args == (
        "WebSocketError: Space limit exceeded: The WebSocket message exceeded the locally configured limit",)
    session.close()


# ---------------------------------------------------------------- what a session gives back

def test_failed_openings_give_back_their_threads_and_file_descriptors(fake_worker):
    worker = fake_worker(first_message={"Log": "not the protocol text"})

    def open_and_fail():
        with pytest.raises(VelmoraError):
            bounded(velmora_client.get_client(worker.address(), 1), 10)

    open_and_fail()  # what the process sets up once stays
    gc.collect()

    def thread_name(task):
        try:
            with open(f"/proc/self/task/{task}/comm") as f:
                return f.read().strip()
        except FileNotFoundError:  # the thread has ended meanwhile
            return None

    def counts():
        """Open file descriptors, and threads of session runtimes."""
        names = [thread_name(t) for t in os.listdir("/proc/self/task")]
        return len(os.listdir("/proc/self/fd")), names.count("velmora-client")

    until(lambda: counts()[1] == 0, 10)  # sessions of earlier tests have ended
    before = counts()
    for _ in range(100):
        open_and_fail()
    gc.collect()
    assert until(lambda: all(now <= then for now, then in zip(counts(), before)), 10), (before, counts())


def test_a_peer_that_pings_and_never_reads_holds_at_most_one_pong(fake_worker):
    worker = fake_worker()
    session = open_session(worker)
    worker.wait(data=1)
    grown_from = resident_bytes()
    # 50 MB of pings; their pongs cannot leave while the worker reads nothing.
    assert worker.command({"cmd": "send", "pings": 400000}, timeout=60)["unsent"] == 0
    time.sleep(1)  # the client reads what is left in its socket
    grown = resident_bytes() - grown_from
    worker.command({"cmd": "send", "resume_reading": True})
    assert grown < 16 << 20, grown
    session.close()


def test_the_read_buffer_shrinks_back_after_a_large_message(fake_worker):
    worker = fake_worker(replies={"Tokenize": [{"IntArray": []}]})
    session = open_session(worker)
    assert bounded(session.tokenize("small")) == []
    worker.configure(replies={"Tokenize": [{"ErrOfSize": 64 << 20}, {"IntArray": [1]}]})
    gc.collect()
    before = resident_bytes()
    with pytest.raises(VelmoraError) as raised:
        bounded(session.tokenize("large"))
    assert len(raised.value.args[0]) == len("KestrionError: ") + (64 << 20)
    del raised
    gc.collect()
    assert bounded(session.tokenize("small")) == [1]
    assert resident_bytes() - before < 16 << 20
    session.close()


# ---------------------------------------------------------------- what a session shows

def test_the_password_of_a_worker_address_is_never_shown(fake_worker, capfd):
    worker = fake_worker()
    capfd.readouterr()
    client = bounded(velmora_client.get_client(f"ws://user:s3cret@127.0.0.1:{worker.port}", 1))
    shown = repr(client)
    client.close()
    out = capfd.readouterr().out
    assert shown.startswith(f"VelmoraClient(uri=ws://user:***@127.0.0.1:{worker.port}/api/v1/recipe?")
    assert f"Client trying to connect to ws://user:***@127.0.0.1:{worker.port}/api/v1/recipe?" in out
    assert "s3cret" not in out + shown


def closing_server():
    """A TCP server that reads the upgrade request of every connection and closes it unanswered."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen()

    def serve():
        while True:
            try:
                conn, _ = listener.accept()
            except OSError:
                return
            with conn:
                request = b""
                while b"\r\n\r\n" not in request:
                    chunk = conn.recv(4096)
                    if not chunk:
                        break
                    request += chunk

    threading.Thread(target=serve, daemon=True).start()
    return listener


def unused_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.mark.parametrize("peer, failure", [
    ("closing", "error while trying to connect: WebSocketError: IO error: end of stream\n"),
    ("nobody", "error while trying to connect: WebSocketError: IO error: Connection refused (os error 111)\n"),
])
def test_io_failures_name_an_os_error_only_when_there_is_one(capfd, peer, failure):
    listener = closing_server() if peer == "closing" else None
    port = listener.getsockname()[1] if listener else unused_port()
    capfd.readouterr()
    with pytest.raises(asyncio.TimeoutError):
        bounded(velmora_client.get_client(f"ws://127.0.0.1:{port}", 1), 1)
    if listener:
        listener.close()
    lines = [line for line in capfd.readouterr().out.splitlines(keepends=True) if "error while trying" in line]
    assert lines and lines[0].endswith(failure), lines
