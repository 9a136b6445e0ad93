"""The fake worker peer itself: its handshake refusal and its records, seen from a plain socket."""

import base64
import os
import socket

import pytest


def upgrade(port, extra=""):
    key = base64.b64encode(os.urandom(16)).decode()
    request = (
        f"GET /api/v1/recipe?num_gpus=1 HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUpgrade: websocket\r\n"
        f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n"
        f"Sec-WebSocket-Protocol: application/postcard\r\n{extra}\r\n"
    )
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(request.encode())
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = s.recv(4096)
            if not chunk:
                break
            data += chunk
        return data.decode(errors="replace")


def test_refusal_and_accepted_upgrade_are_recorded(fake_worker):
    worker = fake_worker(refuse={"status": 403, "headers": [["x-error-message", "invalid api key"]], "times": 1})
    refused = upgrade(worker.port, "Authorization: Bearer k\r\n")
    assert refused.startswith("HTTP/1.1 403 ")
    assert "x-error-message: invalid api key" in refused
    accepted = upgrade(worker.port)
    assert accepted.startswith("HTTP/1.1 101 ")
    assert "Sec-WebSocket-Protocol: application/postcard" in accepted
    state = worker.wait(handshakes=2)
    assert state["handshakes"][0]["path"] == "/api/v1/recipe?num_gpus=1"
    assert ["Authorization", "Bearer k"] in state["handshakes"][0]["headers"]


def test_the_toy_model_answers_the_requests_no_recipe_of_the_example_sends(fake_worker):
    """The example job covers spawning, generation, serialisation, PPO and the optimizer step; these are
    the toy model's other answers, as the client reads them."""
    import velmora_client as vc
    from worker_fixtures import run

    worker = fake_worker(model={"spawn_steps": 2})
    client = run(vc.get_client(worker.address(), 1))
    try:
        builder = client.model("model_registry://toy")
        model = run(run(builder.spawn_train_with_progress("m", 64)).get())
        thread = vc.StringThread([("user", "hi")])
        calls = [
            (model.tokenize("hé"), [104 + 16, 0xC3 + 16, 0xA9 + 16]),
            (model.detokenize([104 + 16, 105 + 16]), "hi"),
            (model.char_to_token_rewards("hé", [1.0, 2.0]), [1.0, 1.0, 1.0]),
            (model.raw_token_create([104 + 16]), [ord(c) + 16 for c in "You said: h"]),
            (model.raw_string_create("hi"), "You said: hi"),
            (model.load("s3://weights"), ()),
            (model.train_tangents([1, 2, 3], [], [0.5, -0.5], [2, 3]), ()),
            (model.train_language_modelling(thread.assistant("yo")), ()),
        ]
        for call, expected in calls:
            assert run(call) == expected
        assert len(run(model.embed([20, 21]))) == 8
        assert run(model.score_last_token(thread)) == run(model.score_last_token(thread))
        logs = run(model.optim_step(0.5, 0.0, 10.0, False))
        # Trained since the step: the two tangent targets and the six weighted tokens of the thread.
        assert set(logs) == {"loss", "grad_norm", "lr", "tokens"} and (logs["lr"], logs["tokens"]) == (0.5, 2 + 6)
        turns = run(model.thread_with_tools(thread, ["tool://clock"])).get_fragments()
        assert [role for role, _ in turns] == ["assistant", "tool", "assistant"]
        assert turns[0][1][0]["name"] == "tool://clock"
        # A model that is gone is an error of the request, as on a real worker.
        run(model.dealloc())
        with pytest.raises(vc.VelmoraError, match="^KestrionError: model 'm' is not spawned$"):
            run(model.tokenize("hi"))
    finally:
        client.close()


@pytest.mark.parametrize("when", ["as the connection ends", "between connections"])
def test_a_numbered_reply_the_worker_could_not_send_is_kept_for_the_next_connection(fake_worker, when):
    """As a worker keeps what it sent until the client acknowledges it: a reply sent when the connection has
    just ended, or while there is none, reaches its caller on the next connection."""
    import asyncio

    from worker_fixtures import call_under_way, open_session, until

    worker = fake_worker(unanswered=["Tokenize"])
    session = open_session(worker)
    reply = {"cmd": "send", "response": {"req_id": 2, "reply": {"IntArray": [4]}}}

    async def run():
        call = await call_under_way(session, worker)
        worker.configure(upgrade_delays=[0.5])
        if when == "as the connection ends":
            worker.command({"cmd": "drop"})
            assert worker.command(reply)["ok"]
        else:
            worker.command({"cmd": "drop"})
            assert until(lambda: not worker.state()["connected"])
            assert worker.command(reply) == {"ok": True, "kept": True}
        return await asyncio.wait_for(call, 10)

    assert asyncio.run(run()) == [4]
    assert worker.state()["connections"] == 2
    session.close()
