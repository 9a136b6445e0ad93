"""The asynchronous model methods against the fake worker: for each, the requests the worker received
and the value returned; worker errors, replies of the wrong kind, short replies and a closed session."""

import json

import pytest

import velmora_client as vc
from worker_fixtures import ModelSession, err, ok, run, stream

CREATE_PARAMS = {
    "stop_sequences": [], "max_num_tokens": 2048, "min_num_tokens": 0, "temperature": 1.0, "top_p": 1.0,
    "max_ttft_ms": 36000000, "tool_uris": [], "constrained_decoding": None,
}
UUID = "67e55044-10b1-426f-9247-bb680e5fe0c8"
REPLY_UUID = "00000000-0000-4000-8000-000000000001"
SCHEMA = '{"type":"object"}'


def thread_json(turns, uuid=None):
    return json.dumps({"turns": turns, "uuid": uuid})


def weighted(role, fragments, flavor="PerToken", mult=1.0):
    return [{"role": role, "content": fragments}, {"flavor": flavor, "mult": mult}]


# A thread whose turns are weighted two ways, with a uuid, and a structured output in its second turn.
TURNS = [
    weighted("user", [{"Text": "hi"}], "PerToken", 1.0),
    weighted("assistant", [{"Text": "a"}, {"StructuredOutput": {"raw_text": "r", "parsed_json": "{}", "schema": "S"}}],
             "LastToken", 0.5),
]
SENT_TURNS = [turn for turn, _ in TURNS]


def thread(metadata=None):
    made = vc.StringThread.from_json(thread_json(TURNS, UUID))
    made.metadata = metadata
    return made


def duration(secs, nanos=0):
    return {"secs": secs, "nanos": nanos}


TIMINGS = {
    "kv_cache_allocated": None, "ttft_from_creation": duration(0, 250_000_000), "ttft_from_cache_allocation": None,
    "tbt": duration(0, 12_345_600), "spec_dec_acceptance_rate": 0.75,
}


def create_response(fragments, raw="raw", uuid=REPLY_UUID, timings=None):
    return ok({"CreateResponse": {
        "fragments": fragments, "raw_completion": raw, "finish_reason": "stop", "usage": None, "uuid": uuid,
        "timings": timings,
    }})


TOKENIZED_TURNS = [
    {"role": "user", "content": [1, 2], "image_patches": [], "fragment_ranges": [{"start": 0, "end": 2}]},
    {"role": "assistant", "content": [3, 4, 5], "image_patches": [[7, [1, 2]]],
     "fragment_ranges": [{"start": 0, "end": 1}, {"start": 1, "end": 3}]},
]
SERIALIZED = {
    "tokens": [1, 2, 3, 4], "weights": [0.0, 1.0, 0.0, 2.0], "image_patches": [[7, [1, 2]]],
    "fragment_ranges": [[{"start": 0, "end": 1}], [{"start": 1, "end": 2}, {"start": 2, "end": 4}]],
}


def model_req(name, body):
    return {"FrontRequest": {"ModelReq": {name: {"model_tag": "m", **body}}}}


@pytest.fixture(scope="module")
def session():
    s = ModelSession()
    yield s
    s.close()


@pytest.fixture(scope="module")
def model(session):
    return session.spawn()


@pytest.fixture(scope="module")
def tokenized(session, model):
    """A tokenized thread of TURNS, as the worker gave it: two entries, weights 1.0 (PerToken) and 0.5."""
    session.script(TokenizeThread=[ok({"TokenizedTurns": TOKENIZED_TURNS})])
    return run(model.tokenize_thread(thread()))


def test_coroutines_are_named_after_the_method_and_send_nothing_until_awaited(session, model):
    session.script(Tokenize=[ok({"IntArray": [1]})])
    coroutine = model.tokenize("hi")
    assert (coroutine.__name__, coroutine.__qualname__) == ("tokenize", "InferenceModel.tokenize")
    coroutine.close()
    assert session.sent() == []
    with pytest.raises(TypeError, match=r"^argument 'data': "):
        model.tokenize(1)
    with pytest.raises(TypeError, match=r"^argument 'return_timings': "):
        model.generate(vc.StringThread(), 1)
    with pytest.raises(TypeError, match=r"^argument 'thread': "):
        model.logprobs(object())
    assert session.sent() == []


def test_generate(session, model):
    metadata = {"k": [1]}
    fragments = [{"Text": "x"}, {"Reasoning": "r"}, {"FunctionCall": {"call_id": "c", "name": "f", "arguments": "{}"}},
                 {"Text": "y"}]
    session.script(ChatRequest=[create_response(fragments, timings=TIMINGS)])
    made = run(model.generate(thread(metadata)))
    assert session.sent() == [("ChatRequest", model_req("ChatRequest", {
        "turns": SENT_TURNS, "create_params": CREATE_PARAMS, "stream": False, "tools": None}))]
    # Earlier turns keep their flavor and weigh 0.0; the answer weighs 1.0; the reply's uuid replaces the input's.
    assert json.loads(made.to_json()) == {"turns": [
        weighted("user", [{"Text": "hi"}], "PerToken", 0.0),
        weighted("assistant", TURNS[1][0]["content"], "LastToken", 0.0),
        weighted("assistant", [{"Text": "x"}, {"Reasoning": "r"},
                               {"FunctionCall": {"call_id": "c", "name": "f", "arguments": "{}"}}, {"Text": "y"}]),
    ], "uuid": REPLY_UUID}
    assert made.metadata is metadata

    made, timings = run(model.generate(thread=thread(), return_timings=True))
    assert made.last_content() == "xy"
    assert repr(timings) == ("Timings(ttft_from_creation=0.250s, tbt=12.346ms, kv_cache_allocated=None, "
                             "ttft_from_cache_allocation=None, spec_dec_acceptance_rate=0.7500)")

    # A model with constrained decoding answers with one structured output, unless timings are asked for.
    constrained = model.constrained_decoding(SCHEMA, "json")
    session.script(ChatRequest=[create_response(fragments, raw="raw text", uuid=None)])
    made = run(constrained.generate(thread()))
    assert session.sent("ChatRequest")[0]["FrontRequest"]["ModelReq"]["ChatRequest"]["create_params"][
        "constrained_decoding"] == {"schema": SCHEMA, "format": "json"}
    assert json.loads(made.to_json())["turns"][-1] == weighted(
        "assistant", [{"StructuredOutput": {"raw_text": "raw text", "parsed_json": "xy", "schema": SCHEMA}}])
    assert made.uuid() is None
    made, timings = run(constrained.generate(thread(), True))
    assert json.loads(made.to_json())["turns"][-1][0]["content"][0] == {"Text": "x"}
    assert timings is None

    # No fragments: one empty text.
    session.script(ChatRequest=[create_response([])])
    assert json.loads(run(model.generate(vc.StringThread())).to_json()) == {
        "turns": [weighted("assistant", [{"Text": ""}])], "uuid": REPLY_UUID}


def test_generate_with_tools(session):
    tools_model = session.spawn("tm", builder=session.client.model("org/m").tools(["tool://a"]))
    tools_model = tools_model.tools([vc.Tool("f", "does f", None)])
    session.script(ChatRequest=[create_response([{"Text": "ok"}])])
    run(tools_model.generate(vc.StringThread([("user", "hi")])))
    sent = session.sent("ChatRequest")[0]["FrontRequest"]["ModelReq"]["ChatRequest"]
    assert (sent["model_tag"], sent["stream"], sent["create_params"]["tool_uris"]) == ("tm", True, ["tool://a"])
    assert sent["tools"] == [{"name": "f", "description": "does f", "parameters": None}]

    # A tool thread carries the call's tool addresses, never streams, and gives back only the worker's turns.
    metadata = object()
    session.script(ThreadWithTools=[ok({"Turns": [{"role": "tool", "content": [{"Text": "t"}]}]})])
    made = run(tools_model.thread_with_tools(thread(metadata), []))
    request = session.sent("ThreadWithTools")[0]
    assert request == {"FrontRequest": {"GeneralReq": {"ThreadWithTools": {
        "model_tag": "tm", "turns": SENT_TURNS, "create_params": {**CREATE_PARAMS, "tool_uris": []}, "stream": False,
        "tools": [{"name": "f", "description": "does f", "parameters": None}]}}}}
    assert json.loads(made.to_json()) == {"turns": [weighted("tool", [{"Text": "t"}])], "uuid": None}
    assert made.metadata is metadata


TOKEN_CREATE = {
    "data": [9, 10], "parsed_completion": '{"a":1}', "timings": {**TIMINGS, "spec_dec_acceptance_rate": None},
    "finish_reason": "length", "usage": None, "uuid": None,
}


def test_generate_tokens_tokenizes_generates_and_detokenizes(session, model):
    metadata = {"m": 1}
    session.script(TokenizeThread=[ok({"TokenizedTurns": TOKENIZED_TURNS})],
                   TokenizedChatRequest=[ok({"TokenCreateResponse": TOKEN_CREATE})],
                   Detokenize=[ok({"StringResponse": "nine ten"})])
    made = run(model.constrained_decoding(SCHEMA, "json").generate_tokens(thread(metadata)))
    sent = session.sent()
    assert [name for name, _ in sent] == ["TokenizeThread", "TokenizedChatRequest", "Detokenize"]
    assert sent[0][1] == model_req("TokenizeThread", {"turns": SENT_TURNS})
    assert sent[1][1] == model_req("TokenizedChatRequest", {
        "turns": TOKENIZED_TURNS, "create_params": {**CREATE_PARAMS, "constrained_decoding": {
            "schema": SCHEMA, "format": "json"}}, "stream": False})
    assert sent[2][1] == model_req("Detokenize", {"data": [9, 10]})
    assert [tuple(turn) for turn in made.turns()] == [("user", [1, 2]), ("assistant", [3, 4, 5]), ("assistant", [9, 10])]
    assert made.get_turn_weights() == [0.0, 0.0, 1.0]
    assert made.get_fragments()[-1] == ("assistant", [
        {"type": "structured_output", "raw_text": "nine ten", "parsed_json": '{"a":1}', "schema": SCHEMA}])
    assert made.uuid() == UUID and made.metadata is metadata

    # A failed step ends the call: nothing after it is sent.
    session.script(TokenizeThread=[ok({"TokenizedTurns": TOKENIZED_TURNS})], TokenizedChatRequest=[err("no room")])
    with pytest.raises(vc.VelmoraError) as raised:
        run(model.generate_tokens(thread()))
    assert str(raised.value) == "KestrionError: no room"
    assert [name for name, _ in session.sent()] == ["TokenizeThread", "TokenizedChatRequest"]


# (call, replies, requests sent, result): methods with one request and a plain result.
SINGLE = [
    (lambda m: m.raw_string_create("once"),
     {"StringCreate": [create_response([{"Text": "a"}, {"Reasoning": "r"}, {"Text": "b"}])]},
     [("StringCreate", {"StringCreate": {"prompt": "once", "model_tag": "m", "create_params": CREATE_PARAMS,
                                         "streaming": False, "adapter_idx": None}})],
     "ab"),
    (lambda m: m.raw_token_create([]),
     {"TokenCreate": [ok({"TokenCreateResponse": TOKEN_CREATE})]},
     [("TokenCreate", {"TokenCreate": {"model_tag": "m", "prompt": [], "create_params": CREATE_PARAMS,
                                       "adapter_idx": None, "image_patches": [], "stream_answer": False}})],
     [9, 10]),
    (lambda m: m.char_to_token_rewards("ab", [0.5, 2]),
     {"CharToTokenRewards": [ok({"FloatArray": [0.25, 0.5, 1.0]})]},
     [("CharToTokenRewards", model_req("CharToTokenRewards", {"text": "ab", "char_rewards": [0.5, 2.0]}))],
     [0.25, 0.5, 1.0]),
    (lambda m: m.tokenize(""),
     {"Tokenize": [ok({"IntArray": []})]},
     [("Tokenize", model_req("Tokenize", {"data": ""}))],
     []),
    (lambda m: m.detokenize((5, 6)),
     {"Detokenize": [ok({"StringResponse": "hé"})]},
     [("Detokenize", model_req("Detokenize", {"data": [5, 6]}))],
     "hé"),
    (lambda m: m.serialize_thread(thread()),
     {"SerializeStringThread": [ok({"SerializedThread": SERIALIZED})]},
     [("SerializeStringThread", model_req("SerializeStringThread", {"turns": TURNS}))],
     ([1, 2, 3, 4], [(7, b"\x01\x02")], [0.0, 1.0, 0.0, 2.0])),
    (lambda m: m.raw_logprobs([1, 2, 3]),
     {"Forward": [ok({"FloatArray": [-1.5, -2.5]})]},
     [("Forward", {"Forward": {"model_tag": "m", "tokens": [1, 2, 3], "image_patches": [],
                               "post_processor": "Logprobs", "adapter_idx": None, "constrained_segments": []}})],
     [0.0, -1.5, -2.5]),
    (lambda m: m.raw_logprobs([1]),
     {"Forward": [ok({"FloatArray": []})]},
     [("Forward", {"Forward": {"model_tag": "m", "tokens": [1], "image_patches": [], "post_processor": "Logprobs",
                               "adapter_idx": None, "constrained_segments": []}})],
     [0.0]),
    (lambda m: m.embed([]),
     {"EmbeddingRequest": [ok({"FloatArray": [0.5, -0.25]})]},
     [("EmbeddingRequest", {"EmbeddingRequest": {"model_tag": "m", "tokens_or_str": {"Tokens": []},
                                                 "adapter_idx": None}})],
     [0.5, -0.25]),
    (lambda m: m.load("s3://weights"),
     {"Load": [stream(ok({"Progress": {"current": 1, "total": 2, "unit": "Elements"}}), ok({"Result": "Ok"}))]},
     [("Load", {"Load": {"load_path": "s3://weights", "model_tag": "m"}})],
     ()),
]


@pytest.mark.parametrize("call, replies, requests, result", SINGLE,
                         ids=["raw_string_create", "raw_token_create", "char_to_token_rewards", "tokenize",
                              "detokenize", "serialize_thread", "raw_logprobs", "raw_logprobs_empty", "embed",
                              "load"])
def test_one_request_methods(session, model, call, replies, requests, result):
    session.script(**replies)
    assert run(call(model)) == result
    assert session.sent() == requests


def test_tokenize_thread_pairs_the_turns_and_detokenize_thread_gives_them_back(session, model):
    metadata = {"m": 2}
    session.script(TokenizeThread=[ok({"TokenizedTurns": TOKENIZED_TURNS[:1]})])
    tokenized = run(model.tokenize_thread(thread(metadata)))
    assert session.sent() == [("TokenizeThread", model_req("TokenizeThread", {"turns": SENT_TURNS}))]
    # One tokenized turn fewer than the thread's turns: the last turn is not represented.
    assert [tuple(turn) for turn in tokenized.turns()] == [("user", [1, 2])]
    assert tokenized.get_turn_weights() == [1.0] and tokenized.uuid() == UUID and tokenized.metadata is metadata
    session.script()
    back = run(model.detokenize_thread(tokenized))
    assert session.sent() == []
    assert json.loads(back.to_json()) == {"turns": TURNS[:1], "uuid": UUID} and back.metadata is metadata


def test_scores_and_log_probabilities_over_the_serialised_thread(session, model, tokenized):
    forward = {"model_tag": "m", "tokens": [1, 2, 3, 4], "image_patches": [[7, [1, 2]]], "adapter_idx": None}
    tokenized_turns = [[TOKENIZED_TURNS[0], {"flavor": "PerToken", "mult": 1.0}],
                       [TOKENIZED_TURNS[1], {"flavor": "LastToken", "mult": 0.5}]]
    # The structured output is the second fragment of the second turn: the second range of that turn.
    segments = [[{"start": 2, "end": 4}, {"schema": "S", "format": "json"}]]
    rows = [
        # call, serialisation sent, Forward's post-processor and segments, result
        (model.logprobs(thread()), ("SerializeStringThread", {"turns": TURNS}), "Logprobs", segments,
         0 * 0.0 + -1.0 * 1.0 + -2.0 * 0.0 + -3.0 * 2.0),
        (model.logprobs_per_token(tokenized), ("SerializeTokenizedThread", {"tokenized_turns": tokenized_turns}),
         "Logprobs", segments, [-1.0, -3.0]),
        (model.score(tokenized), ("SerializeTokenizedThread", {"tokenized_turns": tokenized_turns}), "Score", [],
         [-2.0, -4.0]),
        (model.score_last_token(thread()), ("SerializeStringThread", {"turns": TURNS}), "Score", [], -4.0),
    ]
    for call, (serialize, body), post_processor, sent_segments, result in rows:
        session.script(**{serialize: [ok({"SerializedThread": SERIALIZED})]},
                       Forward=[ok({"FloatArray": [-1.0, -2.0, -3.0, -4.0]})])
        assert run(call) == result
        assert session.sent() == [
            (serialize, model_req(serialize, body)),
            ("Forward", {"Forward": {**forward, "post_processor": post_processor,
                                     "constrained_segments": sent_segments}}),
        ]
    session.script(SerializeTokenizedThread=[ok({"SerializedThread": {**SERIALIZED, "image_patches": []}})])
    assert run(model.serialize_tokenized_thread(tokenized)) == ([1, 2, 3, 4], [], [0.0, 1.0, 0.0, 2.0])
    assert session.sent() == [("SerializeTokenizedThread",
                               model_req("SerializeTokenizedThread", {"tokenized_turns": tokenized_turns}))]


@pytest.mark.parametrize(
    "call, replies, text",
    [
        # The worker's error text.
        (lambda m: m.tokenize("hi"), {"Tokenize": [err("model m is gone")]}, "KestrionError: model m is gone"),
        # A reply of another kind than the request expects names both.
        (lambda m: m.tokenize("hi"), {"Tokenize": [ok({"StringResponse": "surprise"})]},
         'did not receive the expected response type TokenizeRequest { model_tag: "m", data: hi } '
         'Ok(StringResponse("surprise"))'),
        # A log-probability reply shorter than the weights need: an error of the call, naming both lengths.
        (lambda m: m.logprobs(thread()),
         {"SerializeStringThread": [ok({"SerializedThread": SERIALIZED})], "Forward": [ok({"FloatArray": [-1.0, -2.0]})]},
         "the worker returned 2 log-probabilities for a thread of 4 token weights (at least 3 were expected)"),
        (lambda m: m.score_last_token(thread()),
         {"SerializeStringThread": [ok({"SerializedThread": SERIALIZED})], "Forward": [ok({"FloatArray": []})]},
         "Empty thread error"),
        # A failed serialisation sends no Forward (checked below).
        (lambda m: m.score_last_token(thread()), {"SerializeStringThread": [err("busy")]}, "KestrionError: busy"),
        (lambda m: m.load("p"), {"Load": [stream(ok({"Result": {"Error": {"msg": ["no file"], "status": [], "rank": []}}}))]},
         'WorkerError: [\n    "no file",\n]'),
        (lambda m: m.load("p"), {"Load": [stream(err("raw worker text"))]}, "raw worker text"),
        (lambda m: m.load("p"), {"Load": [stream(ok({"IntArray": []}))]}, 'ClientError: "Internal Error, wrong type"'),
        (lambda m: m.load("p"), {"Load": [stream(ok({"Progress": {"current": 1, "total": 1, "unit": "Elements"}}))]},
         'ClientError: "No response"'),
    ],
    ids=["worker-error", "wrong-kind", "short-logprobs", "empty-score", "failed-serialisation",
         "load-worker-error", "load-error-text", "load-wrong-kind", "load-no-result"],
)
def test_failures_raise_velmora_error_and_leave_the_session_usable(session, model, call, replies, text):
    session.script(**replies)
    with pytest.raises(vc.VelmoraError) as raised:
        run(call(model))
    assert str(raised.value) == text
    # Nothing is sent after a failed step (a failed serialisation sends no Forward).
    assert {name for name, _ in session.sent()} == set(replies)
    session.script(Tokenize=[ok({"IntArray": [3]})])
    assert run(model.tokenize("again")) == [3]


def test_calls_in_flight_together_each_get_their_own_reply(session, model):
    import asyncio

    session.script(Tokenize=[{"EchoData": True}])  # the request's number and its text read as a number

    async def many():
        return await asyncio.gather(*(model.temperature(0.5).tokenize(str(i)) for i in range(100)))

    replies = run(many())
    assert [text for _, text in replies] == list(range(100))
    assert len({number for number, _ in replies}) == 100
