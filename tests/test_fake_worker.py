"""The fake worker peer itself: its handshake refusal and its records, seen from a plain socket."""

import base64
import os
import socket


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
