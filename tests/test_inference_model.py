"""InferenceModel without a session: its method table, the copying setters and what they put into the
requests, tools given to a model, the local queries, and the one operation that asks no worker."""

import asyncio
import json
import math

import pytest

import velmora_client as vc
import _velmora_testing as t


def model(path="org/model", scalar_head=False, training=False):
    return t.spawned_model(t.model_builder(path), "m", scalar_head, training)


def chat(m, thread=None):
    """The ChatRequest `generate` would send."""
    sent = json.loads(t.chat_request(m, thread or vc.StringThread([("user", "hi")])))
    return sent["FrontRequest"]["ModelReq"]["ChatRequest"]


def test_methods_in_declaration_order():
    own = [name for name, value in vars(vc.InferenceModel).items() if type(value).__name__ == "method_descriptor"]
    assert own == [
        "generate", "is_scalar", "dealloc", "load", "generate_tokens", "tokenize_thread", "detokenize_thread",
        "serialize_thread", "serialize_tokenized_thread", "logprobs", "logprobs_per_token", "score",
        "score_last_token", "raw_string_create", "raw_token_create", "thread_with_tools", "tokenize",
        "detokenize", "char_to_token_rewards", "raw_logprobs", "embed", "get_builder_args", "top_p",
        "temperature", "max_gen_len", "min_gen_len", "tools", "constrained_decoding",
    ]
    assert vc.InferenceModel.generate.__text_signature__ == "($self, thread, return_timings=False)"
    assert vc.InferenceModel.max_gen_len.__text_signature__ == "($self, max_num_tokens)"
    assert vc.InferenceModel.constrained_decoding.__text_signature__ == "($self, schema_json, format)"
    assert vc.InferenceModel.max_gen_len.__doc__ is None and vc.InferenceModel.embed.__doc__ is None


SETTERS = [
    ("temperature", (0.7,), {"temperature": 0.7}),
    ("temperature", (2,), {"temperature": 2.0}),
    ("top_p", (0.5,), {"top_p": 0.5}),
    ("max_gen_len", (0,), {"max_num_tokens": 0}),
    ("min_gen_len", (5,), {"min_num_tokens": 5}),
    ("constrained_decoding", ("not json", "xml"), {"constrained_decoding": {"schema": "not json", "format": "xml"}}),
]


@pytest.mark.parametrize("name, args, changed", SETTERS, ids=[f"{s[0]}{s[1]}" for s in SETTERS])
def test_setters_copy_and_share_the_worker_side_model(name, args, changed):
    m = model()
    before = chat(m)
    copy = getattr(m, name)(*args)
    assert type(copy) is vc.InferenceModel and copy is not m
    assert t.handle_id(copy) == t.handle_id(m)
    assert chat(m) == before
    assert chat(copy) == {**before, "create_params": {**before["create_params"], **changed}}
    # The builder settings the model keeps are those of the spawn.
    assert copy.get_builder_args() == m.get_builder_args()


def test_setter_argument_errors():
    m = model()
    for bad in (-1, 2**32):
        with pytest.raises(OverflowError) as raised:
            m.max_gen_len(bad)
        assert "max_num_tokens" not in str(raised.value)
    with pytest.raises(TypeError, match=r"^argument 'temperature': "):
        m.temperature("0.5")
    with pytest.raises(TypeError, match=r"^argument 'format': "):
        m.constrained_decoding("{}", None)
    with pytest.raises(TypeError):
        m.is_scalar(True)
    with pytest.raises(TypeError, match="InferenceModel"):
        vc.InferenceModel.top_p(object(), 0.5)


def test_tools():
    m = model()
    assert chat(m)["tools"] is None
    assert chat(m.tools([]))["tools"] == []
    # Members a Schema does not have, as generated JSON Schemas carry them, are ignored.
    schema = {
        "type": "object",
        "title": "T",
        "additionalProperties": False,
        "properties": {"x": {"type": "string"}},
        "required": ["x"],
    }
    tools = chat(m.tools([vc.Tool("f", "does f", schema), vc.Tool("g", "", None)]))["tools"]
    assert [tool["name"] for tool in tools] == ["f", "g"]
    assert tools[0]["parameters"]["type"] == "object"
    assert tools[0]["parameters"]["properties"]["x"]["type"] == "string"
    assert tools[0]["parameters"]["required"] == ["x"]
    assert tools[1] == {"name": "g", "description": "", "parameters": None}

    with pytest.raises(TypeError, match=r"^argument 'tools': "):
        m.tools("f")
    with pytest.raises(TypeError, match=r"^argument 'tools': .*'Tool'"):
        m.tools([1])
    with pytest.raises(ValueError) as any_of:
        m.tools([vc.Tool("ok", "", None), vc.Tool("f", "", {"anyOf": [{"type": "string"}, {"type": "integer"}]})])
    assert str(any_of.value) == (
        "Tool 'f': parameters schema is not a valid Schema (unsupported fields like additionalProperties, "
        "anyOf, etc.): missing field `type`"
    )
    with pytest.raises(ValueError) as infinite:
        m.tools([vc.Tool("f", "", {"type": "number", "max_items": math.inf})])
    assert str(infinite.value) == "NaN/Inf not valid in JSON"
    assert chat(m)["tools"] is None


def test_local_queries_and_training_models():
    scalar = model(scalar_head=True)
    assert scalar.is_scalar() is True and scalar.temperature(0.1).is_scalar() is True
    assert model().is_scalar() is False
    tm = model("org/trainable", training=True)
    assert type(tm) is vc.TrainingModel
    assert tm.get_builder_args()["path"] == "model_registry://org/trainable"
    constrained = tm.constrained_decoding("{}", "json")
    assert type(constrained) is vc.InferenceModel
    assert t.handle_id(constrained) == t.handle_id(tm)
    assert chat(constrained)["create_params"]["constrained_decoding"] == {"schema": "{}", "format": "json"}


def run(awaitable):
    async def bounded():
        return await asyncio.wait_for(awaitable, timeout=5)

    return asyncio.run(bounded())


def test_detokenize_thread_gives_back_the_string_turns():
    metadata = {"k": [1]}
    entries = [("user", [1, 2], "hi", 0.5), ("assistant", [3], "yo", 1.0)]
    tokenized = t.tokenized_thread(vc.TokenizedThread, entries, metadata)
    for receiver in (model(), model(training=True)):
        coroutine = receiver.detokenize_thread(tokenized)
        assert coroutine.__qualname__ == "InferenceModel.detokenize_thread"
        thread = run(coroutine)
        assert type(thread) is vc.StringThread
        assert [tuple(turn) for turn in thread.get_turns()] == [("user", "hi"), ("assistant", "yo")]
        assert thread.get_turn_weights() == [0.5, 1.0]
        assert thread.uuid() is None
        assert thread.metadata is metadata
        with pytest.raises(RuntimeError, match="cannot reuse already awaited coroutine"):
            run(coroutine)
    # The thread is copied at the call: argument errors come from the call itself.
    with pytest.raises(TypeError, match=r"^argument 'thread': "):
        model().detokenize_thread(vc.StringThread())
