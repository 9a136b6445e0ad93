"""ModelBuilder: the path rule as Python sees it, copying setters, extra parameters, drafts, and the
spawn request a builder makes (through the test-only extension, which builds builders without a session)."""

import json
import math

import pytest

import velmora_client as vc
import _velmora_testing as t

DEFAULT_DICT = {
    "tp": None,
    "path": "model_registry://org/model",
    "adapter_mode": None,
    "inf_info": {
        "kv_cache_len": 131072,
        "create_params": {
            "stop_sequences": [],
            "max_num_tokens": 2048,
            "min_num_tokens": 0,
            "temperature": 1.0,
            "top_p": 1.0,
            "serialized_python": "",
            "max_ttft_ms": 36000000,
        },
    },
    "override_with_scalar_head": False,
    "api_key": None,
}


def spawn(builder, name="n", max_batch_size=None):
    """The Spawn record the builder sends, as the worker reads it."""
    text, _ = t.spawn_request(builder, name, max_batch_size)
    return json.loads(text)["Spawn"]


def test_a_new_builder_and_its_dict():
    b = t.model_builder("org/model")
    assert type(b) is vc.ModelBuilder
    d = b.to_python_dict()
    assert d == DEFAULT_DICT
    assert list(d) == list(DEFAULT_DICT)
    assert list(d["inf_info"]["create_params"]) == list(DEFAULT_DICT["inf_info"]["create_params"])
    assert b.to_python_dict() is not d

    url = t.model_builder("HTTPS://Host:1/a/b?api_key=one&api_key=t%77o+2&endpoint=https://e/", 7, 9)
    d = url.to_python_dict()
    assert (d["path"], d["api_key"], d["inf_info"]["kv_cache_len"]) == ("https://host", "two 2", 7)
    assert d["inf_info"]["create_params"]["max_num_tokens"] == 9
    assert spawn(url)["endpoint"] == "https://e/"
    kept = t.model_builder("model_registry://org/m?api_key=k")
    kept_dict = kept.to_python_dict()
    assert (kept_dict["path"], kept_dict["api_key"]) == ("model_registry://org/m?api_key=k", None)


# (setter, arguments, what changes in the dict, what changes in the spawn)
SETTERS = [
    ("tp", (4,), {"tp": 4}, {"tp": 4}),
    ("max_seqlen", (512,), {}, {"max_seqlen_train": 512, "max_seqlen_inf": 512, "max_tokens_in_train_batch": 512}),
    ("api_key", ("k",), {"api_key": "k"}, {}),
    ("into_scoring_model", (), {"override_with_scalar_head": True}, {"override_with_scalar_head": True}),
    ("with_adapter", (), {"adapter_mode": True}, {"num_adapters": 4, "spawn_lora": True}),
    ("with_adapter", (False,), {"adapter_mode": False}, {"num_adapters": 0, "spawn_lora": False}),
    (
        "with_draft",
        ("org/draft", 127),
        {},
        {
            "spec_dec": {
                "draft_model_path": "org/draft",
                "num_draft_steps": 127,
                "draft_model_tag": None,
                "target_model_tag": None,
                "concurrent_models_buffers": None,
            }
        },
    ),
    ("extra_params", (), {}, {}),
]


@pytest.mark.parametrize("name, args, in_dict, in_spawn", SETTERS, ids=[f"{s[0]}{s[1]}" for s in SETTERS])
def test_setters_copy(name, args, in_dict, in_spawn):
    source = t.model_builder("org/model")
    before = (source.to_python_dict(), spawn(source))
    changed = getattr(source, name)(*args)
    assert type(changed) is vc.ModelBuilder and changed is not source
    assert (source.to_python_dict(), spawn(source)) == before
    assert changed.to_python_dict() == {**before[0], **in_dict}
    assert spawn(changed) == {**before[1], **in_spawn}


def test_tool_uris_travel_in_the_sampling_parameters_only():
    b = t.model_builder("org/model").tools(["mcp://a", "mcp://b"])
    assert b.to_python_dict() == DEFAULT_DICT
    m = t.spawned_model(b, "n")
    assert json.loads(t.chat_request(m, vc.StringThread()))["FrontRequest"]["ModelReq"]["ChatRequest"]["stream"] is True
    with pytest.raises(TypeError, match=r"^argument 'tools': "):
        b.tools("mcp://a")


def test_draft_steps_outside_1_to_127_are_refused():
    b = t.model_builder("org/model")
    assert spawn(b.with_draft("d", 1))["spec_dec"]["num_draft_steps"] == 1
    with pytest.raises(ValueError) as zero:
        b.with_draft("d", 0)
    assert str(zero.value) == "num_draft_steps must be at least 1 (got 0)"
    with pytest.raises(ValueError) as many:
        b.with_draft("d", 128)
    assert str(many.value) == (
        "num_draft_steps (128) must be less than MAX_CONCURRENT_INFERENCE_COMMANDS (128). Each speculative decoding "
        "request creates (num_draft_steps + 1) sequences during verification. With num_draft_steps=128, a single "
        "request would require 129 sequences, exceeding the limit of 128."
    )
    with pytest.raises(OverflowError):
        b.with_draft("d", -1)
    assert spawn(b)["spec_dec"] is None


def test_extra_params():
    b = t.model_builder("openai://gpt?endpoint=https://first/")
    first = b.extra_params(a=1, external_model_endpoint="https://e/", b=[1.5, None], c={"x": "y"})
    s = spawn(first)
    # The endpoint key goes; the last key takes its place.
    assert s["extra_params"] == '{"a":1,"c":{"x":"y"},"b":[1.5,null]}'
    assert s["endpoint"] == "https://e/"
    assert spawn(first.extra_params())["extra_params"] == s["extra_params"]  # no keywords: unchanged
    second = first.extra_params(z=True, external_model_endpoint=5)
    assert (spawn(second)["extra_params"], spawn(second)["endpoint"]) == ('{"z":true}', "https://e/")
    only = b.extra_params(external_model_endpoint="https://only/")
    assert (spawn(only)["extra_params"], spawn(only)["endpoint"]) == ("{}", "https://only/")
    # A training spawn sends neither the extra parameters nor a key.
    assert spawn(first.api_key("k"), max_batch_size=8)["extra_params"] is None
    with pytest.raises(vc.VelmoraError) as nan:
        b.extra_params(a=math.nan)
    assert str(nan.value) == "Python error: ValueError: NaN/Inf not valid in JSON"


def test_spawn_keys_for_external_models(monkeypatch):
    monkeypatch.setenv("OPENAI_API_KEY", "from-env")
    assert spawn(t.model_builder("oai://gpt-4o"))["api_key"] == "from-env"
    assert spawn(t.model_builder("oai://gpt-4o").api_key(""))["api_key"] == ""
    assert spawn(t.model_builder("oai://gpt-4o"), max_batch_size=16)["api_key"] is None
    assert spawn(t.model_builder("org/model").api_key("k"))["api_key"] is None
    monkeypatch.delenv("OPENAI_API_KEY")
    assert spawn(t.model_builder("oai://gpt-4o"))["api_key"] is None


def test_a_key_in_the_model_path_never_shows_in_the_spawns_diagnostic_form():
    b = t.model_builder("model_registry://org/m?rev=1&api_key=sk-secret").api_key("sk-other")
    text, debug = t.spawn_request(b, "n")
    assert json.loads(text)["Spawn"]["model_path"] == "model_registry://org/m?rev=1&api_key=sk-secret"
    assert "sk-secret" not in debug and "sk-other" not in debug
    assert 'model_path: Some("model_registry://org/m?rev=1&api_key=<redacted>")' in debug


def test_binding_errors():
    b = t.model_builder("org/model")
    with pytest.raises(OverflowError):
        b.tp(2**32)
    with pytest.raises(TypeError, match=r"^argument 'tp': "):
        b.tp("2")
    with pytest.raises(TypeError, match=r"^argument 'use_adapter': "):
        b.with_adapter(1)
    with pytest.raises(TypeError):
        b.into_scoring_model(True)
    with pytest.raises(TypeError, match=r"missing 1 required positional argument: 'num_draft_steps'"):
        b.with_draft("d")
