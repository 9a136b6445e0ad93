"""Host values to JSON and back."""

import decimal
import json

import pytest

import _velmora_testing as t


class Weird:
    def __str__(self):
        return "weird!"


class BadStr:
    def __str__(self):
        raise KeyError("no str")


@pytest.mark.parametrize(
    "value, text",
    [
        ({"a": 1, "b": [True, None, 2.5]}, '{"a":1,"b":[true,null,2.5]}'),
        (True, "true"),
        (2**63, "9223372036854775808"),
        (-1, "-1"),
        (2**64, "1.8446744073709552e+19"),
        ({1: "a", "1": "b"}, '{"1":"b"}'),
        ((1, 2), "[1,2]"),
        ({(1, 2): None}, '{"(1, 2)":null}'),
        (Weird(), '"weird!"'),
        (decimal.Decimal("1.5"), "1.5"),
        ("é\n", '"é\\n"'),
    ],
)
def test_to_json(value, text):
    assert t.to_json(value) == text


def test_large_values_and_signs():
    assert t.round_trip(10**400) == str(10**400)
    assert t.round_trip(2**64) == 18446744073709551616.0
    negative_zero = t.round_trip(-0.0)
    assert negative_zero == 0.0 and str(negative_zero) == "-0.0"
    assert t.round_trip({3}) == "{3}"


@pytest.mark.parametrize("bad", [float("nan"), float("inf"), {"a": [1, {"b": float("-inf")}]}])
def test_non_finite_floats_are_refused(bad):
    with pytest.raises(ValueError, match="^NaN/Inf not valid in JSON$"):
        t.to_json(bad)


def test_failures_of_str_pass_unchanged():
    with pytest.raises(KeyError):
        t.to_json([BadStr()])
    with pytest.raises(UnicodeEncodeError):
        t.to_json("\ud800")


def test_key_order_survives_both_ways():
    data = {"z": 1, "a": [1, "x", {"m": None, "b": False}], "k": -5}
    back = t.round_trip(data)
    assert back == data
    assert list(back) == ["z", "a", "k"]
    assert list(t.from_json('{"z": 1, "a": 2}')) == ["z", "a"]


def test_numbers_from_json():
    assert t.from_json("[18446744073709551615, -9223372036854775808, 1.0]") == [2**64 - 1, -(2**63), 1.0]
    assert type(t.from_json("1.0")) is float


def test_deep_nesting_is_an_error_not_a_crash():
    deep = []
    for _ in range(100_000):
        deep = [deep]
    with pytest.raises(RecursionError):
        t.to_json(deep)


def test_a_dict_changed_while_converting_is_refused():
    data = {}

    class Grows:
        def __str__(self):
            data["new"] = 1
            return "grows"

    data[Grows()] = 1
    with pytest.raises(RuntimeError, match="dictionary changed size during iteration"):
        t.to_json(data)


def test_list_shrinking_while_converting():
    items = []

    class Shrinks:
        def __str__(self):
            items.clear()
            return "s"

    items.extend([Shrinks(), 1, 2])
    assert json.loads(t.to_json(items)) == ["s"]
