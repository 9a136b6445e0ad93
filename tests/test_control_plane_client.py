"""`ControlPlaneClient` against the fake platform: construction, its method table, the job events with
the variables the platform receives, waits that give up the interpreter lock, and the heartbeat."""
import json
import math
import threading
import time

import pytest

import velmora_client as vc
from control_plane_support import client, shared_client  # noqa: F401  (fixtures)
from control_plane_support import ARTIFACT, JOB, PROJECT, TOKEN, data, settle, variables, wait_until




# ---- construction ------------------------------------------------------------------------


def test_endpoint_is_kept_normalized_and_the_base_is_its_api_path(fake_platform):
    port = fake_platform.port
    client = vc.ControlPlaneClient(f"HTTP://127.0.0.1:{port}/some/path?q=1#frag", TOKEN, 'p "x", (y)')
    assert repr(client) == f'ControlPlaneClient(api_endpoint=http://127.0.0.1:{port}/some/path?q=1#frag, project=p "x", (y))'
    assert TOKEN not in repr(client)
    assert repr(vc.ControlPlaneClient("HTTPS://Example.COM", TOKEN, "p")) == (
        "ControlPlaneClient(api_endpoint=https://example.com/, project=p)"
    )
    # A password in the endpoint is never shown; the user name is.
    assert repr(vc.ControlPlaneClient("http://me:hunter2@example.com:8080/x", TOKEN, "p")) == (
        "ControlPlaneClient(api_endpoint=http://me:***@example.com:8080/x, project=p)"
    )

    client.mark_running(JOB)
    (request,) = fake_platform.requests()
    assert (request["method"], request["path"], request["query"]) == ("POST", "/api/graphql", "")
    headers = request["headers"]
    assert headers["authorization"] == f"Bearer {TOKEN}"
    assert headers["user-agent"] == "velmora-platform-api-client/0.1.0"
    assert headers["content-type"] == "application/json"
    body = json.loads(request["body"])
    assert list(body) == ["variables", "query", "operationName"]
    assert body["operationName"] == "UpdateJobProgress"
    assert body["query"].startswith("mutation UpdateJobProgress($jobId: UUID!, $event: JobProgressEventInput!) {\r\n")


@pytest.mark.parametrize(
    "endpoint, message",
    [
        ("127.0.0.1:8080", "URL parse error: relative URL without a base"),
        ("http://", "URL parse error: empty host"),
        ("http://host:99999", "URL parse error: invalid port number"),
        ("localhost:8080", "Failed to build API URL: relative URL with a cannot-be-a-base base"),
    ],
)
def test_endpoints_that_cannot_be_used(endpoint, message):
    with pytest.raises(vc.VelmoraError) as raised:
        vc.ControlPlaneClient(endpoint, TOKEN, PROJECT)
    assert raised.value.args == (message,)


def test_constructor_arguments_and_http_settings(monkeypatch):
    with pytest.raises(TypeError, match="^argument 'api_token': 'int' object cannot be converted to 'str'$"):
        vc.ControlPlaneClient("http://h", 1, PROJECT)
    with pytest.raises(TypeError):
        vc.ControlPlaneClient("http://h", TOKEN)
    monkeypatch.setenv("TESSARIN_HTTP_CLIENT__TIMEOUT_SECS", "0")
    with pytest.raises(vc.VelmoraError, match="^Invalid http client configuration: Validation"):
        vc.ControlPlaneClient("http://h", TOKEN, PROJECT)


def test_first_client_runs_the_one_time_set_up_and_starts_threads_only_when_used(run_python, fake_platform):
    code = f"""
import os, velmora_client as vc
def names():
    found = []
    for t in os.listdir("/proc/self/task"):
        try:
            found.append(open(f"/proc/self/task/{{t}}/comm").read().strip())
        except (FileNotFoundError, ProcessLookupError):
            pass  # a thread that ended while the list was read
    return sorted(found)
before = names()
try:
    vc.ControlPlaneClient("http://h", 1, "p")
except TypeError:
    pass
print("after a refused call:", names() == before)
client = vc.ControlPlaneClient("{fake_platform.endpoint}", "t", "p")
print("after construction:", names() == before)
client.mark_running("{JOB}")
print("blocking call:", [n for n in names() if n not in before])
client.get_model_config("m").close()
print("unawaited query:", [n for n in names() if n not in before])
import asyncio
asyncio.run(client.get_model_config("m"))
print("awaited query:", names().count("controle-plane-") >= 3)
del client
import time
deadline = time.monotonic() + 10  # idle pool threads end once woken
while [n for n in names() if n.startswith("controle")] and time.monotonic() < deadline:
    time.sleep(0.01)
print("released:", [n for n in names() if n.startswith("controle")])
"""
    done = run_python(code, env={"NO_COLOR": "1", "TESSARIN_LOGGING_LEVEL": "off"})
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == [
        "after a refused call: True",
        "after construction: True",
        # The caller drives a blocking call; only the blocking pool has a thread.
        "blocking call: ['controle-plane-']",
        "unawaited query: ['controle-plane-']",
        "awaited query: True",
        "released: []",
    ]


# ---- the method table ----------------------------------------------------------------------

METHODS = [
    ("get_grader_config", "($self, grader_key)", "Returns a `TessarinGrader` Pydantic model instance directly."),
    ("get_dataset_config", "($self, dataset_key)", ""),
    ("get_model_config", "($self, model_key)", ""),
    ("register_job_stages", "($self, job_id, stages)", ""),
    (
        "update_job_progress",
        "($self, job_id, stage_key, total_num_samples=None, processed_num_samples=None, monitoring_link=None, "
        "checkpoints=None)",
        "",
    ),
    ("report_job_error", "($self, job_id, error)", ""),
    (
        "register_job_artifact",
        "($self, job_id, artifact_id, name, kind, metadata=None, session_id=None, processing_mode=None)",
        "",
    ),
    (
        "report_checkpoint",
        "($self, job_id, artifact_id, step, completion_percentage, model_checkpoint_names, user_data, stage_name)",
        "",
    ),
    ("mark_running", "($self, job_id)", ""),
    ("complete_job", "($self, job_id)", ""),
    ("job_heartbeat", "($self, job_id, interval_s)", ""),
    ("stop_heartbeat", "($self)", ""),
    (
        "upload_file",
        '($self, file_path, content_type="application/octet-stream")',
        "Upload a file from a local path using chunked upload API.\n\n"
        "Reads the file in chunks to avoid loading the entire file into memory.",
    ),
    ("get_recipe_download_url", "($self, recipe_key)", "Get the download URL for a recipe by its key."),
    ("download_file", "($self, url, dest_path)", "Download a file from a URL and save it to the specified path."),
    (
        "download_dataset",
        "($self, dataset_key, dest_path)",
        "Download a dataset by its key to a local file.\nReturns the local file path where the dataset was saved.",
    ),
    (
        "get_checkpoint_metadata",
        "($self, artifact_id)",
        'Fetch checkpoint artifact metadata as a JSON string.\n\nValidates that the artifact is of kind "checkpoint", '
        "then returns the full\nmetadata object as a JSON string for parsing on the Python side.",
    ),
    (
        "download_artifact",
        "($self, artifact_id, dest_path)",
        "Download an artifact file by its ID to a local path.\n\n"
        "Fetches the artifact's download URL from Tavrilon, then downloads the file.",
    ),
]


def test_methods_in_order_with_signatures_and_docs():
    cls = vc.ControlPlaneClient
    own = [name for name, value in vars(cls).items() if type(value).__name__ == "method_descriptor"]
    assert own == [name for name, _, _ in METHODS]
    for name, signature, doc in METHODS:
        method = getattr(cls, name)
        assert method.__text_signature__ == signature, name
        assert method.__doc__ == (doc or None), name  # the host shows an empty doc as None
    assert not [v for v in vars(cls).values() if type(v).__name__ == "getset_descriptor"]


def test_queries_return_coroutines_at_once_and_send_nothing_until_awaited(client, fake_platform):
    for name in ("get_grader_config", "get_dataset_config", "get_model_config"):
        coroutine = getattr(client, name)("key")
        assert (coroutine.__name__, coroutine.__qualname__) == (name, f"ControlPlaneClient.{name}")
        coroutine.close()
    with pytest.raises(TypeError, match="^argument 'model_key': 'int' object cannot be converted to 'str'$"):
        client.get_model_config(1)
    assert fake_platform.requests() == []


def test_blocking_calls_give_up_the_lock_and_run_side_by_side(client, fake_platform):
    fake_platform.script("graphql:UpdateJobProgress", {"delay": 2, **data({"updateJobProgress": {"success": True}})})
    slow_done = threading.Event()
    slow = threading.Thread(target=lambda: (client.mark_running(JOB), slow_done.set()))
    slow.start()
    wait_until(lambda: len(fake_platform.requests()) == 1)
    # The slow call waits with the lock given up: this thread runs, and its own call is not held up.
    client.complete_job(JOB)
    assert not slow_done.is_set()
    slow.join(timeout=30)
    assert slow_done.is_set()
    events = [list(v["event"]) for v in variables(fake_platform, "UpdateJobProgress")]
    assert events == [["markRunning"], ["complete"]]


def test_checkpoint_metadata_gives_up_the_lock_while_it_waits(client, fake_platform):
    fake_platform.script("graphql:GetArtifact", {"delay": 0.5, **data({"artifact": {
        "id": ARTIFACT, "jobId": JOB, "kind": "CHECKPOINT", "metadata": {"step": 3}, "downloadUrl": None}})})
    ticks = []
    stop = threading.Event()

    def tick():
        while not stop.is_set():
            ticks.append(time.monotonic())
            time.sleep(0.01)

    ticker = threading.Thread(target=tick)
    ticker.start()
    wait_until(lambda: ticks)
    start = time.monotonic()
    assert client.get_checkpoint_metadata(ARTIFACT) == '{"step":3}'
    end = time.monotonic()
    stop.set()
    ticker.join(timeout=10)
    assert end - start >= 0.5
    # Other Python threads ran while it waited (with the lock kept, no tick could fall inside).
    assert len([t for t in ticks if start < t < end]) >= 10


# ---- job events -----------------------------------------------------------------------------

EVENTS = [
    (lambda c: c.register_job_stages(JOB, [("train", 1, None), ("eval", -2, "train")]),
     {"registerStages": {"stages": [{"stageKey": "train", "stageId": 1, "parent": None},
                                    {"stageKey": "eval", "stageId": -2, "parent": "train"}]}}),
    (lambda c: c.register_job_stages(JOB, ()), {"registerStages": {"stages": []}}),
    (lambda c: c.update_job_progress(JOB, "train"),
     {"updateProgress": {"stageKey": "train", "info": {"train": {
         "monitoringLink": None, "totalNumSamples": None, "processedNumSamples": None, "checkpoints": None},
         "eval": None}}}),
    (lambda c: c.update_job_progress(JOB, "", -1, 2147483647, "http://m", ("c1", "c2")),
     {"updateProgress": {"stageKey": "", "info": {"train": {
         "monitoringLink": "http://m", "totalNumSamples": -1, "processedNumSamples": 2147483647,
         "checkpoints": ["c1", "c2"]}, "eval": None}}}),
    (lambda c: c.update_job_progress(JOB, "s", checkpoints=[]),
     {"updateProgress": {"stageKey": "s", "info": {"train": {
         "monitoringLink": None, "totalNumSamples": None, "processedNumSamples": None, "checkpoints": []},
         "eval": None}}}),
    (lambda c: c.report_job_error(JOB, 'it "broke"\n'), {"reportError": {"error": 'it "broke"\n'}}),
    (lambda c: c.register_job_artifact(JOB, ARTIFACT.upper(), "n", "Eval"),
     {"registerArtifact": {"artifactId": ARTIFACT, "name": "n", "kind": "EVALUATION", "metadata": None,
                           "sessionId": None, "processingMode": None}}),
    (lambda c: c.register_job_artifact(JOB, ARTIFACT, "n", "CHEC\u212aPOINT", {"b": [1, 2.5, None], "a": (True,)},
                                       "s-1", "on_registration"),
     {"registerArtifact": {"artifactId": ARTIFACT, "name": "n", "kind": "CHECKPOINT",
                           "metadata": {"b": [1, 2.5, None], "a": [True]}, "sessionId": "s-1",
                           "processingMode": "ON_REGISTRATION"}}),
    (lambda c: c.register_job_artifact(JOB, ARTIFACT, "n", "DATASET", processing_mode="on_completion"),
     {"registerArtifact": {"artifactId": ARTIFACT, "name": "n", "kind": "DATASET", "metadata": None,
                           "sessionId": None, "processingMode": None}}),
    (lambda c: c.report_checkpoint(JOB, ARTIFACT, 2**63 - 1, 12.5, {"policy": "p-1", "v": {"x": 1}},
                                   {"loss": math.nan, "tags": {"a"}}, "train"),
     {"reportCheckpoint": {"artifactId": ARTIFACT, "step": 2**63 - 1, "completionPercentage": 12.5,
                           "modelCheckpointNames": {"policy": "p-1", "v": {"x": 1}},
                           "userData": {"loss": None, "tags": ["a"]}, "stageName": "train"}}),
    (lambda c: c.report_checkpoint(JOB, ARTIFACT, -1, math.nan, {}, None, None),
     {"reportCheckpoint": {"artifactId": ARTIFACT, "step": -1, "completionPercentage": None,
                           "modelCheckpointNames": {}, "userData": None, "stageName": None}}),
    (lambda c: c.mark_running(JOB), {"markRunning": {"placeholder": None}}),
    (lambda c: c.complete_job(JOB), {"complete": {"placeholder": None}}),
]


@pytest.mark.parametrize("call, event", EVENTS)
def test_job_events_send_their_event(client, fake_platform, call, event):
    assert call(client) is None
    (sent,) = variables(fake_platform, "UpdateJobProgress")
    assert sent == {"jobId": JOB, "event": event}
    # Members in the order the platform's schema lists them.
    assert json.dumps(sent, separators=(",", ":")) == json.dumps({"jobId": JOB, "event": event}, separators=(",", ":"))


@pytest.mark.parametrize(
    "job_id", [JOB.upper(), "{" + JOB + "}", "urn:uuid:" + JOB, JOB.replace("-", ""), JOB.replace("-", "").upper()]
)
def test_job_ids_in_every_form_are_sent_canonical(client, fake_platform, job_id):
    client.mark_running(job_id)
    assert variables(fake_platform, "UpdateJobProgress")[0]["jobId"] == JOB


REFUSALS = [
    (lambda c: c.mark_running("abc"), "Invalid job_id: invalid length: expected length 32 for simple format, found 3"),
    (lambda c: c.mark_running(""), "Invalid job_id: invalid length: expected length 32 for simple format, found 0"),
    (lambda c: c.complete_job(JOB[:-1]), "Invalid job_id: invalid group length in group 4: expected 12, found 11"),
    (lambda c: c.report_job_error(JOB + "-1", "e"), "Invalid job_id: invalid group count: expected 5, found 6"),
    (lambda c: c.register_job_stages("urn:uuid:" + JOB[:-1] + "g", []),
     "Invalid job_id: invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], "
     "found `g` at 45"),
    (lambda c: c.register_job_artifact("a", "b", "n", "evals"),
     "Invalid job_id: invalid length: expected length 32 for simple format, found 1"),
    (lambda c: c.register_job_artifact(JOB, "b", "n", "evals"),
     "Invalid artifact_id: invalid length: expected length 32 for simple format, found 1"),
    (lambda c: c.register_job_artifact(JOB, ARTIFACT, "n", "evals", b"x"), "Invalid artifact kind: evals"),
    (lambda c: c.register_job_artifact(JOB, ARTIFACT, "n", "model", b"x", None, "ON_REGISTRATION"),
     "Invalid processing_mode: ON_REGISTRATION"),
    (lambda c: c.register_job_artifact(JOB, ARTIFACT, "n", "model", b"x"), "Invalid metadata: unsupported type bytes"),
    (lambda c: c.report_checkpoint(JOB, "", 1, 1.0, [], None, None),
     "Invalid artifact_id: invalid length: expected length 32 for simple format, found 0"),
    (lambda c: c.report_checkpoint(JOB, ARTIFACT, 1, 1.0, {1: "a"}, b"x", None),
     "Invalid model_checkpoint_names: dict key must be a str, not int"),
    (lambda c: c.report_checkpoint(JOB, ARTIFACT, 1, 1.0, [], b"x", None),
     "model_checkpoint_names must be a JSON object"),
    (lambda c: c.report_checkpoint(JOB, ARTIFACT, 1, 1.0, None, None, None),
     "model_checkpoint_names must be a JSON object"),
    (lambda c: c.report_checkpoint(JOB, ARTIFACT, 1, 1.0, {}, {"k": object()}, None),
     "Invalid user_data: unsupported type object"),
]


@pytest.mark.parametrize("call, message", REFUSALS)
def test_refused_arguments_send_nothing(client, fake_platform, call, message):
    with pytest.raises(vc.VelmoraError) as raised:
        call(client)
    assert raised.value.args == (message,)
    assert fake_platform.requests() == []


BINDING = [
    (lambda c: c.register_job_stages(JOB, [["a", 1, None]]), TypeError,
     "argument 'stages': 'list' object cannot be converted to 'tuple'"),
    (lambda c: c.register_job_stages(JOB, [("a", 1)]), ValueError, "expected tuple of length 3, but got tuple of length 2"),
    (lambda c: c.register_job_stages(JOB, "abc"), TypeError, "argument 'stages': a str cannot be extracted into a list"),
    (lambda c: c.update_job_progress(JOB, "s", checkpoints="abc"), TypeError,
     "argument 'checkpoints': a str cannot be extracted into a list"),
    (lambda c: c.update_job_progress(JOB, "s", total_num_samples=2**31), OverflowError,
     "Python int too large to convert to C int"),
    (lambda c: c.report_checkpoint(JOB, ARTIFACT, 1, 1.0, {}, None), TypeError,
     "ControlPlaneClient.report_checkpoint() missing 1 required positional argument: 'stage_name'"),
    (lambda c: c.report_checkpoint(JOB, ARTIFACT, 1.5, 1.0, {}, None, None), TypeError,
     "argument 'step': 'float' object cannot be interpreted as an integer"),
    (lambda c: c.register_job_artifact(JOB, ARTIFACT, "n", 3), TypeError,
     "argument 'kind': 'int' object cannot be converted to 'str'"),
]


@pytest.mark.parametrize("call, error, message", BINDING)
def test_binding_errors(client, fake_platform, call, error, message):
    with pytest.raises(error) as raised:
        call(client)
    assert str(raised.value) == message
    assert fake_platform.requests() == []


@pytest.mark.parametrize(
    "reply, message",
    [
        ({"status": 400, "body": "nope"}, "Failed to update job progress: HTTP status error: 400 Bad Request - nope"),
        ({"json": {"errors": [{"message": 'bad "x"', "path": ["updateJobProgress", 0]}]}},
         'Failed to update job progress: GraphQL errors: [Error { message: "bad \\"x\\"", locations: None, '
         'path: Some([Key("updateJobProgress"), Index(0)]), extensions: None }]'),
        ({"json": {}}, "Failed to update job progress: No data returned from GraphQL"),
        ({"body": "<html>"}, "Failed to update job progress: Failed to parse JSON response: expected value at line 1 "
                             "column 1. Body preview: <html>"),
        (data({"updateJobProgress": {"success": False, "message": "ignored"}}), None),
    ],
)
def test_platform_replies_to_an_event(client, fake_platform, reply, message):
    fake_platform.script("graphql:UpdateJobProgress", reply)
    if message is None:
        assert client.report_job_error(JOB, "e") is None
        return
    with pytest.raises(vc.VelmoraError) as raised:
        client.report_job_error(JOB, "e")
    assert raised.value.args == (message,)


def test_transient_failures_are_retried_with_the_same_request(client, fake_platform):
    fake_platform.script("graphql:UpdateJobProgress", {"status": 503, "body": "busy"})
    client.mark_running(JOB)
    first, second = fake_platform.requests()
    assert first["body"] == second["body"]


# ---- heartbeat --------------------------------------------------------------------------------


def heartbeats(fake):
    return [v for v in variables(fake, "UpdateJobProgress") if list(v["event"]) == ["heartbeat"]]


def test_heartbeat_beats_at_once_then_after_each_interval_until_stopped(client, fake_platform):
    assert client.job_heartbeat(JOB.upper(), 1) is None
    wait_until(lambda: len(heartbeats(fake_platform)) == 1, timeout=5)
    wait_until(lambda: len(heartbeats(fake_platform)) == 2, timeout=10)
    assert client.stop_heartbeat() is None
    time.sleep(1.5)
    assert heartbeats(fake_platform) == [{"jobId": JOB, "event": {"heartbeat": {"placeholder": None}}}] * 2


def test_heartbeat_is_replaced_and_survives_a_refused_start(client, fake_platform):
    other = "00000000-0000-4000-8000-000000000001"
    client.job_heartbeat(JOB, 3600)
    wait_until(lambda: len(heartbeats(fake_platform)) == 1)
    client.job_heartbeat(other, 0)
    wait_until(lambda: len(heartbeats(fake_platform)) > 3)
    with pytest.raises(vc.VelmoraError, match="^Invalid job_id: "):
        client.job_heartbeat("nope", 0)
    count = len(heartbeats(fake_platform))
    wait_until(lambda: len(heartbeats(fake_platform)) > count + 3)  # still beating
    client.stop_heartbeat()
    settle(fake_platform)
    ids = [v["jobId"] for v in heartbeats(fake_platform)]
    assert ids[0] == JOB and set(ids[1:]) == {other}


def test_heartbeat_stops_when_its_job_completes(client, fake_platform):
    client.job_heartbeat(JOB, 0)
    wait_until(lambda: len(heartbeats(fake_platform)) > 3)
    client.complete_job("00000000-0000-4000-8000-000000000001")  # another job: the heartbeat goes on
    count = len(heartbeats(fake_platform))
    wait_until(lambda: len(heartbeats(fake_platform)) > count + 3)
    client.complete_job(JOB.upper())
    settle(fake_platform)  # a send already under way may still land, then no more
    count = len(heartbeats(fake_platform))
    time.sleep(0.3)
    assert len(heartbeats(fake_platform)) == count


THREADS = """
import os
def threads():
    found = []
    for t in os.listdir("/proc/self/task"):
        try:
            if open(f"/proc/self/task/{t}/comm").read().startswith("controle"):
                found.append(t)
        except (FileNotFoundError, ProcessLookupError):
            pass  # a thread that ended while the list was read
    return found
"""


def test_heartbeat_of_a_released_client_goes_on_until_the_process_exits(run_python, fake_platform):
    # The client object is gone at once: its heartbeat keeps beating, and the process still ends cleanly,
    # also while a heartbeat is under way (the fake holds the third one for 30 s).
    fake_platform.script("graphql:UpdateJobProgress", SUCCEEDED, SUCCEEDED, {"delay": 30, **SUCCEEDED})
    code = f"""
import time, velmora_client as vc
vc.ControlPlaneClient("{fake_platform.endpoint}", "t", "p").job_heartbeat("{JOB}", 1)
time.sleep(2.5)
"""
    start = time.monotonic()
    done = run_python(code, env={"NO_COLOR": "1", "TESSARIN_LOGGING_LEVEL": "info"})
    assert (done.returncode, done.stderr, done.stdout) == (0, "", "")
    assert time.monotonic() - start < 15
    assert len(heartbeats(fake_platform)) == 3


def test_heartbeat_of_a_released_client_stops_when_its_job_completes(run_python, fake_platform):
    code = f"""
import json, time, urllib.request, velmora_client as vc
def heartbeats():
    with urllib.request.urlopen("{fake_platform.endpoint}/_fake/requests", timeout=10) as reply:
        return sum("heartbeat" in r.get("body", "") for r in json.loads(reply.read()))
vc.ControlPlaneClient("{fake_platform.endpoint}", "t", "p").job_heartbeat("{JOB}", 0)
time.sleep(0.3)
other = vc.ControlPlaneClient("{fake_platform.endpoint}", "t", "p")
other.complete_job("00000000-0000-4000-8000-000000000001")  # another job's completion changes nothing
count = heartbeats()
time.sleep(0.3)
print("beating on:", heartbeats() > count + 3)
other.complete_job("{JOB}")
time.sleep(0.3)  # a few more may land while the stop and the next beat are both due
count = heartbeats()
time.sleep(0.5)
print("stopped:", heartbeats() == count)
"""
    done = run_python(code, env={"NO_COLOR": "1", "TESSARIN_LOGGING_LEVEL": "info"})
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert [line.split(" ", 1)[1].strip() for line in lines if "velmora_client::" in line] == [
        "INFO velmora_client::control_plane_client: heartbeat loop cancelled"]
    assert [line for line in lines if "velmora_client::" not in line] == ["beating on: True", "stopped: True"]


def test_heartbeat_of_a_released_client_ends_at_its_failure_limit(run_python, fake_platform):
    fake_platform.script("graphql:UpdateJobProgress", *[FAILED] * 10)
    code = THREADS + f"""
import gc, json, time, urllib.request, velmora_client as vc
def requests():
    with urllib.request.urlopen("{fake_platform.endpoint}/_fake/requests", timeout=10) as reply:
        return len(json.loads(reply.read()))
client = vc.ControlPlaneClient("{fake_platform.endpoint}", "t", "p")
client.job_heartbeat("{JOB}", 0)
del client
gc.collect()
deadline = time.monotonic() + 10
while requests() < 10 and time.monotonic() < deadline:
    time.sleep(0.01)
# The heartbeat holds the runtime it runs on: its threads end with it, and the process goes on.
while threads() and time.monotonic() < deadline:
    time.sleep(0.01)
print(threads())
"""
    done = run_python(code, env={"NO_COLOR": "1", "TESSARIN_LOGGING_LEVEL": "error"})
    assert done.returncode == 0, done.stderr
    *logged, left = done.stdout.splitlines()
    assert [line.split(" ", 1)[1] for line in logged] == [
        "ERROR velmora_client::control_plane_client: heartbeat loop exiting after 10 consecutive failures"
    ]
    assert left == "[]"
    assert len(heartbeats(fake_platform)) == 10


def test_heartbeat_arguments(client, fake_platform):
    with pytest.raises(TypeError, match="^argument 'interval_s': 'float' object cannot be interpreted as an integer$"):
        client.job_heartbeat(JOB, 30.0)
    with pytest.raises(OverflowError):
        client.job_heartbeat(JOB, -1)
    with pytest.raises(TypeError, match=r"^ControlPlaneClient.stop_heartbeat\(\) takes no arguments \(1 given\)$"):
        client.stop_heartbeat(1)
    assert client.stop_heartbeat() is None
    assert client.stop_heartbeat() is None
    # The largest interval is accepted: one heartbeat, then a wait that a stop ends.
    client.job_heartbeat(JOB, 2**64 - 1)
    wait_until(lambda: len(heartbeats(fake_platform)) == 1)
    client.stop_heartbeat()
    time.sleep(0.2)
    assert len(heartbeats(fake_platform)) == 1


FAILED = {"status": 400, "body": "no"}
SUCCEEDED = data({"updateJobProgress": {"success": False, "message": None}})


def run_heartbeat(run_python, fake_platform, seconds):
    code = f"""
import time, velmora_client as vc
client = vc.ControlPlaneClient("{fake_platform.endpoint}", "t", "p")
client.job_heartbeat("{JOB}", 0)
time.sleep({seconds})
client.stop_heartbeat()
time.sleep(0.2)
"""
    done = run_python(code, env={"NO_COLOR": "1", "TESSARIN_LOGGING_LEVEL": "info"})
    assert done.returncode == 0, done.stderr
    return [line.split(" ", 1)[1].strip() for line in done.stdout.splitlines()]


def test_heartbeat_ends_after_ten_failures_in_a_row(run_python, fake_platform):
    fake_platform.script("graphql:UpdateJobProgress", *[FAILED] * 10)
    lines = run_heartbeat(run_python, fake_platform, 0.5)
    target = "velmora_client::control_plane_client:"
    assert lines == [f"WARN {target} unable to send heartbeat consecutive_failures={n}" for n in range(1, 11)] + [
        f"ERROR {target} heartbeat loop exiting after 10 consecutive failures"
    ]
    assert len(heartbeats(fake_platform)) == 10


def test_heartbeat_failures_are_counted_in_a_row_only(run_python, fake_platform):
    fake_platform.script("graphql:UpdateJobProgress", *[FAILED] * 9, SUCCEEDED, *[FAILED] * 9)
    lines = run_heartbeat(run_python, fake_platform, 0.5)
    target = "velmora_client::control_plane_client:"
    warnings = [f"WARN {target} unable to send heartbeat consecutive_failures={n}" for n in range(1, 10)]
    assert lines == warnings * 2 + [f"INFO {target} heartbeat loop cancelled"]
    assert len(heartbeats(fake_platform)) > 19
