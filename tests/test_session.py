"""The worker session from Python: get_client against the fake worker, the session's parameters and
headers on the wire, failed openings, close and `with`, and a short soak."""

import asyncio
import random
import time

import pytest

import velmora_client
from velmora_client import VelmoraError

SESSION_VARIABLES = [
    "TESSARIN_API_KEY", "TESSARIN_PROJECT", "TESSARIN_COMPUTE_POOL", "TESSARIN_JOB_ID", "CF_ACCESS_TOKEN",
]


@pytest.fixture(autouse=True)
def clean_session_environment(monkeypatch):
    for name in SESSION_VARIABLES:
        monkeypatch.delenv(name, raising=False)


def open_client(worker, *args, **kwargs):
    return asyncio.run(asyncio.wait_for(velmora_client.get_client(worker.address(), *args, **kwargs), 20))


def headers_of(handshake):
    return handshake["headers"]


def header(handshake, name):
    values = [v for k, v in handshake["headers"] if k == name]
    return values[0] if values else None


def test_a_session_opens_with_the_defaults(fake_worker):
    worker = fake_worker(session_id="67e55044-10b1-426f-9247-bb680e5fe0c8")
    client = open_client(worker, 2)
    assert isinstance(client, velmora_client.VelmoraClient)
    assert client.session_id() == "67e55044-10b1-426f-9247-bb680e5fe0c8"
    assert repr(client) == (
        f"VelmoraClient(uri={worker.address()}/api/v1/recipe?project=default&compute_pool=default"
        "&ttl_after_disconnect_s=30&num_gpus=2, session_id=67e55044-10b1-426f-9247-bb680e5fe0c8)"
    )
    assert type(client.model("model_registry://m")).__name__ == "ModelBuilder"
    state = worker.wait(data=1)
    handshake = state["handshakes"][0]
    assert handshake["path"] == "/api/v1/recipe?project=default&compute_pool=default&ttl_after_disconnect_s=30&num_gpus=2"
    assert header(handshake, "user-agent") == "velmora-client/0.1.0"
    assert header(handshake, "Authorization") is None
    assert header(handshake, "Sec-WebSocket-Protocol") == "application/postcard"
    first = state["received"][0]
    assert (first["kind"], first["seq"], first["num_gpus"]) == ("Event", 1, 2)
    client.close()


@pytest.mark.parametrize(
    "env, kwargs, path, headers",
    [
        (
            {"TESSARIN_API_KEY": "k1", "TESSARIN_PROJECT": "p env", "TESSARIN_JOB_ID": "j1"},
            {"project": "p/arg", "ttl_after_disconnect_s": None, "name": "n"},
            "/api/v1/recipe?project=p%2Farg&compute_pool=default&job_id=j1&name=n&num_gpus=1",
            {"Authorization": "Bearer k1"},
        ),
        (
            {"TESSARIN_API_KEY": "", "TESSARIN_COMPUTE_POOL": "gpu-pool", "CF_ACCESS_TOKEN": "from-env"},
            {"default_headers": {"cf-access-token": "from-arg", "user-agent": "mine"}},
            "/api/v1/recipe?project=default&compute_pool=gpu-pool&ttl_after_disconnect_s=30&num_gpus=1",
            # An empty key is sent as "Bearer " (the reading side drops the trailing blank).
            {"Authorization": "Bearer", "cf-access-token": "from-env", "user-agent": "mine"},
        ),
        (
            {"TESSARIN_PROJECT": ""},
            {"api_key": "arg", "job_id": "j2", "default_headers": {"User-Agent": "x"}},
            "/api/v1/recipe?project=&compute_pool=default&job_id=j2&ttl_after_disconnect_s=30&num_gpus=1",
            {"Authorization": "Bearer arg", "User-Agent": "x", "user-agent": "velmora-client/0.1.0"},
        ),
    ],
)
def test_parameters_come_from_arguments_then_the_environment(fake_worker, monkeypatch, env, kwargs, path, headers):
    for name, value in env.items():
        monkeypatch.setenv(name, value)
    worker = fake_worker()
    client = open_client(worker, 1, **kwargs)
    handshake = worker.wait(handshakes=1)["handshakes"][0]
    assert handshake["path"] == path
    for name, value in headers.items():
        assert [v for k, v in headers_of(handshake) if k == name] == [value]
    client.close()


@pytest.mark.parametrize(
    "config, message",
    [
        ({"refuse": {"status": 403, "headers": [["x-error-message", "invalid api key"]]}},
         "Connection closed while waiting for resources"),
        ({"first_message": {"SessionId": "67e55044-10b1-426f-9247-bb680e5fe0c8"}},
         "protocol error: the server should first send its version of the protocol. Something different was received"),
        ({"send_session_id": False, "events_before_session_id": [{"Error": "no GPUs for you"}]}, "no GPUs for you"),
    ],
)
def test_failed_openings_raise_velmora_error(fake_worker, config, message):
    worker = fake_worker(**config)
    with pytest.raises(VelmoraError) as raised:
        open_client(worker, 1)
    assert raised.value.args == (message,)


def test_a_foreign_protocol_is_refused_with_both_hashes(fake_worker):
    worker = fake_worker(protocol_text="{}")
    with pytest.raises(VelmoraError) as raised:
        open_client(worker, 1)
    text = raised.value.args[0]
    assert text.startswith("Cannot establish connection: mismatch between the velmora client protocol (hash=")
    assert "(hash=bf21a9e8fbc5a3846fb05b4fa0859e0917b2202f). The user might want to update its velmora client. " in text
    assert text.endswith(" ")


def test_bad_addresses_and_arguments():
    with pytest.raises(VelmoraError) as raised:
        asyncio.run(asyncio.wait_for(velmora_client.get_client("ws://:9000", 1), 20))
    assert raised.value.args == ("InvalidUri: empty host",)
    with pytest.raises(OverflowError):
        velmora_client.get_client("ws://h", -1)
    with pytest.raises(TypeError):
        velmora_client.get_client(b"ws://h", 1)


def test_close_and_with_return_none_and_a_closed_session_closes_at_once(fake_worker):
    worker = fake_worker()
    client = open_client(worker, 1)
    with client as entered:
        assert entered is client
    data = [m for m in worker.wait(data=2)["received"] if m["frame"] == "Data"]
    assert [(m["kind"], m["seq"]) for m in data] == [("Event", 1), ("Closed", 2)]
    started = time.monotonic()
    assert client.close() is None
    assert time.monotonic() - started < 1
    assert client.session_id()  # the object stays usable
    with pytest.raises(OverflowError):
        client.model("m", kv_cache_len=2**32)
    with pytest.raises(OverflowError):
        client.model("m", tokens_to_generate=-1)


def test_an_unawaited_get_client_starts_nothing_and_two_awaited_open_two_sessions(fake_worker):
    worker = fake_worker()
    coroutine = velmora_client.get_client(worker.address(), 1)
    assert coroutine.__name__ == "get_client"
    coroutine.close()

    async def two():
        return await asyncio.wait_for(
            asyncio.gather(velmora_client.get_client(worker.address(), 1), velmora_client.get_client(worker.address(), 1)),
            20,
        )

    first, second = asyncio.run(two())
    assert first.session_id() != second.session_id()
    assert worker.state()["connections"] == 2
    first.close()
    second.close()


def test_short_soak_every_request_gets_its_own_reply_once_across_cuts(fake_worker):
    testing = pytest.importorskip("_velmora_testing")
    worker = fake_worker(
        replies={"Tokenize": [{"EchoData": True}]},
        seed=3,
        random_cuts={"left": 4, "probability": 0.004, "points": ["before_ack", "after_reply", "mid_frame", "during_resend"]},
    )
    replies = {}

    async def run():
        session = await asyncio.wait_for(testing.open_worker_session(worker.address(), 1, 20), 20)
        counter = iter(range(300))

        async def waiter():
            for i in counter:
                replies[i] = await session.tokenize(str(i))

        await asyncio.wait_for(asyncio.gather(*(waiter() for _ in range(100))), 60)
        session.close()

    asyncio.run(run())
    assert sorted(replies) == list(range(300))
    assert all(reply[1] == i for i, reply in replies.items())
    ids = [reply[0] for reply in replies.values()]
    assert len(set(ids)) == len(ids)
    state = worker.state()
    # The job request, every request once, and the final close message.
    assert state["applied"][0] == list(range(1, 303))
    assert state["cuts"] >= 1
