"""A model's life against the fake worker: spawning with progress, the spawn futures, saving and cloning
a training model, explicit deallocation and the deallocation when the last copy goes."""

import gc
import json

import pytest

import _velmora_testing as t
import velmora_client as vc
from worker_fixtures import ModelSession, err, ok, run, stream


def progress(current, total):
    return ok({"Progress": {"current": current, "total": total, "unit": "Elements"}})


def result_error(*messages):
    return ok({"Result": {"Error": {"msg": list(messages), "status": [], "rank": []}}})


DONE = ok({"Result": "Ok"})
SCALAR = ok({"ModelInfoResponse": {"scalar_head": True}})


@pytest.fixture(scope="module")
def session():
    s = ModelSession()
    yield s
    s.close()


def names(session):
    return [name for name, _ in session.sent()]


def test_progress_until_the_final_result_then_the_model(session):
    # A report of total 0 counts as no progress; one whose fraction rounds to 1.0 is not completion:
    # only the final result is.
    session.script(Spawn=[stream(progress(1, 4), progress(0, 0), progress(2**25 - 1, 2**25), progress(5, 4), DONE)],
                   GetModelInfoRequest=[SCALAR])
    builder = session.client.model("org/m")
    future = run(builder.spawn_inference_with_progress("s1"))
    assert type(future).__name__ == "SpawnInferenceFuture"
    assert future._await_progress.__text_signature__ == "($self)" and future.get.__text_signature__ == "($self)"
    coroutine = future._await_progress()
    assert coroutine.__qualname__ == "SpawnInferenceFuture._await_progress"
    assert run(coroutine) == 0.25
    assert run(future._await_progress()) == 0.0
    assert 0.99 < run(future._await_progress()) < 1.0
    assert 0.99 < run(future._await_progress()) < 1.0
    assert names(session) == ["Spawn"]  # nothing asked before the final result
    assert run(future._await_progress()) == 1.0
    assert run(future._await_progress()) == 1.0  # at once, nothing more read
    model = run(future.get())
    assert type(model) is vc.InferenceModel and model.is_scalar() is True
    assert names(session) == ["Spawn", "GetModelInfoRequest"]
    assert session.sent("GetModelInfoRequest") == [{"FrontRequest": {"ModelReq": {"GetModelInfoRequest": {"model_tag": "s1"}}}}]
    # The spawn on the wire is the builder's spawn request.
    expected, _ = t.spawn_request(builder, "s1")
    assert session.sent("Spawn") == [json.loads(expected)]
    # `get` again: the same worker-side model.
    again = run(future.get())
    assert t.handle_id(again) == t.handle_id(model)


def test_get_reads_every_report_itself_and_a_training_spawn_gives_a_training_model(session):
    session.script(Spawn=[stream(progress(1, 2), progress(2, 2), DONE)])
    future = run(session.client.model("org/m").max_seqlen(8192).spawn_train_with_progress("t1", 4096))
    assert type(future).__name__ == "SpawnTrainingFuture"
    model = run(future.get())
    assert type(model) is vc.TrainingModel and model.is_scalar() is False
    spawn = session.sent("Spawn")[0]["Spawn"]
    assert (spawn["is_trainable"], spawn["max_seqlen_train"], spawn["max_tokens_in_train_batch"]) == (True, 4096, 4096)


@pytest.mark.parametrize(
    "items, text",
    [
        ([progress(1, 2), result_error("m1", "m2")], 'ClientError: "Spawn failed: m1; m2"'),
        # Every message keeps its place, an empty one too.
        ([result_error("", "b", "")], 'ClientError: "Spawn failed: ; b; "'),
        ([err("worker says no")], "worker says no"),
        ([ok({"IntArray": []})], 'ClientError: "Internal Error, wrong type"'),
        # The stream ends without a final result: a full report is not enough.
        ([progress(2, 2)], 'ClientError: "No response"'),
    ],
    ids=["spawn-failed", "empty-messages", "error-text", "wrong-kind", "no-result"],
)
def test_spawn_failures(session, items, text):
    session.script(Spawn=[stream(*items)])
    future = run(session.client.model("org/m").spawn_inference_with_progress("f"))
    with pytest.raises(vc.VelmoraError) as raised:
        run(future.get())
    assert str(raised.value) == text
    assert "GetModelInfoRequest" not in names(session)


def test_a_failure_leaves_the_progress_and_the_next_call_reads_on(session):
    session.script(Spawn=[stream(progress(1, 4), ok({"IntArray": []}), progress(3, 4))])
    future = run(session.client.model("org/m").spawn_inference_with_progress("f"))
    assert run(future._await_progress()) == 0.25
    with pytest.raises(vc.VelmoraError, match="Internal Error, wrong type"):
        run(future._await_progress())
    assert run(future._await_progress()) == 0.75


def test_the_future_is_used_by_one_call_at_a_time(session):
    session.script(Spawn=[stream(DONE)])
    future = run(session.client.model("org/m").spawn_inference_with_progress("f"))
    pending = future._await_progress()
    with pytest.raises(RuntimeError, match="Already borrowed"):
        future.get()
    pending.close()
    assert type(run(future.get())) is vc.InferenceModel


def test_dropping_a_future_before_get_deallocates_once(session):
    session.script(Spawn=[stream(progress(1, 2))])
    future = run(session.client.model("org/m").spawn_inference_with_progress("dropped"))
    # The future comes before the worker has answered, or even received, anything.
    assert [name for name, _ in session.sent(at_least=1)] == ["Spawn"]
    del future
    gc.collect()
    assert session.sent("DeallocModel") == [{"DeallocModel": {"model_tag": "dropped"}}]


def test_copies_share_the_worker_side_model_until_the_last_goes(session):
    session.script()
    model = session.spawn("shared")
    copy = model.temperature(0.5)
    del model
    gc.collect()
    assert session.sent("DeallocModel") == []
    del copy
    gc.collect()
    assert session.sent("DeallocModel") == [{"DeallocModel": {"model_tag": "shared"}}]


def test_dealloc_once_whoever_comes_first(session):
    session.script()
    model = session.spawn("d")
    assert run(model.dealloc()) == ()
    assert run(model.temperature(0.1).dealloc()) == ()  # a copy shares the flag: nothing sent
    del model
    gc.collect()
    assert session.sent("DeallocModel") == [{"DeallocModel": {"model_tag": "d"}}]

    # A failed deallocation is not tried again, neither by `dealloc` nor when the model goes.
    failing = session.spawn("e")
    session.script(DeallocModel=[result_error("still busy")])
    with pytest.raises(vc.VelmoraError) as raised:
        run(failing.dealloc())
    assert str(raised.value) == 'WorkerError: [\n    "still busy",\n]'
    assert run(failing.dealloc()) == ()
    del failing
    gc.collect()
    assert len(session.sent("DeallocModel")) == 1

    session.script(DeallocModel=[ok({"IntArray": [1]})])
    wrong = session.spawn("w")
    with pytest.raises(vc.VelmoraError) as raised:
        run(wrong.dealloc())
    assert str(raised.value) == (
        'did not receive the expected response type DeallocModelRequest { model_tag: "w" } Ok(IntArray([1]))')


def test_a_failed_deallocation_in_drop_is_logged(session, capfd):
    session.script(DeallocModel=[result_error("a", "b")])
    model = session.spawn("g")
    capfd.readouterr()
    del model
    gc.collect()
    out = capfd.readouterr().out
    assert 'Error when deallocating model in drop: WorkerError(\n    [\n        "a",\n        "b",\n    ],\n)\n' in out
    assert "velmora_client::model" in out


def test_save_and_clone_inf_of_a_training_model(session):
    session.script(Save=[ok({"SaveResponse": {"final_model_key": "key-1"}}), err("disk full")],
                   CloneInf=[DONE, result_error("no"), DONE])
    model = session.spawn("tr", training=True)
    save = model.save("mine", False)
    assert save.__qualname__ == "TrainingModel.save"
    assert run(save) == "key-1"
    with pytest.raises(vc.VelmoraError, match="^KestrionError: disk full$"):
        run(model.save(model_name="m2", inference_only=True, draft_target="d", num_draft_steps=3))
    assert session.sent("Save") == [
        {"Save": {"save_path": "model_name://mine", "model_tag": "tr", "inference_only": False, "model_key": None,
                  "project": "default", "draft_target": None, "num_draft_steps": None}},
        {"Save": {"save_path": "model_name://m2", "model_tag": "tr", "inference_only": True, "model_key": None,
                  "project": "default", "draft_target": "d", "num_draft_steps": 3}},
    ]

    first = run(model.clone_inf())
    with pytest.raises(vc.VelmoraError, match="WorkerError"):
        run(model.clone_inf())
    third = run(model.clone_inf())
    assert [r["CloneInf"]["target_model_tag"] for r in session.sent("CloneInf")] == ["tr_clone_0", "tr_clone_1", "tr_clone_2"]
    assert session.sent("CloneInf")[0] == {"CloneInf": {"source_model_tag": "tr", "target_model_tag": "tr_clone_0",
                                                        "src_adapter_idx": None, "dst_adapter_idx": None}}
    assert type(first) is vc.InferenceModel and t.handle_id(first) != t.handle_id(model)
    # A clone is a model of its own: its requests carry its tag, and its own lifetime deallocates it.
    session.script(ChatRequest=[ok({"CreateResponse": {"fragments": [], "raw_completion": "", "finish_reason": "stop",
                                                       "usage": None, "uuid": None, "timings": None}})])
    run(third.generate(vc.StringThread()))
    chat = session.sent("ChatRequest")[0]["FrontRequest"]["ModelReq"]["ChatRequest"]
    assert (chat["model_tag"], chat["tools"]) == ("tr_clone_2", None)
    del first, third
    gc.collect()
    assert sorted(r["DeallocModel"]["model_tag"] for r in session.sent("DeallocModel")) == ["tr_clone_0", "tr_clone_2"]


def test_a_closed_session(capfd):
    s = ModelSession()
    try:
        model = s.spawn("c")
        builder = s.client.model("org/m")
        s.client.close()
        for call in (lambda: model.tokenize("x"), lambda: model.load("p"),
                     lambda: builder.spawn_inference_with_progress("n")):
            with pytest.raises(vc.VelmoraError) as raised:
                run(call())
            assert str(raised.value) == "WebSocketDisconnectionError: channel closed"
        capfd.readouterr()
        del model
        gc.collect()
        assert ("Error when deallocating model in drop: WebSocketDisconnectionError(\n    SendError { .. },\n)\n"
                in capfd.readouterr().out)
    finally:
        s.worker.close()
