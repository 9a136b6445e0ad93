"""`ControlPlaneClient` against the fake platform: the model, grader and dataset queries, downloads,
artifacts, recipes and file upload, checking what the platform received and what Python gets back."""
import asyncio
import base64
import hashlib
import json
import os
import re
import sys

import pytest

import velmora_client as vc
from control_plane_support import client, shared_client  # noqa: F401  (fixtures)
from control_plane_support import ARTIFACT, JOB, PROJECT, TOKEN, data, run, variables
from velmora_client.runtime import data as host_data

UPPER_ID = ARTIFACT.upper()




def raised_text(call):
    with pytest.raises(vc.VelmoraError) as raised:
        call()
    (text,) = raised.value.args
    return text


# ---- model configuration --------------------------------------------------------------------


def model(**fields):
    reply = {"id": UPPER_ID, "key": "llama-key", "velmoraUrl": "vel://llama", "computeConfig": None,
             "externalProviderData": None}
    reply.update(fields)
    return data({"model": reply})


@pytest.mark.parametrize(
    "reply, expected",
    [
        (model(), (None, None, None, None)),
        (model(computeConfig={"tp": 8, "maxSeqLen": 8192, "kvCacheLen": 65536}), (8, 65536, 8192, None)),
        (model(externalProviderData={"provider": "p", "extraParams": None}), (None, None, None, None)),
        (model(externalProviderData={"provider": "p", "extraParams": "{}"}), (None, None, None, "{}")),
    ],
)
def test_model_config(client, fake_platform, reply, expected):
    fake_platform.script("graphql:GetModelConfig", reply)
    config = run(client.get_model_config(ARTIFACT))
    assert (config.model_id, config.model_key, config.velmora_url) == (ARTIFACT, "llama-key", "vel://llama")
    assert (config.tp, config.kv_cache_len, config.max_seq_len, config.extra_params) == expected
    assert variables(fake_platform, "GetModelConfig") == [{"idOrKey": ARTIFACT}]
    assert fake_platform.requests()[0]["headers"]["authorization"] == f"Bearer {TOKEN}"


@pytest.mark.parametrize(
    "reply, message",
    [
        (data({"model": None}), "Model 'Llama Key' not found"),
        ({"status": 500, "body": "boom"}, "Failed to get model config: HTTP status error: 500 Internal Server Error - boom"),
        ({"json": {"errors": [{"message": "denied"}]}},
         'Failed to get model config: GraphQL errors: [Error { message: "denied", locations: None, path: None, '
         "extensions: None }]"),
        (model(computeConfig={"tp": 4294967296, "maxSeqLen": 1, "kvCacheLen": 1}),
         "Invalid model config for 'Llama Key': computeConfig.tp 4294967296 does not fit in an unsigned 32-bit integer"),
    ],
)
def test_model_config_failures(client, fake_platform, reply, message):
    fake_platform.script("graphql:GetModelConfig", reply)
    assert raised_text(lambda: run(client.get_model_config("Llama Key"))) == message


def test_model_config_with_errors_beside_its_data(client, fake_platform):
    reply = model()
    reply["json"]["errors"] = [{"message": "partial"}]
    fake_platform.script("graphql:GetModelConfig", reply)
    assert run(client.get_model_config("m")).model_key == "llama-key"


def test_queries_run_side_by_side_and_outlive_a_cancelled_await(client, fake_platform):
    fake_platform.script("graphql:GetModelConfig", {"delay": 1, **model(key="slow")}, model(key="fast"))

    async def main():
        slow = asyncio.ensure_future(client.get_model_config("a"))
        while not fake_platform.requests():
            await asyncio.sleep(0.01)
        fast = await client.get_model_config("b")
        assert not slow.done()
        slow.cancel()
        with pytest.raises(asyncio.CancelledError):
            await slow
        return fast.model_key

    assert run(main()) == "fast"
    # The cancelled query's request was not taken back; the client keeps working.
    assert len(fake_platform.requests("graphql:GetModelConfig")) == 2
    assert run(client.get_model_config("c")).model_key == "model"  # the fake's default reply


def test_queries_in_flight_leave_room_for_the_heartbeat_and_abandoned_ones_for_later_operations(
        run_python, fake_platform):
    # 70 queries against a platform that answers them after 8 s: more than the pool has threads. While
    # they wait, a heartbeat still goes out at once; once their awaits are cancelled, a new query and a new
    # heartbeat do not wait behind them either.
    fake_platform.script("graphql:GetModelConfig", *[{"delay": 8, **model()}] * 70)
    code = f"""
import asyncio, json, time, urllib.request, velmora_client as vc
def heartbeats():
    with urllib.request.urlopen("{fake_platform.endpoint}/_fake/requests", timeout=10) as reply:
        return sum(r["key"] == "graphql:UpdateJobProgress" for r in json.loads(reply.read()))
def seconds_until_heartbeat(count):
    start = time.monotonic()
    while heartbeats() < count and time.monotonic() - start < 20:
        time.sleep(0.02)
    return round(time.monotonic() - start)
async def main(client):
    queries = [asyncio.ensure_future(client.get_model_config(f"m{{i}}")) for i in range(70)]
    await asyncio.sleep(1)
    client.job_heartbeat("{JOB}", 3600)
    print("heartbeat beside live queries:", seconds_until_heartbeat(1))
    for query in queries:
        query.cancel()
    await asyncio.gather(*queries, return_exceptions=True)
    start = time.monotonic()
    await asyncio.wait_for(client.get_dataset_config("d"), 30)
    print("query after abandoned ones:", round(time.monotonic() - start))
    client.job_heartbeat("{JOB}", 3600)
    print("heartbeat after abandoned ones:", seconds_until_heartbeat(2))
    client.stop_heartbeat()
asyncio.run(main(vc.ControlPlaneClient("{fake_platform.endpoint}", "t", "p")))
"""
    done = run_python(code, env={"NO_COLOR": "1", "TESSARIN_LOGGING_LEVEL": "off"})
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == [
        "heartbeat beside live queries: 0",
        "query after abandoned ones: 0",
        "heartbeat after abandoned ones: 0",
    ]


def test_a_query_coroutine_is_awaited_once(client):
    async def main():
        coroutine = client.get_model_config("m")
        await coroutine
        with pytest.raises(RuntimeError, match="^cannot reuse already awaited coroutine$"):
            await coroutine

    run(main())


# ---- grader configuration ------------------------------------------------------------------------

NIL = "00000000-0000-0000-0000-000000000000"
MODEL = {"key": "judge-model", "velmoraUrl": "vel://judge"}
EXAMPLE = {"input": [{"role": "user", "content": "Is it?"}, {"role": "assistant", "content": "Yes"}],
           "output": "pass", "pass": True, "reasoning": None}


def grader(config, **fields):
    reply = {"id": UPPER_ID, "key": "platform-key", "name": "My grader", "graderType": "JUDGE", "graderConfig": config}
    reply.update(fields)
    return data({"grader": reply})


def example_dict(example_id):
    return {"id": example_id, "input": [{"role": "user", "content": "Is it?", "metadata": None},
                                        {"role": "assistant", "content": "Yes", "metadata": None}],
            "reasoning": None, "output": "pass", "pass": True}


GRADERS = [
    ({"__typename": "JudgeConfigOutput", "model": MODEL, "criteria": "be fair", "userTemplate": "u",
      "systemTemplate": "s", "examples": [EXAMPLE, EXAMPLE]},
     {"type": "Judge", "model_uri": "vel://judge", "model_key": "judge-model", "criteria": "be fair",
      "examples": [example_dict(...), example_dict(...)], "system_template": "s", "user_template": "u"}),
    ({"model": MODEL, "criteria": "c", "userTemplate": "u", "systemTemplate": "s", "examples": [],
      "__typename": "JudgeConfigOutput"},
     {"type": "Judge", "model_uri": "vel://judge", "model_key": "judge-model", "criteria": "c", "examples": [],
      "system_template": "s", "user_template": "u"}),
    ({"__typename": "PrebuiltConfigOutput", "model": MODEL, "criteria": {"key": "FAITHFULNESS"}},
     {"type": "Prebuilt", "prebuilt_config_key": "Faithfulness", "model_uri": "vel://judge", "model_key": "judge-model"}),
    ({"__typename": "PrebuiltConfigOutput", "model": MODEL, "criteria": {"key": "ANSWER_RELEVANCY"}},
     {"type": "Prebuilt", "prebuilt_config_key": "AnswerRelevancy", "model_uri": "vel://judge",
      "model_key": "judge-model"}),
    ({"__typename": "PrebuiltConfigOutput", "model": MODEL, "criteria": {"key": "CONTEXT_RELEVANCY"}},
     {"type": "Prebuilt", "prebuilt_config_key": "ContextRelevancy", "model_uri": "vel://judge",
      "model_key": "judge-model"}),
    ({"__typename": "RemoteConfigOutput", "url": "http://grade", "version": "v2", "description": "remote"},
     {"type": "Remote", "url": "http://grade", "version": "v2", "description": "remote"}),
    ({"__typename": "FunctionConfigOutput", "sourceCode": None, "description": None},
     {"type": "Function", "source_code": None, "description": None}),
    ({"__typename": "FunctionConfigOutput", "sourceCode": "def f(): ...", "description": "fn"},
     {"type": "Function", "source_code": "def f(): ...", "description": "fn"}),
]


@pytest.fixture
def validated(monkeypatch):
    """Makes `TessarinGrader.model_validate` give back the dict it was handed, to compare it whole."""
    monkeypatch.setattr(host_data.TessarinGrader, "model_validate", classmethod(lambda cls, value: value))


@pytest.mark.parametrize("reply_config, config", GRADERS)
def test_grader_dict_given_to_the_host(client, fake_platform, validated, reply_config, config):
    fake_platform.script("graphql:GetGrader", grader(reply_config))
    handed = run(client.get_grader_config("asked-key"))
    examples = handed["config"].get("examples", [])
    for example in examples:
        assert re.fullmatch(r"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}", example["id"])
    assert len({e["id"] for e in examples}) == len(examples)
    expected_examples = [example_dict(e["id"]) for e in examples]
    expected = {"grader_id": ARTIFACT, "key": "asked-key", "metric_id": NIL, "name": "My grader",
                "config": {**config, **({"examples": expected_examples} if "examples" in config else {})}}
    assert handed == expected
    assert list(handed) == list(expected) and list(handed["config"]) == list(expected["config"])
    assert variables(fake_platform, "GetGrader") == [{"id": "asked-key", "project": PROJECT}]


def test_grader_is_the_host_model_with_fresh_example_ids(client, fake_platform):
    config = GRADERS[0][0]
    fake_platform.script("graphql:GetGrader", grader(config), grader(config))
    first = run(client.get_grader_config("k"))
    second = run(client.get_grader_config("k"))
    assert isinstance(first, host_data.TessarinGrader)
    assert str(first.grader_id) == ARTIFACT and first.key == "k" and str(first.metric_id) == NIL
    ids = {str(e.id) for e in first.config.examples + second.config.examples}
    assert len(ids) == 4


@pytest.mark.parametrize(
    "reply, message",
    [
        (grader({"__typename": "CustomConfigOutput", "description": "c"}),
         "Failed to convert grader config: Custom graders not supported via control plane"),
        (grader({"__typename": "PrebuiltConfigOutput", "model": MODEL, "criteria": {"key": "faithfulness"}}),
         "Failed to convert grader config: Unknown prebuilt criteria key: faithfulness"),
        (data({"grader": None}),
         'Failed to get grader: Failed to parse JSON response: invalid type: null, expected struct GetGraderGrader '
         'at line 1 column 24. Body preview: {"data": {"grader": null}}'),
        ({"status": 404, "body": "?"}, "Failed to get grader: HTTP status error: 404 Not Found - ?"),
    ],
)
def test_grader_failures(client, fake_platform, reply, message):
    fake_platform.script("graphql:GetGrader", reply)
    assert raised_text(lambda: run(client.get_grader_config("k"))) == message


def test_grader_refused_by_the_host(client, fake_platform, monkeypatch):
    def refuse(cls, value):
        raise host_data.ValidationError("no such grader")

    monkeypatch.setattr(host_data.TessarinGrader, "model_validate", classmethod(refuse))
    fake_platform.script("graphql:GetGrader", *[grader(GRADERS[5][0])] * 2)
    assert raised_text(lambda: run(client.get_grader_config("k"))) == "Python error: ValidationError: no such grader"
    monkeypatch.setitem(sys.modules, "velmora_client.runtime.data", None)
    text = raised_text(lambda: run(client.get_grader_config("k")))
    assert text.startswith("Python error: ModuleNotFoundError: import of velmora_client.runtime.data halted")


# ---- datasets ----------------------------------------------------------------------------------------


def dataset(download_url="/files/d.jsonl", **fields):
    reply = {"id": UPPER_ID, "key": "ds", "name": "Dataset", "kind": "PROMPT_COMPLETION", "downloadUrl": download_url}
    reply.update(fields)
    return data({"dataset": reply})


@pytest.mark.parametrize(
    "endpoint_path, download_url, url_tail",
    [
        ("", "/files/d.jsonl", "/files/d.jsonl?format=recipe"),
        ("/", "files/d.jsonl", "/files/d.jsonl?format=recipe"),
        ("/root//", "/d", "/root/d?format=recipe"),
        ("/root", "d", "/root/d?format=recipe"),
        ("", "", "/?format=recipe"),
        ("", "/d?x=1&format=csv", "/d?x=1&format=csv&format=recipe"),
        ("", "/d?", "/d?format=recipe"),
        ("", "/d#part", "/d?format=recipe#part"),
        ("", "/d name", "/d%20name?format=recipe"),
        ("", "https://other.example/x", "/https://other.example/x?format=recipe"),
    ],
)
def test_dataset_config_download_url(fake_platform, endpoint_path, download_url, url_tail):
    client = vc.ControlPlaneClient(fake_platform.endpoint + endpoint_path, TOKEN, PROJECT)
    fake_platform.script("graphql:GetDataset", dataset(download_url))
    config = run(client.get_dataset_config("ds"))
    assert config.file_path == fake_platform.endpoint + url_tail
    assert variables(fake_platform, "GetDataset") == [{"idOrKey": "ds", "project": PROJECT}]


def test_dataset_config_fields(fake_platform):
    client = vc.ControlPlaneClient(fake_platform.endpoint.replace("http", "HTTP"), TOKEN, PROJECT)
    fake_platform.script("graphql:GetDataset", dataset(key=None, kind='NEW "kind"'), dataset(kind="PREFERENCE"))
    config = run(client.get_dataset_config(UPPER_ID))
    assert (config.dataset_id, config.dataset_key, config.name, config.kind) == (
        ARTIFACT, "", "Dataset", 'Other("NEW \\"kind\\"")')
    assert config.file_path.startswith("http://127.0.0.1:")
    assert run(client.get_dataset_config("ds")).kind == "PREFERENCE"


@pytest.mark.parametrize(
    "reply, message",
    [
        (data({"dataset": None}), "Dataset 'ds' not found for project 'proj'"),
        ({"status": 500, "body": "boom"},
         "Failed to get dataset 'ds' for project 'proj' from {endpoint}: HTTP status error: 500 Internal Server Error - boom"),
    ],
)
def test_dataset_lookup_failures(client, fake_platform, tmp_path, reply, message):
    dest = tmp_path / "d.jsonl"
    for call in (lambda: run(client.get_dataset_config("ds")), lambda: client.download_dataset("ds", str(dest))):
        fake_platform.script("graphql:GetDataset", reply)
        assert raised_text(call) == message.format(endpoint=fake_platform.endpoint)
    assert [r["method"] for r in fake_platform.requests()] == ["POST", "POST"]
    assert not dest.exists()


def test_download_dataset(client, fake_platform, tmp_path, monkeypatch):
    body = b"line 1\nline 2\n"
    fake_platform.script("GET /files/d.jsonl", {"body_b64": base64.b64encode(body).decode()})
    fake_platform.script("graphql:GetDataset", dataset())
    monkeypatch.chdir(tmp_path)
    config = client.download_dataset("ds", "d.jsonl")
    assert type(config).__name__ == "DatasetConfigResponse"
    assert (config.dataset_id, config.dataset_key, config.file_path, config.kind) == (
        ARTIFACT, "ds", "d.jsonl", "PROMPT_COMPLETION")
    assert (tmp_path / "d.jsonl").read_bytes() == body
    get = fake_platform.requests("GET /files/d.jsonl")[0]
    assert (get["query"], get["headers"]["authorization"]) == ("format=recipe", f"Bearer {TOKEN}")

    fake_platform.script("graphql:GetDataset", dataset())
    assert raised_text(lambda: client.download_dataset("ds", "again.jsonl")) == (
        "Failed to download dataset: HTTP status error: 404 Not Found - not found")


def test_download_file(client, fake_platform, tmp_path):
    fake_platform.script("GET /api/files/a.bin", {"size": 300000})
    fake_platform.script("GET /elsewhere", {"body": "x"})
    dest = tmp_path / "a.bin"
    assert client.download_file("files/a.bin", str(dest)) is None  # relative to the platform's API base
    assert dest.stat().st_size == 300000
    client.download_file(fake_platform.endpoint + "/elsewhere", str(tmp_path / "b"))
    assert (tmp_path / "b").read_bytes() == b"x"
    assert raised_text(lambda: client.download_file("files/missing", str(tmp_path / "c"))) == (
        "Failed to download file: HTTP status error: 404 Not Found - not found")
    assert raised_text(lambda: client.download_file("http://[::1", str(tmp_path / "c"))) == (
        "Failed to download file: URL parse error: invalid IPv6 address")


# ---- artifacts and recipes -------------------------------------------------------------------------


def artifact(kind="CHECKPOINT", metadata=None, download_url="/files/artifact.bin"):
    return data({"artifact": {"id": ARTIFACT, "jobId": JOB, "kind": kind, "metadata": metadata,
                              "downloadUrl": download_url}})


def test_checkpoint_metadata(client, fake_platform):
    metadata = {"z": 1, "a": [1.5, None, "é\n"], "m": {"n": -2, "big": 123456789012345678901234567890}}
    fake_platform.script("graphql:GetArtifact", artifact(metadata=metadata), artifact(metadata={}),
                         artifact(metadata=None))
    # Members in the reply's order; an integer beyond 64 bits was read as a float.
    assert client.get_checkpoint_metadata("urn:uuid:" + UPPER_ID) == (
        '{"z":1,"a":[1.5,null,"é\\n"],"m":{"n":-2,"big":1.2345678901234568e+29}}')
    assert client.get_checkpoint_metadata(ARTIFACT) == "{}"
    assert client.get_checkpoint_metadata(ARTIFACT) == "null"
    assert variables(fake_platform, "GetArtifact") == [{"project": PROJECT, "id": ARTIFACT}] * 3


@pytest.mark.parametrize(
    "reply, message",
    [
        (artifact(kind="MODEL"), f"Artifact '{UPPER_ID}' is not a checkpoint (kind: MODEL)"),
        (artifact(kind="NEW"), f"Artifact '{UPPER_ID}' is not a checkpoint (kind: Other(\"NEW\"))"),
        (data({"artifact": None}), f"Artifact '{UPPER_ID}' not found"),
        ({"status": 403, "body": "no"}, f"Failed to get artifact '{UPPER_ID}': HTTP status error: 403 Forbidden - no"),
    ],
)
def test_checkpoint_metadata_failures(client, fake_platform, reply, message):
    fake_platform.script("graphql:GetArtifact", reply)
    assert raised_text(lambda: client.get_checkpoint_metadata(UPPER_ID)) == message


@pytest.mark.parametrize(
    "endpoint_path, download_url, path",
    [
        ("///", "/files/a.bin", "/files/a.bin"),
        ("", "files/a.bin", "/files/a.bin"),
        ("/root", "/files/a.bin", "/root/files/a.bin"),
        ("", "", "/"),
        ("", "http://elsewhere/a.bin", "/http://elsewhere/a.bin"),
    ],
)
def test_download_artifact_joins_its_url_to_the_endpoint(fake_platform, tmp_path, endpoint_path, download_url, path):
    client = vc.ControlPlaneClient(fake_platform.endpoint + endpoint_path, TOKEN, PROJECT)
    fake_platform.script("graphql:GetArtifact", artifact(kind="EVALUATION", download_url=download_url))
    fake_platform.script("GET " + path, {"body": "artifact"})
    assert client.download_artifact(ARTIFACT, str(tmp_path / "a")) is None
    (get,) = fake_platform.requests()[1:]
    assert (get["method"], get["path"], get["query"]) == ("GET", path, "")
    assert (tmp_path / "a").read_text() == "artifact"


@pytest.mark.parametrize(
    "artifact_id, reply, message",
    [
        ("nope", None, "Invalid artifact_id: invalid character: expected an optional prefix of `urn:uuid:` followed by "
                       "[0-9a-fA-F-], found `n` at 1"),
        (UPPER_ID, data({"artifact": None}), f"Artifact '{UPPER_ID}' not found"),
        (UPPER_ID, artifact(download_url=None), f"Artifact '{UPPER_ID}' has no download URL"),
        (UPPER_ID, artifact(download_url="/files/gone"),
         f"Failed to download artifact '{UPPER_ID}': HTTP status error: 404 Not Found - not found"),
    ],
)
def test_download_artifact_failures(client, fake_platform, tmp_path, artifact_id, reply, message):
    if reply:
        fake_platform.script("graphql:GetArtifact", reply)
    assert raised_text(lambda: client.download_artifact(artifact_id, str(tmp_path / "a"))) == message
    assert not (tmp_path / "a").exists()


@pytest.mark.parametrize(
    "reply, result",
    [
        (data({"customRecipe": {"id": ARTIFACT, "key": None, "name": "r", "jsonSchema": None,
                                "downloadUrl": "relative/recipe.py"}}), "relative/recipe.py"),
        (data({"customRecipe": None}), "Recipe 'my recipe' not found"),
        (data({"customRecipe": {"id": ARTIFACT, "key": "k", "name": "r", "jsonSchema": {}, "downloadUrl": None}}),
         "Recipe 'my recipe' does not have a download URL"),
        ({"status": 502, "body": "gateway"}, None),
    ],
)
def test_recipe_download_url(client, fake_platform, reply, result):
    fake_platform.script("graphql:GetRecipe", reply, *([reply] * 5 if result is None else []))
    if result == "relative/recipe.py":
        assert client.get_recipe_download_url("my recipe") == result
    elif result is not None:
        assert raised_text(lambda: client.get_recipe_download_url("my recipe")) == result
    else:
        return  # the transient case is covered by the retry test of the job events
    assert variables(fake_platform, "GetRecipe") == [{"project": PROJECT, "idOrKey": "my recipe"}]


# ---- upload ------------------------------------------------------------------------------------------


def upload_requests(fake):
    return [(r["key"], r["query"], r["body_size"]) for r in fake.requests()]


def test_upload_of_an_empty_and_a_small_file(client, fake_platform, tmp_path):
    empty = tmp_path / "empty"
    empty.write_bytes(b"")
    assert client.upload_file(str(empty)) == "session-1"
    init = json.loads(fake_platform.requests("upload_init")[0]["body"])
    assert init == {"content_type": "application/octet-stream", "metadata": None, "total_parts_count": 1}
    assert upload_requests(fake_platform) == [
        ("upload_init", "", len(fake_platform.requests("upload_init")[0]["body"])),
        ("upload_part", "session_id=session-1&part_number=1", 0),
    ]

    small = tmp_path / "small.csv"
    small.write_bytes(b"a,b\n1,2\n")
    assert client.upload_file(file_path=str(small), content_type="text/csv; charset=utf-8") == "session-2"
    init = json.loads(fake_platform.requests("upload_init")[1]["body"])
    assert init["content_type"] == "text/csv; charset=utf-8"
    part = fake_platform.requests("upload_part")[1]
    assert part["body"] == "a,b\n1,2\n" and part["headers"]["authorization"] == f"Bearer {TOKEN}"


def test_upload_splits_at_five_mebibytes(client, fake_platform, tmp_path):
    fake_platform.configure(hash_bodies=True)
    path = tmp_path / "big"
    content = os.urandom(5 * 1024 * 1024 + 1)
    path.write_bytes(content)
    assert client.upload_file(str(path)) == "session-1"
    assert json.loads(fake_platform.requests("upload_init")[0]["body"])["total_parts_count"] == 2
    parts = fake_platform.requests("upload_part")
    assert [(p["query"], p["body_size"]) for p in parts] == [
        ("session_id=session-1&part_number=1", 5 * 1024 * 1024),
        ("session_id=session-1&part_number=2", 1),
    ]
    assert parts[0]["body_sha256"] == hashlib.sha256(content[:-1]).hexdigest()
    assert parts[1]["body_b64"] == base64.b64encode(content[-1:]).decode()


def test_upload_failures(client, fake_platform, tmp_path):
    path = tmp_path / "f"
    path.write_bytes(b"data")
    assert raised_text(lambda: client.upload_file(str(tmp_path / "nope"))) == (
        f"Failed to get file metadata '{tmp_path / 'nope'}': No such file or directory (os error 2)")
    with pytest.raises(TypeError, match="^argument 'content_type': 'NoneType' object cannot be converted to 'str'$"):
        client.upload_file(str(path), None)
    with pytest.raises(TypeError, match="^argument 'file_path': 'PosixPath' object cannot be converted to 'str'$"):
        client.upload_file(path)
    assert fake_platform.requests() == []

    fake_platform.script("upload_init", {"status": 400, "body": "no"})
    assert raised_text(lambda: client.upload_file(str(path))) == (
        "Failed to init chunked upload: Failed to initialize chunked upload: 400 Bad Request - no")
    assert [r["key"] for r in fake_platform.requests()] == ["upload_init"]

    fake_platform.reset()
    fake_platform.script("upload_part", {"status": 500, "body": "boom"})
    assert raised_text(lambda: client.upload_file(str(path))) == (
        "Failed to upload part 1: Failed to upload part 1: 500 Internal Server Error - boom")
    assert [r["key"] for r in fake_platform.requests()] == ["upload_init", "upload_part", "upload_abort"]
    assert json.loads(fake_platform.requests("upload_abort")[0]["body"]) == {"session_id": "session-1"}
