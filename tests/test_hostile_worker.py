"""The worker session against a worker that sends what no honest worker sends: numbers far ahead of the
client's, acknowledgements of messages never sent, frames that break the websocket protocol, an extension
the client never offered; and a reply released behind the worker's own close."""

import asyncio
import time

import pytest

from velmora_client import VelmoraError

from peers.fake_worker import server_frame, varint
from worker_fixtures import (  # noqa: F401
    call_under_way, clean_session_environment, data_sent, open_session, peak_resident_bytes, reset_peak_resident,
    resident_bytes, seconds_to_close, until)
from worker_fixtures import run as bounded

testing = pytest.importorskip("_velmora_testing")


def binary_frame(payload):
    """One final unmasked binary frame of a server."""
    return server_frame(2, payload)


def closed_message(seq):
    return binary_frame(b"\x00\x04" + varint(seq))


def ack_message(rx_contig):
    return binary_frame(b"\x01" + varint(rx_contig) + b"\x00")


# The session: the worker's session id is its message 1, so 2 is the next the client expects; the client's
# job request is its message 1 and the request under way its message 2, the last it has sent.
PROTOCOL_ERROR = "WebSocketError: WebSocket protocol error: "
REFUSED_ON_EVERY_CONNECTION = [
    ("a message 10^7 ahead", closed_message(2 + 10**7),
     "ProtocolViolation: message 10000002 is beyond the receive window (next expected 2, window 65536)"),
    ("a message 2^40 ahead", closed_message(2 + 2**40),
     "ProtocolViolation: message 1099511627778 is beyond the receive window (next expected 2, window 65536)"),
    ("a message just beyond the window", closed_message(2 + 65536),
     "ProtocolViolation: message 65538 is beyond the receive window (next expected 2, window 65536)"),
    ("an acknowledgement of 2^64-1", ack_message(2**64 - 1),
     "ProtocolViolation: acknowledgement of 18446744073709551615 beyond the last message sent (2)"),
    ("an acknowledgement of the next message", ack_message(3),
     "ProtocolViolation: acknowledgement of 3 beyond the last message sent (2)"),
    ("a masked frame", bytes([0x82, 0x81, 1, 2, 3, 4, 0]), PROTOCOL_ERROR + "The WebSocket frame was masked"),
    ("invalid UTF-8 in a text frame", bytes([0x81, 2, 0xC3, 0x28]),
     PROTOCOL_ERROR + "The WebSocket frame payload was not valid utf8"),
    ("a ping of 200 bytes", bytes([0x89, 126, 0, 200]) + b"p" * 200,
     PROTOCOL_ERROR + "The WebSocket control frame size was invalid"),
    ("opcode 3", bytes([0x83, 0]), PROTOCOL_ERROR + "The WebSocket frame contained an illegal opcode"),
    ("opcode 11", bytes([0x8B, 0]), PROTOCOL_ERROR + "The WebSocket frame contained an illegal opcode"),
    ("RSV1", bytes([0xC2, 1, 0]), PROTOCOL_ERROR + "The WebSocket frame contained illegal reserved bits"),
    ("RSV2", bytes([0xA2, 1, 0]), PROTOCOL_ERROR + "The WebSocket frame contained illegal reserved bits"),
    ("a fragmented ping", bytes([0x09, 0]), PROTOCOL_ERROR + "The WebSocket control frame was fragmented"),
    ("a continuation first", bytes([0x80, 1, 0]),
     PROTOCOL_ERROR + "The WebSocket continuation frame was unexpected"),
]


@pytest.mark.parametrize("sent, expected", [case[1:] for case in REFUSED_ON_EVERY_CONNECTION],
                         ids=[case[0] for case in REFUSED_ON_EVERY_CONNECTION])
def test_what_no_honest_worker_sends_ends_the_session_when_it_comes_again_after_a_reconnection(
        fake_worker, sent, expected):
    worker = fake_worker(unanswered=["Tokenize"])
    session = open_session(worker)
    grown_from = resident_bytes()

    async def run():
        call = await call_under_way(session, worker)
        worker.configure(raw_on_connect_hex=sent.hex())
        worker.command({"cmd": "send", "raw_hex": sent.hex()})
        return await asyncio.wait_for(call, 10)

    with pytest.raises(VelmoraError) as raised:
        asyncio.run(run())
    assert raised.value.args == (expected,)
    grown = resident_bytes() - grown_from
    state = worker.state()
    # Refused on the first connection and once more on the next one; then the session ended.
    assert state["connections"] == 2
    # Nothing was marked missing for a number refused, nor asked for.
    assert all(missing == [] for _, missing in state["acks"]), [len(m) for _, m in state["acks"]]
    assert grown < 16 << 20, grown
    with pytest.raises(VelmoraError) as raised:
        bounded(session.tokenize("b"), 5)
    assert raised.value.args == (expected,)
    assert seconds_to_close(session) < 2


def test_frames_acknowledged_beyond_what_was_sent_stay_and_go_again_on_the_next_connection(fake_worker):
    worker = fake_worker(unanswered=["Tokenize"], withhold_acks=True)
    session = open_session(worker)

    async def run():
        call = await call_under_way(session, worker)
        # An acknowledgement of everything there could ever be, and the connection ends.
        worker.command({"cmd": "send", "raw_hex": ack_message(2**64 - 1).hex(), "close": True})
        deadline = time.monotonic() + 10
        while len(data_sent(worker)) < 4 and time.monotonic() < deadline:
            await asyncio.sleep(0.01)
        worker.command({"cmd": "send", "response": {"req_id": 2, "reply": {"IntArray": [6]}}})
        return await asyncio.wait_for(call, 10)

    assert asyncio.run(run()) == [6]
    assert data_sent(worker) == [("Event", 1), ("Request", 2), ("Event", 1), ("Request", 2)]
    session.close()


def test_a_reply_released_together_with_the_workers_close_reaches_its_caller(fake_worker):
    worker = fake_worker(unanswered=["Tokenize"])
    session = open_session(worker)

    async def run():
        call = await call_under_way(session, worker)
        # The worker's close is its message 2, the reply its message 3; the reply comes first and is held
        # back, the close releases both.
        worker.command({"cmd": "send", "order": [1, 0], "responses": [
            {"closed": True},
            {"req_id": 2, "reply": {"IntArray": [7]}},
        ]})
        return await asyncio.wait_for(call, 10)

    assert asyncio.run(run()) == [7]
    session.close()


def test_an_extension_the_client_did_not_offer_fails_the_attempt_and_the_session_tries_again(
        fake_worker, capfd):
    worker = fake_worker(replies={"Tokenize": [{"IntArray": [3]}]})
    session = open_session(worker, reconnect_delay_ms=100)
    capfd.readouterr()
    worker.configure(response_headers=[["Sec-WebSocket-Extensions", "permessage-deflate"]])
    worker.command({"cmd": "drop"})
    state = worker.wait(handshakes=3)
    assert len(state["handshakes"]) >= 3
    worker.configure(response_headers=[])
    assert bounded(session.tokenize("a"), 10) == [3]
    failures = [line for line in capfd.readouterr().out.splitlines() if "error while trying to connect" in line]
    assert len(failures) >= 2, failures
    assert all(line.endswith(
        "error while trying to connect: WebSocketError: WebSocket protocol error: Extension error: Server sent "
        "an extension the client did not offer: permessage-deflate") for line in failures), failures
    session.close()


def test_a_gap_far_ahead_is_asked_for_in_bounded_acknowledgements_oldest_first(fake_worker):
    worker = fake_worker(unanswered=["Tokenize"])
    session = open_session(worker)

    async def run():
        call = await call_under_way(session, worker)
        # The reply is the worker's message 2, held back behind 1,000 log messages numbered from 2 + 65,535
        # downward.
        worker.command({"cmd": "send", "ahead": {
            "first": 65535, "step": -1, "count": 1000, "reply": {"req_id": 2, "reply": {"IntArray": [5]}}}})
        return await asyncio.wait_for(call, 20)

    assert asyncio.run(run()) == [5]
    # Every acknowledgement named the oldest numbers missing, 1,024 at most (the one after the reply too).
    assert until(lambda: any(rx == 2 and missing for rx, missing in worker.state()["acks"]))
    state = worker.state()
    gaps = [missing for _, missing in state["acks"] if missing]
    assert gaps and all(missing == list(range(missing[0], missing[0] + len(missing))) for missing in gaps)
    assert max(len(missing) for missing in gaps) == 1024
    assert state["largest_ack"] < 64 << 10
    # Every number in between, in order: nothing is missing any more, and the close goes through.
    worker.command({"cmd": "send", "logs": [3, 2 + 65535]})
    assert seconds_to_close(session) < 2


def test_messages_held_behind_a_gap_are_bounded_in_bytes_and_those_beyond_are_asked_for_again(fake_worker):
    worker = fake_worker(unanswered=["Tokenize"])
    session = open_session(worker)

    async def run():
        call = await call_under_way(session, worker)
        reset_peak_resident()
        grown_from = resident_bytes()
        # 1,500 log messages of 256 KiB (375 MiB) numbered 3 onward overtake the reply, numbered 2.
        worker.command({"cmd": "send", "ahead": {
            "first": 1, "count": 1500, "log_size": 256 << 10, "reply": {"req_id": 2, "reply": {"IntArray": [5]}}}})
        reply = await asyncio.wait_for(call, 30)
        return reply, peak_resident_bytes() - grown_from

    reply, grown = asyncio.run(run())
    assert reply == [5]
    # At most the largest message's size (128 MiB) is held, and there is some room for reading.
    assert grown < 200 << 20, grown >> 20
    # What was not held is asked for once the reply has filled the gap.
    def asked_again():
        return [rx for rx, missing in worker.state()["acks"] if rx > 2 and missing[:1] == [rx + 1]]

    assert until(asked_again)
    assert 2 + 400 < asked_again()[0] < 2 + 1500
    # It comes, in order (as tiny messages of the same numbers), and the close goes through.
    worker.command({"cmd": "send", "logs": [3, 2 + 1500]})
    assert seconds_to_close(session) < 2



def test_an_acknowledgement_naming_a_kept_request_many_times_has_it_sent_again_once(fake_worker):
    # The worker acknowledges nothing: the client keeps its requests.
    worker = fake_worker(withhold_acks=True, replies={"Tokenize": [{"EchoId": True}]})
    session = open_session(worker)
    grown_from = resident_bytes()
    assert bounded(session.tokenize("a" * 10000), 10) == [2]
    # One acknowledgement of the job request naming request 2 (10 kB) 20,000 times.
    ack = b"\x01" + varint(1) + varint(20000) + varint(2) * 20000
    worker.command({"cmd": "send", "raw_hex": binary_frame(ack).hex()})
    assert bounded(session.tokenize("b"), 10) == [3]
    assert until(lambda: data_sent(worker).count(("Request", 2)) >= 2)
    time.sleep(0.1)
    assert sorted(data_sent(worker)) == [("Event", 1), ("Request", 2), ("Request", 2), ("Request", 3)]
    assert resident_bytes() - grown_from < 40 << 20
    assert seconds_to_close(session) < 3
