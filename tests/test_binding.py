"""Argument binding and conversions: the exact texts a caller sees."""

import asyncio
import threading
import time

import pytest

import _velmora_testing as t

B = "Testing.bind()"


@pytest.mark.parametrize(
    "args, kwargs, exc, text",
    [
        ((), {}, TypeError, f"{B} missing 2 required positional arguments: 'text' and 'count'"),
        (("a",), {}, TypeError, f"{B} missing 1 required positional argument: 'count'"),
        (tuple(range(10)), {}, TypeError, f"{B} takes from 2 to 9 positional arguments but 10 were given"),
        (("a", 1), {"text": "b"}, TypeError, f"{B} got multiple values for argument 'text'"),
        (("a", 1), {"nope": 1}, TypeError, f"{B} got an unexpected keyword argument 'nope'"),
        ((1, 1), {}, TypeError, "argument 'text': 'int' object cannot be converted to 'str'"),
        (("a", 3.0), {}, TypeError, "argument 'count': 'float' object cannot be interpreted as an integer"),
        (("a", -1), {}, OverflowError, "can't convert negative int to unsigned"),
        (("a", 1), {"flag": 1}, TypeError, "argument 'flag': 'int' object cannot be converted to 'bool'"),
        (("a", 1), {"ratio": "x"}, TypeError, "argument 'ratio': must be real number, not str"),
        (("a", 1), {"tokens": "abc"}, TypeError, "argument 'tokens': a str cannot be extracted into a list"),
        (("a", 1), {"tokens": {1, 2}}, TypeError, "argument 'tokens': 'set' object cannot be converted to 'Sequence'"),
        (("a", 1), {"tokens": [2**32]}, OverflowError, "out of range integral type conversion attempted"),
        (("a", 1), {"tokens": [-1]}, OverflowError, "can't convert negative int to unsigned"),
        (("a", 1), {"pairs": [["r", "c"]]}, TypeError, "argument 'pairs': 'list' object cannot be converted to 'tuple'"),
        (("a", 1), {"pairs": [("r", "c", "x")]}, ValueError, "expected tuple of length 2, but got tuple of length 3"),
        (("a", 1), {"headers": [("k", "v")]}, TypeError, "argument 'headers': 'list' object cannot be converted to 'dict'"),
        (("a", 1), {"headers": {"k": 1}}, TypeError, "argument 'headers': 'int' object cannot be converted to 'str'"),
        (("a", 1), {"byte": 256}, OverflowError, "out of range integral type conversion attempted"),
        (("a", 1), {"small": 2**31}, OverflowError, "Python int too large to convert to C int"),
    ],
)
def test_binding_failures(args, kwargs, exc, text):
    with pytest.raises(exc) as info:
        t.bind(*args, **kwargs)
    assert type(info.value) is exc
    assert str(info.value) == text


@pytest.mark.parametrize(
    "args, text",
    [
        ((1, 2, 3, 4), "extra() takes 3 positional arguments but 4 were given"),
        ((), "extra() missing 3 required positional arguments: 'a', 'b', and 'c'"),
        ((1,), "extra() missing 2 required positional arguments: 'b' and 'c'"),
    ],
)
def test_callable_without_class_and_name_lists(args, text):
    with pytest.raises(TypeError) as info:
        t.extra(*args)
    assert str(info.value) == text


class Index:
    def __index__(self):
        return 5


class Seq:
    """A sequence whose length query fails but which iterates fine."""

    def __len__(self):
        raise RuntimeError("no length")

    def __getitem__(self, i):
        if i < 3:
            return i
        raise IndexError


def test_successful_conversions():
    got = t.bind("txt", True, ratio=Index(), flag=True, tokens=b"\x01\x02", pairs=(("r", "c"),), headers={"k": "v"}, byte=255, small=-5)
    assert got == ("txt", 1, 5.0, True, [1, 2], [("r", "c")], {"k": "v"}, 255, -5)
    assert t.bind("t", 0, tokens=range(3))[4] == [0, 1, 2]
    assert t.bind("t", 0, tokens=Seq())[4] == [0, 1, 2]
    assert t.bind("t", 0, tokens=[])[4] == []
    assert t.bind("t", 0, ratio=None)[2] is None


def test_calls_that_share_a_tuple_of_keyword_names_bind_each_by_its_own_arguments():
    # Equal keyword-name tuples of one module are one constant, and the binder remembers the latest
    # tuple's layout: a call that reuses it with other positional arguments still binds, or fails, by
    # its own arguments.
    for round_ in range(3):
        assert t.bind(count=round_, text="x", small=-round_)[::8] == ("x", -round_)
        with pytest.raises(TypeError) as info:
            t.bind("y", count=round_, text="x", small=-round_)
        assert str(info.value) == f"{B} got multiple values for argument 'text'"
        assert t.bind("a", 1, ratio=0.5, flag=True)[:4] == ("a", 1, 0.5, True)
        with pytest.raises(TypeError) as info:
            t.bind(ratio=0.5, flag=True)
        assert str(info.value) == f"{B} missing 2 required positional arguments: 'text' and 'count'"
        with pytest.raises(TypeError) as info:
            t.bind("a", ratio=0.5, flag=True)
        assert str(info.value) == f"{B} missing 1 required positional argument: 'count'"
    # Names that are not the interned ones, and calls alternating between two orders of names.
    computed = {"".join(["te", "xt"]): "z", "".join(["co", "unt"]): 9}
    for _ in range(2):
        assert t.bind(**computed)[:2] == ("z", 9)
        assert t.bind(text="p", count=1)[:2] == ("p", 1)
        assert t.bind(count=2, text="q")[:2] == ("q", 2)


def test_keyword_only_call_and_extra_keywords_keep_order():
    assert t.bind(count=2, text="x")[:2] == ("x", 2)
    a, extra = t.extra(1, 2, 3, z=1, y=2, m=3)
    assert a == 1 and list(extra) == ["z", "y", "m"]


def test_native_values_build_python_objects():
    floats, tokens, empty, pair, fixed, texts, logs, turn = t.built()
    assert floats == [0.5, 0.10000000149011612]
    assert tokens == [1, 2**32 - 1]
    assert empty == [] and type(empty) is list
    assert pair == ("role", [])
    assert list(fixed) == ["z", "a", "m"] and fixed == {"z": 1, "a": True, "m": "x"}
    assert texts == {"a": "1", "b": "2"}  # order not defined: compared as a mapping
    assert logs == {"loss": 0.25}
    assert type(turn).__name__ == "StringTurn" and turn.role == "user" and turn.content == "hi"


class TestDeclaredKinds:
    """`Probe` declares one method of each kind the module's classes use."""

    def test_constructor_collects_extra_keywords_in_call_order(self):
        p = t.Probe("a", z=1, y=2)
        assert p.label == "a" and list(p.options) == ["z", "y"]
        assert t.Probe("b").options is None
        assert t.Probe.__text_signature__ == "(label, **options)"
        with pytest.raises(TypeError, match=r"^Probe.__new__\(\) missing 1 required positional argument: 'label'$"):
            t.Probe(z=1)

    def test_texts_of_each_kind(self):
        assert t.Probe.bump.__text_signature__ == "($self, by=...)"
        assert t.Probe.echo.__text_signature__ == "($self, value)" and t.Probe.echo.__doc__ == "Gives (label, value) when awaited."
        assert t.Probe.wait.__text_signature__ == "($self, ms)"
        assert t.Probe.named.__text_signature__ == "(label)" and t.Probe.named("n").label == "n"
        coro = t.Probe("a").echo(1)
        assert coro.__qualname__ == "Probe.echo"
        coro.close()

    def test_synchronous_methods_take_the_receiver_first_coroutines_last(self):
        p = t.Probe("a")
        # With an exclusive use running, a synchronous method meets the receiver's refusal before its
        # argument's; a coroutine method converts its arguments first.
        with pytest.raises(RuntimeError, match="^Already borrowed$"):
            t.hold_use(p, True, lambda: p.bump("x"))
        with pytest.raises(TypeError, match="^argument 'value': 'str' object cannot be interpreted as an integer$"):
            t.hold_use(p, True, lambda: p.echo("x"))
        with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
            t.hold_use(p, True, lambda: p.echo(1))

    def test_a_coroutine_keeps_its_receiver_until_it_ends(self):
        p = t.Probe("a")
        coro = p.echo(7)
        with pytest.raises(RuntimeError, match="^Already borrowed$"):
            p.bump()
        assert asyncio.run(coro) == ("a", 7)
        assert p.bump() == 1

    def test_a_blocking_method_gives_up_the_lock_and_keeps_its_use(self):
        p = t.Probe("a")
        refused, done = [], threading.Event()

        def meanwhile():
            # Python code runs while the method waits, and finds the method's use of the object.
            while not done.is_set() and not refused:
                try:
                    p.bump()
                except RuntimeError as error:
                    refused.append(str(error))
                time.sleep(0.001)

        other = threading.Thread(target=meanwhile)
        other.start()
        assert p.wait(300) == "a"
        done.set()
        other.join()
        assert refused == ["Already borrowed"]
