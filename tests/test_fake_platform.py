"""The fake platform as the control-plane tests use it: scripted replies in order, then the defaults,
records of what it received, its faults, and a clean slate for every test."""
import http.client
import json

import pytest


def send(fake, method, path, body=b"", headers=None, port=None):
    connection = http.client.HTTPConnection("127.0.0.1", port or fake.port, timeout=10)
    connection.request(method, path, body=body, headers=headers or {})
    reply = connection.getresponse()
    try:
        return reply.status, dict(reply.getheaders()), reply.read()
    finally:
        connection.close()


def graphql(operation):
    return json.dumps({"operationName": operation, "variables": {}, "query": "..."}).encode()


def test_scripted_replies_then_defaults_and_records(fake_platform):
    fake_platform.script("graphql:GetDataset", {"status": 503, "body": "busy"},
                         {"json": {"data": {"dataset": None}}})
    assert send(fake_platform, "POST", "/api/graphql", graphql("GetDataset"))[::2] == (503, b"busy")
    status, headers, body = send(fake_platform, "POST", "/api/graphql", graphql("GetDataset"),
                                 {"Authorization": "Bearer t"})
    assert (status, json.loads(body)) == (200, {"data": {"dataset": None}})
    assert json.loads(send(fake_platform, "POST", "/api/graphql", graphql("GetDataset"))[2])["data"]["dataset"]
    assert json.loads(send(fake_platform, "POST", "/api/v1/upload/init", b"{}")[2]) == {"session_id": "session-1"}
    send(fake_platform, "POST", "/api/v1/upload/part?session_id=a+b&part_number=1", b"\x00\xff")

    records = fake_platform.requests()
    assert [r["key"] for r in records] == ["graphql:GetDataset"] * 3 + ["upload_init", "upload_part"]
    assert records[1]["headers"]["authorization"] == "Bearer t"
    assert json.loads(records[1]["body"])["operationName"] == "GetDataset"
    part = fake_platform.requests("upload_part")[0]
    assert (part["query"], part["body_size"], part["body_b64"]) == ("session_id=a+b&part_number=1", 2, "AP8=")


def test_every_test_starts_clean_and_faults(fake_platform):
    assert fake_platform.requests() == []
    fake_platform.script("GET /moved", {"redirect": {"port": "other", "path": "/there"}})
    status, headers, _ = send(fake_platform, "GET", "/moved")
    assert (status, headers["Location"]) == (302, f"{fake_platform.other_endpoint}/there")

    fake_platform.script("GET /cut", {"size": 100000, "fault": "reset_mid_body"})
    with pytest.raises((http.client.IncompleteRead, ConnectionError)):
        send(fake_platform, "GET", "/cut")
    assert [r["port"] for r in fake_platform.requests()] == ["main", "main"]
