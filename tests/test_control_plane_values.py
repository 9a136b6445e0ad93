"""Values the control plane hands between Python and the platform: the stricter JSON conversion of
recipe arguments, the configuration reply objects, and the grader given to the host package."""

import collections
import enum
import sys
from collections.abc import Mapping, Sequence

import pytest

import velmora_client as vc
import _velmora_testing as t
from velmora_client.runtime import data


class Pairs(Mapping):
    def __init__(self, *items):
        self.items_ = dict(items)

    def __getitem__(self, key):
        return self.items_[key]

    def __iter__(self):
        return iter(self.items_)

    def __len__(self):
        return len(self.items_)


class Letters(Sequence):
    def __getitem__(self, i):
        return "ab"[i]

    def __len__(self):
        return 2


class Color(enum.IntEnum):
    RED = 1


class BrokenItems(Pairs):
    def items(self):
        raise KeyError("gone")


def shrinking():
    """A dict whose second value, a mapping, empties the dict while it is read."""
    outer = {"a": 1}

    class Shrinks(Pairs):
        def items(self):
            outer.clear()
            return []

    outer["b"] = Shrinks()
    return outer


@pytest.mark.parametrize(
    "value, text",
    [
        (None, "null"),
        (True, "true"),
        ({"z": 1, "a": [True, 2.5]}, '{"z":1,"a":[true,2.5]}'),
        ((1, [2, (3,)]), "[1,[2,[3]]]"),
        (-(2**63), "-9223372036854775808"),
        (2**64 - 1, "18446744073709551615"),
        (Color.RED, "1"),
        (float("nan"), "null"),
        ({"x": [float("inf"), -float("inf"), -0.0]}, '{"x":[null,null,-0.0]}'),
        ("é\n", '"é\\n"'),
        (frozenset([7]), "[7]"),
        (collections.OrderedDict([("b", 1), ("a", 2)]), '{"b":1,"a":2}'),
        (Pairs(("k", None)), '{"k":null}'),
        (Letters(), '["a","b"]'),
        (range(3), "[0,1,2]"),
    ],
)
def test_strict_conversion_accepts_plain_data(value, text):
    assert t.strict_json(value, "metadata") == text


@pytest.mark.parametrize(
    "value, fault",
    [
        (b"x", "unsupported type bytes"),
        ([bytearray(b"x")], "unsupported type bytearray"),
        (2**64, "int out of the 64-bit range"),
        (-(2**63) - 1, "int out of the 64-bit range"),
        ({"a": {1: "one"}}, "dict key must be a str, not int"),
        (Pairs((("t",), 1)), "dict key must be a str, not tuple"),
        ({"o": object()}, "unsupported type object"),
        (Color, "unsupported type EnumType"),
        ("\ud800", "UnicodeEncodeError: 'utf-8' codec can't encode character '\\ud800' in position 0: surrogates not allowed"),
        (BrokenItems(), "KeyError: 'gone'"),
        (shrinking(), "dictionary changed size during iteration"),
    ],
)
def test_strict_conversion_refuses_everything_else(value, fault):
    with pytest.raises(vc.VelmoraError) as raised:
        t.strict_json(value, "user_data")
    assert raised.value.args == (f"Invalid user_data: {fault}",)


def test_strict_conversion_of_deep_nesting_fails_without_crashing():
    deep = []
    for _ in range(100_000):
        deep = [deep]
    with pytest.raises(vc.VelmoraError, match="^Invalid metadata: RecursionError: maximum recursion depth exceeded"):
        t.strict_json(deep, "metadata")


ID = "0F8FAD5B-D9CB-469F-A165-70867728950E"


def test_model_config_response_attributes():
    config = t.model_config("asked", ID, "llama", "http://w/", (8, 8192, 65536), '{"a": 1}')
    assert type(config).__name__ == "ModelConfigResponse" and not hasattr(vc, "ModelConfigResponse")
    assert [name for name, v in vars(type(config)).items() if type(v).__name__ == "getset_descriptor"] == [
        "model_id", "model_key", "velmora_url", "tp", "kv_cache_len", "max_seq_len", "extra_params",
    ]
    assert (config.model_id, config.model_key, config.velmora_url) == (ID.lower(), "llama", "http://w/")
    assert (config.tp, config.kv_cache_len, config.max_seq_len, config.extra_params) == (8, 65536, 8192, '{"a": 1}')
    bare = t.model_config("asked", ID, "k", "u", None, None)
    assert (bare.tp, bare.kv_cache_len, bare.max_seq_len, bare.extra_params) == (None, None, None, None)
    with pytest.raises(AttributeError):
        config.tp = 1
    with pytest.raises(AttributeError):
        del config.model_key
    with pytest.raises(TypeError, match="cannot create 'builtins.ModelConfigResponse' instances"):
        type(config)()


def test_model_config_sizes_outside_their_field_are_refused():
    with pytest.raises(vc.VelmoraError) as raised:
        t.model_config("asked", ID, "k", "u", (1, 1, 2**32), None)
    assert raised.value.args == (
        "Invalid model config for 'asked': computeConfig.kvCacheLen 4294967296 does not fit in an unsigned 32-bit integer",
    )


def test_dataset_config_response_attributes():
    config = t.dataset_config("id", "", "name", "/tmp/d.jsonl", 'Other("NEW")')
    assert type(config).__name__ == "DatasetConfigResponse" and not hasattr(vc, "DatasetConfigResponse")
    assert (config.dataset_id, config.dataset_key, config.name, config.file_path, config.kind) == (
        "id", "", "name", "/tmp/d.jsonl", 'Other("NEW")',
    )
    assert config.name is not config.name  # each read is a new str
    with pytest.raises(AttributeError):
        config.kind = "PROMPT"


# ---- the grader ----------------------------------------------------------------

HEAD = {
    "grader_id": "0f8fad5b-d9cb-469f-a165-70867728950e",
    "key": "asked-key",
    "metric_id": "00000000-0000-0000-0000-000000000000",
    "name": "Grader",
}
EXAMPLE = {
    "id": "00000000-0000-4000-8000-000000000001",
    "input": [
        {"role": "user", "content": "Is it?", "metadata": None},
        {"role": "assistant", "content": "It is.", "metadata": {}},
    ],
    "reasoning": "because",
    "output": "yes",
    "pass": True,
}
CONFIGS = {
    ("Judge", True): {
        "type": "Judge", "model_uri": "model://judge", "model_key": "judge", "criteria": "be fair",
        "examples": [EXAMPLE], "system_template": "system", "user_template": "user",
    },
    ("Judge", False): {
        "type": "Judge", "model_uri": "model://judge", "model_key": "judge", "criteria": "be fair",
        "examples": [dict(EXAMPLE, reasoning=None)], "system_template": "system", "user_template": "user",
    },
    ("Prebuilt", True): {"type": "Prebuilt", "prebuilt_config_key": "Faithfulness", "model_uri": "model://judge", "model_key": "judge"},
    ("Remote", True): {"type": "Remote", "url": "http://grade", "version": "v2", "description": "remote"},
    ("Custom", True): {"type": "Custom", "description": "custom"},
    ("Custom", False): {"type": "Custom", "description": None},
    ("Function", True): {"type": "Function", "source_code": "def f(): ...", "description": "fn"},
    ("Function", False): {"type": "Function", "source_code": None, "description": None},
}


def key_orders(value):
    """Every dict's keys in order, depth first: dict equality alone ignores the order."""
    if isinstance(value, dict):
        return [list(value)] + [o for v in value.values() for o in key_orders(v)]
    if isinstance(value, list):
        return [o for v in value for o in key_orders(v)]
    return []


@pytest.mark.parametrize("kind, optionals", CONFIGS.keys())
def test_grader_as_plain_values(kind, optionals):
    expected = dict(HEAD, config=CONFIGS[kind, optionals])
    made = t.grader_value(kind, optionals)
    assert made == expected
    assert key_orders(made) == key_orders(expected)
    grader = t.grader_to_host(kind, optionals)
    assert isinstance(grader, data.TessarinGrader)
    assert grader.model_dump() == made
    assert grader.key == "asked-key" and str(grader.metric_id) == HEAD["metric_id"]


def test_grader_host_failures_are_python_errors(monkeypatch):
    def refuse(cls, value):
        raise data.ValidationError("refused")

    monkeypatch.setattr(data.TessarinGrader, "model_validate", classmethod(refuse))
    with pytest.raises(vc.VelmoraError, match="^Python error: ValidationError: refused$"):
        t.grader_to_host("Custom", True)
    monkeypatch.setitem(sys.modules, "velmora_client.runtime.data", None)
    with pytest.raises(vc.VelmoraError, match="^Python error: ModuleNotFoundError: import of velmora_client.runtime.data halted"):
        t.grader_to_host("Custom", True)


def grader_dict(**config_changes):
    return dict(HEAD, config=dict(CONFIGS["Judge", True], **config_changes))


@pytest.mark.parametrize(
    "value, message",
    [
        ([], "TessarinGrader: expected a dict of TessarinGrader, got list []"),
        ({k: v for k, v in HEAD.items() if k != "name"} | {"config": CONFIGS["Custom", False]},
         "TessarinGrader: expected the keys ['grader_id', 'key', 'metric_id', 'name', 'config'], "
         "got ['grader_id', 'key', 'metric_id', 'config']"),
        (dict(HEAD, grader_id="nope", config=CONFIGS["Custom", False]), "TessarinGrader.grader_id: expected a UUID text, got str 'nope'"),
        (grader_dict(type="Other"), "TessarinGrader.config: expected a grader configuration tagged by type, got dict"),
        (grader_dict(examples=[dict(EXAMPLE, **{"pass": 1})]), "TessarinGrader.config.examples.0.pass: expected bool, got int 1"),
        (dict(HEAD, config=dict(CONFIGS["Prebuilt", True], prebuilt_config_key="faithfulness")),
         "TessarinGrader.config.prebuilt_config_key: expected 'AnswerRelevancy' or 'ContextRelevancy' or 'Faithfulness', "
         "got str 'faithfulness'"),
    ],
)
def test_host_grader_model_refuses_other_shapes(value, message):
    with pytest.raises(data.ValidationError) as raised:
        data.TessarinGrader.model_validate(value)
    assert str(raised.value).startswith(message)
