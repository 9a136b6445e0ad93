"""StringThread and TokenizedThread: construction, editing, renderings, JSON."""

import asyncio
import base64
import json

import pydantic
import pytest
import sys

import velmora_client as vc

ST = vc.StringThread


def roles_and_mults(thread):
    return [(role, w) for (role, _), w in zip(thread.get_turns(), thread.get_turn_weights())]


class TestConstructionAndEditing:
    def test_empty_thread(self):
        for t in (ST(), ST([]), ST(None, None)):
            assert t.get_turns() == [] and t.metadata is None and t.uuid() is None
            assert repr(t) == "StringThreadWithMetadata(turns=[], metadata=...)"
            assert t.to_json() == '{"turns":[],"uuid":null}'

    def test_constructor_pairs_get_weight_one_whatever_the_role(self):
        t = ST([("user", "hi"), ("narrator", "x")])
        assert roles_and_mults(t) == [("user", 1.0), ("narrator", 1.0)]

    @pytest.mark.parametrize(
        "args, exc, text",
        [
            (("abc",), TypeError, "argument 'turns': a str cannot be extracted into a list"),
            (([("user", "a", "b")],), ValueError, "expected tuple of length 2, but got tuple of length 3"),
            (([["user", "a"]],), TypeError, "argument 'turns': 'list' object cannot be converted to 'tuple'"),
            (([("user", 1)],), TypeError, "argument 'turns': 'int' object cannot be converted to 'str'"),
        ],
    )
    def test_constructor_refusals(self, args, exc, text):
        with pytest.raises(exc) as info:
            ST(*args)
        assert str(info.value) == text

    def test_appenders_copy_and_weigh(self):
        base = ST()
        t = base.system("s").user("u").assistant("a").tool("r").tool("r2", call_id="").tool("r3", "id")
        assert base.get_turns() == []
        assert roles_and_mults(t) == [
            ("system", 1.0), ("user", 0.0), ("assistant", 1.0), ("tool", 0.0), ("tool", 0.0), ("tool", 0.0)
        ]
        dicts = [frags[0] for _, frags in t.get_fragments()[3:]]
        assert dicts[0] == {"type": "tool_response", "content": "r"}
        assert dicts[1] == {"type": "tool_response", "content": "r2", "call_id": ""}
        assert dicts[2] == {"type": "tool_response", "content": "r3", "call_id": "id"}

    @pytest.mark.parametrize(
        "roles, method, args, mults",
        [
            (["user", "assistant", "user", "assistant"], "with_weight_last_assistant_turn", (), [0, 0, 0, 1]),
            (["user", "user"], "with_weight_last_assistant_turn", (), [0, 0]),
            (["assistant", "user", "assistant", "assistant"], "with_weight_assistant_turns_from_index", (1,), [0, 0, 1, 1]),
            (["assistant", "assistant"], "with_weight_assistant_turns_from_index", (5,), [0, 0]),
            (["assistant", "Assistant", "assistant "], "with_weight_all_assistant_turns", (), [1, 0, 0]),
            (["user", "assistant"], "with_weight_assistant_turns_from_index", (0,), [0, 1]),
        ],
    )
    def test_weight_editors(self, roles, method, args, mults):
        edited = getattr(ST([(r, "x") for r in roles]), method)(*args)
        assert edited.get_turn_weights() == [float(m) for m in mults]

    def test_editors_keep_flavor_and_refuse_negative_index(self):
        text = '{"turns":[[{"role":"assistant","content":[]},{"flavor":"LastToken","mult":0.5}]],"uuid":null}'
        t = ST.from_json(text).with_weight_all_assistant_turns()
        assert '"flavor":"LastToken","mult":1.0' in t.to_json()
        with pytest.raises(OverflowError):
            t.with_weight_assistant_turns_from_index(-1)

    def test_derived_threads_are_independent_at_any_length(self):
        # Threads derived from one origin share its turns; each must read as if copied. Lengths cross
        # the points where the turns' storage changes shape (32, 1,056 turns).
        appenders = {"user": 0.0, "assistant": 1.0, "system": 1.0}
        thread, model = ST(), []
        for length in (0, 31, 32, 33, 1055, 1056, 1057):
            while len(model) < length:
                role = ("user", "assistant", "system")[len(model) % 3]
                thread = getattr(thread, role)(f"t{len(model)}")
                model.append((role, f"t{len(model)}", appenders[role]))
            forks = [thread.user("a"), thread.assistant("b"), thread.user("a").system("c")]
            expected = [model + [("user", "a", 0.0)], model + [("assistant", "b", 1.0)],
                        model + [("user", "a", 0.0), ("system", "c", 1.0)]]
            edited = forks[1].with_weight_last_assistant_turn()
            for t, m in zip(forks + [thread, edited],
                            expected + [model, [(r, c, 1.0 if i == len(model) else 0.0)
                                                for i, (r, c, _) in enumerate(expected[1])]]):
                assert [(r, c) for r, c in t.get_turns()] == [(r, c) for r, c, _ in m], length
                assert t.get_turn_weights() == [w for _, _, w in m], length
            assert ST.from_json(forks[2].to_json()).to_json() == forks[2].to_json()

    def test_editors_write_exact_zeros(self):
        text = ('{"turns":[[{"role":"user","content":[]},{"flavor":"PerToken","mult":-0.0}],'
                '[{"role":"assistant","content":[]},{"flavor":"Normalized","mult":1.0}]],"uuid":null}')
        t = ST.from_json(text)
        for edited in (t.with_weight_all_assistant_turns(), t.with_weight_last_assistant_turn(),
                       t.with_weight_assistant_turns_from_index(0)):
            assert edited.to_json() == text.replace("-0.0", "0.0")
        assert t.to_json() == text

    def test_metadata_is_shared_by_reference_and_set_per_object(self):
        meta = {"k": 1}
        origin = ST(metadata=meta)
        derived = origin.user("x").with_weight_all_assistant_turns()
        assert derived.metadata is meta
        derived.metadata = ["other"]
        assert origin.metadata is meta
        with pytest.raises(AttributeError, match="^can't delete attribute$"):
            del derived.metadata

    def test_structured_with_pydantic(self):
        class Answer(pydantic.BaseModel):
            value: int

        t = ST().structured(Answer(value=3))
        (role, frags), = t.get_fragments()
        assert role == "assistant" and t.get_turn_weights() == [1.0]
        frag = frags[0]
        assert frag["type"] == "structured_output"
        assert frag["raw_text"] == frag["parsed_json"] == '{"value":3}'
        assert json.loads(frag["schema"]) == Answer.model_json_schema()
        assert t.last_content() == '{"value":3}'
        with pytest.raises(AttributeError):
            ST().structured(object())

    @pytest.mark.parametrize(
        "schema, text",
        [
            ({"a": 1}, '{"a": 1}'),
            (({"a": 1},), '[{"a": 1}]'),
            (({"a": 1}, 2), '[{"a": 1}, 2]'),
            ((), "[]"),
        ],
    )
    def test_structured_schema_is_dumped_whole(self, schema, text):
        # json.dumps takes whatever model_json_schema gives as its one argument: a tuple is an array.
        class Model:
            @classmethod
            def model_json_schema(cls):
                return schema

            def model_dump_json(self):
                return "{}"

        (role, (frag,)), = ST().structured(Model()).get_fragments()
        assert frag["schema"] == text

    def test_method_docs_and_signatures(self):
        assert ST.structured.__doc__ == (
            "Append a structured output assistant turn from a pydantic BaseModel instance.\n"
            "The schema is derived from the model's class, and the value is serialized to JSON."
        )
        assert ST.tool.__text_signature__ == "($self, content, call_id=None)"
        assert ST.from_json.__text_signature__ == "(json_str)"
        assert ST.from_dataset.__text_signature__ == "(raw_turns, metadata)"


def rich_thread():
    """A turn of every text fragment kind, through from_fragments."""
    turns = [
        ("user", [{"type": "text", "text": "a"}, {"type": "reasoning", "text": "r"}, {"type": "text", "text": "b"}]),
        (
            "assistant",
            [
                {"type": "text", "text": "x"},
                {"type": "structured_output", "raw_text": "{}", "parsed_json": "{}", "schema": "s"},
                {"type": "function_call", "call_id": "", "name": "f", "arguments": "{1}"},
                {"type": "tool_response", "call_id": "c", "content": "ok"},
                {"type": "text", "text": "y"},
            ],
        ),
    ]
    return asyncio.run(ST.from_fragments(turns))


class TestRenderings:
    def test_text_forms(self):
        t = rich_thread()
        assert repr(t) == (
            "StringThreadWithMetadata(turns=[(user, a\n<thinking>r</thinking>\nb), "
            '(assistant, x\n{}\n<function_call name="f">{1}</function_call>\n'
            '<tool_response call_id="c">ok</tool_response>\ny)], metadata=...)'
        )
        assert t.messages() == [("user", "ab")]
        assert t.get_turns()[1] == ("assistant", "x{}y")
        assert t.completion() == "x {} y"
        assert t.last_content() == "{}"

    def test_completion_and_messages_edges(self):
        assert ST().completion() is None
        assert ST().user("u").completion() is None
        call = asyncio.run(ST.from_fragments([("assistant", [{"type": "function_call", "call_id": "1", "name": "f", "arguments": ""}])]))
        assert call.completion() == ""
        assert ST().assistant("a").messages() == []
        assert ST().assistant("a").assistant("b").messages() == [("assistant", "a")]

    @pytest.mark.parametrize("method", ["last_content", "last_turn_fragments"])
    def test_empty_thread_errors(self, method):
        with pytest.raises(vc.VelmoraError, match="^Empty thread error$"):
            getattr(ST(), method)()

    def test_json_round_trip_and_golden_text(self):
        t = ST().user("hi")
        assert t.to_json() == '{"turns":[[{"role":"user","content":[{"Text":"hi"}]},{"flavor":"PerToken","mult":0.0}]],"uuid":null}'
        rich = rich_thread()
        back = ST.from_json(rich.to_json())
        assert back.to_json() == rich.to_json() and back.metadata is None

    @pytest.mark.parametrize(
        "texts",
        [
            ["plain ASCII text, long enough to be read in blocks " * 3],
            ["Latin-1 only: caf\u00e9, na\u00efve, \u00c4ra, \u00ff " * 3],
            ["two bytes wide: \u2014 \u6771\u4eac \u0100 \uffff " * 3],
            ["four bytes wide: \U0001F600 and \u00e9 and \u6771 " * 3],
            ["escapes \" \\ \n \t \x01 between \u00e9 runs " * 3],
            # Turns of every width in one thread: the text takes the form of the widest.
            ["ASCII turn " * 20, "caf\u00e9 " * 30, "\u6771\u4eac\u2014" * 40],
            ["caf\u00e9 " * 30, "ASCII turn " * 20, "\U0001F600 x" * 30, "\u00ff" * 90],
            # Escapes right before and after characters of each length, at every offset of the blocks.
            ["".join("x" * i + "\u00e9\"\u00ff\\\n\u00e0\x1f" for i in range(70))],
            ["".join("y" * i + "\u6771\"\u2014\\\t\u00e9\x00\uffff" for i in range(70))],
            ["".join("z" * i + "\U0001F600\"\u6771\n\u00e9\\" for i in range(70))],
        ],
        ids=["ascii", "latin-1", "ucs-2", "ucs-4", "escapes", "mixed-ucs-2", "mixed-ucs-4", "escapes-latin-1", "escapes-ucs-2", "escapes-ucs-4"],
    )
    def test_json_text_of_every_string_width(self, texts):
        # Long texts become str objects without the host's decoder: the result must be the same str
        # (equal, same hash) as the host would build, in the host's own form for its widest character.
        pairs = [(("user", "assistant")[i % 2], text) for i, text in enumerate(texts + [texts[0][:5]])]
        t = ST(pairs)
        expected = json.dumps(
            {"turns": [[{"role": r, "content": [{"Text": c}]}, {"flavor": "PerToken", "mult": 1.0}] for r, c in pairs], "uuid": None},
            ensure_ascii=False,
            separators=(",", ":"),
        )
        written = t.to_json()
        assert written == expected and hash(written) == hash(expected)
        assert sys.getsizeof(written) == sys.getsizeof(expected)
        assert [turn.content for turn in ST.from_json(written).get_turns()] == [c for _, c in pairs]

    def test_lone_surrogates_are_refused_when_taken(self):
        # A str that UTF-8 cannot hold never reaches the writer: the host's own error, at once.
        with pytest.raises(UnicodeEncodeError, match="surrogates not allowed"):
            ST([("user", "caf\u00e9 " * 20 + "\ud800")])
        with pytest.raises(UnicodeEncodeError, match="surrogates not allowed"):
            ST().user("\udc80" + "\u6771" * 40)

    @pytest.mark.parametrize(
        "text, message",
        [
            # A value error points at the last byte taken; a record's closer is looked at, not taken.
            ("[]", "JSON error: invalid length 0, expected struct StringThread with 2 elements at line 1 column 1"),
            ("[[]]", "JSON error: invalid length 1, expected struct StringThread with 2 elements at line 1 column 3"),
            ('{"uuid":null}', "JSON error: missing field `turns` at line 1 column 12"),
            (
                '{"turns":[[{"role":"user","content":["Text"]},{"flavor":"PerToken","mult":1}]]}',
                "JSON error: invalid type: unit variant, expected newtype variant at line 1 column 43",
            ),
            # Syntax errors on a byte not yet taken point at that byte.
            ('{"turns":[]} 1', "JSON error: trailing characters at line 1 column 14"),
            ('{"turns":[{"role":"u","content":[]}]}', "JSON error: invalid type: map, expected a tuple of size 2 at line 1 column 10"),
        ],
    )
    def test_from_json_errors(self, text, message):
        with pytest.raises(vc.VelmoraError) as info:
            ST.from_json(text)
        assert str(info.value) == message

    def test_uuid_forms_read_back_lowercase(self):
        u = "67E55044-10B1-426F-9247-BB680E5FE0C8"
        t = ST.from_json('{"turns":[],"uuid":"urn:uuid:%s"}' % u)
        assert t.uuid() == u.lower()
        assert ST.from_json('{"turns":[],"uuid":"{%s}"}' % u).uuid() == u.lower()


class TestBuilders:
    def test_weights(self):
        three = asyncio.run(ST.from_fragments([(r, []) for r in ("a", "b", "c")]))
        assert three.get_turn_weights() == [0.0, 0.0, 1.0]
        rows = asyncio.run(ST.from_dataset([("user", "t"), ("assistant", [])], {"m": 1}))
        assert rows.get_turn_weights() == [0.0, 0.0] and rows.metadata == {"m": 1}
        assert asyncio.run(ST.from_fragments([])).get_turns() == []

    def test_coroutine_names(self):
        coro = ST.from_fragments([])
        assert coro.__qualname__ == "StringThread.from_fragments"
        coro.close()

    @pytest.mark.parametrize(
        "fragment, fragments_error, dataset_error",
        [
            ({}, "type field is required", "type field is required"),
            ({"type": "Text", "text": "x"}, "invalid fragment type: Text", "Unknown fragment type: Text"),
            ({"type": "image", "value": "x"}, "url field is required", None),
            ({"type": "text", "value": "v"}, "text field is required", "ok"),
            ({"type": "reasoning", "value": "v"}, "text field is required", "text field is required for reasoning"),
            ({"type": "function_call", "name": "f", "arguments": "{}"}, "call_id field is required", "ok"),
            ({"type": "function_call", "call_id": "1", "arguments": "{}"}, "name field is required", "name field is required for function_call"),
            ({"type": "tool_response", "call_id": "1"}, "content field is required", "content field is required for tool_response"),
            ({"type": "structured_output", "raw_text": "r", "parsed_json": "p"}, "schema field is required", "Unknown fragment type: structured_output"),
            ({"type": "text", "text": "t", "url": "ignored"}, "ok", "ok"),
        ],
    )
    def test_fragment_errors(self, fragment, fragments_error, dataset_error):
        def outcome(coro):
            try:
                asyncio.run(coro)
                return "ok"
            except vc.VelmoraError as e:
                return str(e)

        assert outcome(ST.from_fragments([("user", [fragment])])) == fragments_error
        if dataset_error is not None:
            expected = dataset_error if dataset_error == "ok" else "Invalid dataset format: " + dataset_error
            assert outcome(ST.from_dataset([("user", [fragment])], None)) == expected

    def test_dataset_contents_are_checked_before_fragments(self):
        bad_first = ("assistant", [{"type": "nope"}])
        with pytest.raises(vc.VelmoraError) as info:
            asyncio.run(ST.from_dataset([bad_first, ("user", 5)], None))
        assert str(info.value) == (
            "Invalid dataset format: content for role 'user' must be either a string or a list "
            "of fragment dicts, got type: int"
        )
        with pytest.raises(vc.VelmoraError, match="got type: list$"):
            asyncio.run(ST.from_dataset([("user", [{"type": 1}])], None))

    def test_call_time_refusals(self):
        with pytest.raises(TypeError, match="^argument 'raw_turns': "):
            ST.from_fragments([("user", [{"type": 1}])])
        with pytest.raises(TypeError, match="^argument 'raw_turns': 'list' object cannot be converted to 'tuple'$"):
            ST.from_fragments([["user", []]])
        with pytest.raises(TypeError, match="missing 1 required positional argument: 'metadata'"):
            ST.from_dataset([])
        assert asyncio.run(ST.from_fragments([("user", ({"type": "text", "text": "t"},))])).messages() == [("user", "t")]


def tokenized(entries, metadata=None):
    """A TokenizedThread as the model operations return one: (role, tokens, turn, mult)."""
    import _velmora_testing as t

    return t.tokenized_thread(vc.TokenizedThread, entries, metadata)


class TestTokenizedThread:
    def test_cannot_be_constructed(self):
        with pytest.raises(TypeError):
            vc.TokenizedThread()

    def test_readings(self):
        meta = object()
        tt = tokenized([("user", [1, 2], "hi", 0.0), ("assistant", [3], "yo", 1.0)], meta)
        assert tt.turns() == tt.get_turns() == [("user", [1, 2]), ("assistant", [3])]
        assert type(tt.turns()[0]).__name__ == "TokenizedTurn" and tt.turns()[0]._fields == ("role", "content")
        assert tt.last_content() == [3] and tt.len_last_turn() == 1
        assert tt.get_fragments() == [("user", [{"type": "text", "text": "hi"}]), ("assistant", [{"type": "text", "text": "yo"}])]
        assert tt.get_turn_weights() == [0.0, 1.0]
        assert tt.uuid() is None and tt.metadata is meta
        assert repr(tt) == "TokenizedThreadWithMetadata(turns=2, metadata=...)"

    def test_empty(self):
        tt = tokenized([])
        assert tt.len_last_turn() == 0 and tt.turns() == [] and tt.get_turn_weights() == []
        with pytest.raises(vc.VelmoraError, match="^Empty thread error$"):
            tt.last_content()

    def test_editors_decide_by_the_tokenized_role(self):
        tt = tokenized([("user", [1], "a", 1.0), ("assistant", [2], "b", 1.0), ("assistant", [3], "c", 1.0)])
        assert tt.with_weight_last_assistant_turn().get_turn_weights() == [0.0, 0.0, 1.0]
        assert tt.with_weight_assistant_turns_from_index(1).get_turn_weights() == [0.0, 0.0, 1.0]
        assert tt.with_weight_all_assistant_turns().get_turn_weights() == [0.0, 1.0, 1.0]
        assert tt.get_turn_weights() == [1.0, 1.0, 1.0]


def test_synchronous_methods_take_their_receiver_before_converting_arguments():
    import _velmora_testing as t

    thread = ST()
    # While an exclusive use runs, the receiver's refusal comes first, whatever the arguments.
    for call in (lambda: thread.user(1), lambda: thread.with_weight_assistant_turns_from_index(-1)):
        with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
            t.hold_use(thread, True, call)
