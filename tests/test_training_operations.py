"""TrainingModel's operations against the fake worker: the loss methods (serialisation, then one loss
request laid out from the worker's weights), tangents and optimizer steps with their logs; what the
worker received, what Python gets back, and the failures."""

import array
import asyncio
import json
import re
import struct

import pytest

import velmora_client as vc
import _velmora_testing as t
from worker_fixtures import ModelSession, err, ok, run

NAN = float("nan")
DONE = ok({"Result": "Ok"})
# Worker JSON has no NaN: a weight is scripted as this value, then its bytes become a NaN's.
NAN_MARK = -12345.5


def serialized(tokens, weights, image_patches=()):
    """The worker's serialisation of a thread, as a scripted reply; NaN weights allowed."""
    marked = [NAN_MARK if w != w else w for w in weights]
    reply = ok({"SerializedThread": {"tokens": tokens, "weights": marked, "image_patches": list(image_patches),
                                     "fragment_ranges": []}})
    nan_bytes = struct.pack("<f", NAN).hex()
    return {"raw_hex": reply["raw_hex"].replace(struct.pack("<f", NAN_MARK).hex(), nan_bytes)}


def worker_error(*messages):
    return ok({"Result": {"Error": {"msg": list(messages), "status": [500], "rank": [0]}}})


def exact(value):
    """A comparable text of sent values: NaN (null on the wire) and the sign of zero kept."""
    return json.dumps(value, sort_keys=True)


def floats(values):
    return {"Floats": {"data": values}}


def string_thread(turns, uuid=None):
    return vc.StringThread.from_json(json.dumps({"turns": turns, "uuid": uuid}))


def weighted(role, text, flavor="PerToken", mult=1.0):
    return [{"role": role, "content": [{"Text": text}]}, {"flavor": flavor, "mult": mult}]


TURNS = [weighted("user", "hi", "PerToken", 1.0), weighted("assistant", "a", "LastToken", 0.5),
         weighted("assistant", "b", "PerToken", 1.0)]
# With only the last turn weighted, as train_mse and train_ranking send a thread to be serialised.
LAST_ONLY = [weighted("user", "hi", "PerToken", 0.0), weighted("assistant", "a", "LastToken", 0.0),
             weighted("assistant", "b", "LastToken", 1.0)]


def tokenized():
    return t.tokenized_thread(vc.TokenizedThread, [("user", [1, 2], "hi", 1.0), ("assistant", [3], "a", 0.5)], None)


SENT_TOKENIZED = [
    [{"role": "user", "content": [1, 2], "image_patches": [], "fragment_ranges": []}, {"flavor": "PerToken", "mult": 1.0}],
    [{"role": "assistant", "content": [3], "image_patches": [], "fragment_ranges": []},
     {"flavor": "PerToken", "mult": 0.5}],
]


def model_req(name, body):
    return {"FrontRequest": {"ModelReq": {name: {"model_tag": "tm", **body}}}}


SERIALIZE_STRING = ("SerializeStringThread", model_req("SerializeStringThread", {"turns": TURNS}))
SERIALIZE_TOKENIZED = ("SerializeTokenizedThread", model_req("SerializeTokenizedThread",
                                                             {"tokenized_turns": SENT_TOKENIZED}))


def train_request(tokens, loss_target, qualifier, loss_args, image_patches=(), cum_lens=None):
    return {"TrainRequest": {
        "model_tag": "tm", "tokens": tokens, "image_patches": list(image_patches), "loss_target": loss_target,
        "loss_qualifier": qualifier, "adapter_idx": None, "loss_args": loss_args,
        "cum_lens": cum_lens if cum_lens is not None else [0, len(tokens)],
    }}


@pytest.fixture(scope="module")
def session():
    s = ModelSession()
    yield s
    s.close()


@pytest.fixture(scope="module")
def model(session):
    return session.spawn("tm", training=True)


def sent_exactly(session, expected):
    sent = session.sent(at_least=len(expected))
    assert [name for name, _ in sent] == [name for name, _ in expected]
    assert [exact(body) for _, body in sent] == [exact(body) for _, body in expected]


# ---------------------------------------------------------------- one thread

TOKENS = [11, 12, 13, 14, 15]
PATCHES = [[7, [1, 2]]]
# Weighted: the 1.0, the NaN and the 2.0 (not the -0.0); counted as completions: the 1.0 and the 2.0.
WEIGHTS = [1.0, 0.0, NAN, -0.0, 2.0]
SHIFTED_WEIGHTS = [0.0, None, -0.0, 2.0]
VALUES = [0.5, -1.5, 2.5]

LOSSES = [
    # (call, serialisation sent, loss target, qualifier, loss arguments)
    (lambda m: m.train_language_modelling(string_thread(TURNS)), SERIALIZE_STRING, SHIFTED_WEIGHTS,
     "tessarin.loss/cross_entropy_loss", {}),
    (lambda m: m.train_ppo(tokenized(), VALUES, [4, 5, 6], 0.25), SERIALIZE_TOKENIZED, SHIFTED_WEIGHTS,
     "tessarin.loss/ppo_loss",
     {"trajectory_logprobs": floats([0.0, -1.5, 0.0, 2.5]), "advantages": floats([0.0, 5.0, 0.0, 6.0]),
      "clip_range": {"Float": 0.25}}),
    (lambda m: m.train_grpo(tokenized(), VALUES, [4, 5, 6], [7, 8, 9], 0.25, 0.5), SERIALIZE_TOKENIZED,
     SHIFTED_WEIGHTS, "tessarin.loss/grpo_loss",
     {"trajectory_logprobs": floats([0.0, -1.5, 0.0, 2.5]), "reference_logprobs": floats([0.0, 5.0, 0.0, 6.0]),
      "advantages": floats([0.0, 8.0, 0.0, 9.0]), "clip_range": {"Float": 0.25}, "kl_beta": {"Float": 0.5}}),
    # The advantage goes as given, of any length.
    (lambda m: m.train_gspo(tokenized(), VALUES, [4, 5, 6], [0.5, 0.75], 0.125, 0.25, 0.5), SERIALIZE_TOKENIZED,
     SHIFTED_WEIGHTS, "tessarin.loss/gspo_loss",
     {"trajectory_logprobs": floats([0.0, -1.5, 0.0, 2.5]), "reference_logprobs": floats([0.0, 5.0, 0.0, 6.0]),
      "completion_lens": {"Ints": {"data": [2]}}, "advantage": floats([0.5, 0.75]), "left_clip": {"Float": 0.125},
      "right_clip": {"Float": 0.25}, "kl_beta": {"Float": 0.5}}),
    # The regression losses keep the first token and send the weights themselves as loss target.
    (lambda m: m.train_trust_region_mse(tokenized(), VALUES, [4, 5, 6], 0.75), SERIALIZE_TOKENIZED,
     [1.0, 0.0, None, -0.0, 2.0], "tessarin.loss/tr_mse_loss",
     {"returns": floats([0.5, 0.0, -1.5, 0.0, 2.5]), "initial_values": floats([4.0, 0.0, 5.0, 0.0, 6.0]),
      "clip_range": {"Float": 0.75}}),
    (lambda m: m.train_mse_per_token(tokenized(), VALUES), SERIALIZE_TOKENIZED, [1.0, 0.0, None, -0.0, 2.0],
     "tessarin.loss/mse_loss_no_mask", {"target_value": floats([0.5, 0.0, -1.5, 0.0, 2.5])}),
]


@pytest.mark.parametrize("call, serialisation, loss_target, qualifier, loss_args", LOSSES,
                         ids=["language_modelling", "ppo", "grpo", "gspo", "trust_region_mse", "mse_per_token"])
def test_a_loss_sends_the_serialisation_then_its_request(session, model, call, serialisation, loss_target,
                                                         qualifier, loss_args):
    session.script(**{serialisation[0]: [serialized(TOKENS, WEIGHTS, PATCHES)]}, TrainRequest=[DONE])
    assert run(call(model)) == ()
    sent_exactly(session, [serialisation,
                           ("TrainRequest", train_request(TOKENS, loss_target, qualifier, loss_args, PATCHES))])


def gspo_args(trajectory, reference, completions):
    return {"trajectory_logprobs": floats(trajectory), "reference_logprobs": floats(reference),
            "completion_lens": {"Ints": {"data": [completions]}}, "advantage": floats([]),
            "left_clip": {"Float": 0.0}, "right_clip": {"Float": 1.0}, "kl_beta": {"Float": 0.0}}


# (weights, values for both lists, expected shifted lists, loss target, completion count)
GSPO_WEIGHTS = [
    # Nothing weighted: every list empty becomes zeros; the request still goes.
    ([0.0, 0.0, 0.0], [], [0.0, 0.0], [0.0, 0.0], 0),
    # One token: nothing left after the shift, but the token counts as a completion.
    ([1.0], [3.0], [], [], 1),
    # The first token's value is dropped by the shift; it still counts.
    ([1.0, 0.0, 1.0], [3.0, 4.0], [0.0, 4.0], [0.0, 1.0], 2),
    # A negative weight takes a value but is no completion; -0.0 takes none.
    ([0.0, -1.0, -0.0, 1.0], [3.0, 4.0], [3.0, 0.0, 4.0], [-1.0, -0.0, 1.0], 1),
]


@pytest.mark.parametrize("weights, values, shifted, loss_target, completions", GSPO_WEIGHTS,
                         ids=["all-zero", "one-token", "first-weighted", "negative-and-minus-zero"])
def test_policy_lists_over_the_weights(session, model, weights, values, shifted, loss_target, completions):
    tokens = list(range(100, 100 + len(weights)))
    session.script(SerializeTokenizedThread=[serialized(tokens, weights)], TrainRequest=[DONE])
    assert run(model.train_gspo(tokenized(), values, values, [], 0.0, 1.0, 0.0)) == ()
    sent_exactly(session, [SERIALIZE_TOKENIZED, ("TrainRequest", train_request(
        tokens, loss_target, "tessarin.loss/gspo_loss", gspo_args(shifted, shifted, completions)))])


MASK_MISMATCH = 'ClientError: "Vector doesn\'t match mask"'

# Calls whose lists do not hold one value per weighted position of WEIGHTS (three positions).
MISMATCHES = [
    lambda m: m.train_ppo(tokenized(), VALUES[:2], VALUES, 0.0),
    lambda m: m.train_ppo(tokenized(), VALUES, VALUES + [1.0], 0.0),
    lambda m: m.train_grpo(tokenized(), VALUES, VALUES, [], 0.0, 0.0),
    lambda m: m.train_gspo(tokenized(), VALUES, VALUES[:1], VALUES, 0.0, 0.0, 0.0),
    # Right targets, wrong clip centres.
    lambda m: m.train_trust_region_mse(tokenized(), VALUES, VALUES * 2, 0.0),
    lambda m: m.train_mse_per_token(tokenized(), VALUES[:2]),
    lambda m: m.train_mse_per_token(tokenized(), VALUES + [1.0]),
]


@pytest.mark.parametrize("call", MISMATCHES, ids=["ppo-few", "ppo-many", "grpo-empty", "gspo-reference",
                                                  "trust-region-clip-center", "mse-per-token-few",
                                                  "mse-per-token-many"])
def test_lists_that_do_not_fit_the_weights_send_no_loss_request(session, model, call):
    session.script(SerializeTokenizedThread=[serialized(TOKENS, WEIGHTS)], TrainRequest=[DONE])
    with pytest.raises(vc.VelmoraError) as raised:
        run(call(model))
    assert str(raised.value) == MASK_MISMATCH
    assert [name for name, _ in session.sent()] == ["SerializeTokenizedThread"]


def test_a_serialisation_without_tokens(session, model):
    # The next-token shift has no token to drop: an error of the call, before the loss request.
    for call in (lambda: model.train_language_modelling(string_thread([])),
                 lambda: model.train_ppo(tokenized(), [], [], 0.0)):
        session.script(SerializeStringThread=[serialized([], [])], SerializeTokenizedThread=[serialized([], [])],
                       TrainRequest=[DONE])
        with pytest.raises(vc.VelmoraError) as raised:
            run(call())
        assert str(raised.value) == "Empty thread error"
        assert [name for name, _ in session.sent()] in (["SerializeStringThread"], ["SerializeTokenizedThread"])

    # Without a shift, the empty request goes.
    session.script(SerializeTokenizedThread=[serialized([], [])], TrainRequest=[DONE])
    assert run(model.train_mse_per_token(tokenized(), [])) == ()
    sent_exactly(session, [SERIALIZE_TOKENIZED, ("TrainRequest", train_request(
        [], [], "tessarin.loss/mse_loss_no_mask", {"target_value": floats([])}))])


def test_train_mse_weights_only_the_last_turn_and_needs_one_weighted_position(session, model):
    thread = string_thread(TURNS, "67e55044-10b1-426f-9247-bb680e5fe0c8")
    before = thread.to_json()
    serialise = ("SerializeStringThread", model_req("SerializeStringThread", {"turns": LAST_ONLY}))
    session.script(SerializeStringThread=[serialized([1, 2, 3, 4], [0.0, 0.0, -0.0, 1.0])], TrainRequest=[DONE])
    assert run(model.train_mse(thread, 2.5)) == ()
    sent_exactly(session, [serialise, ("TrainRequest", train_request(
        [1, 2, 3, 4], [0.0, 0.0, -0.0, 1.0], "tessarin.loss/mse_loss",
        {"target_value": floats([0.0, 0.0, 0.0, 2.5])}))])
    assert thread.to_json() == before

    for weights in ([0.0, 0.0], [1.0, NAN]):
        session.script(SerializeStringThread=[serialized([1, 2], weights)], TrainRequest=[DONE])
        with pytest.raises(vc.VelmoraError) as raised:
            run(model.train_mse(thread, 2.5))
        assert str(raised.value) == MASK_MISMATCH
        assert [name for name, _ in session.sent()] == ["SerializeStringThread"]


# ---------------------------------------------------------------- pairs

POS_TOKENS, NEG_TOKENS = [1, 2, 3, 4, 5, 6, 7], [8, 9, 10, 11, 12]
# Completions: three preferred (NaN and -1.0 are not counted), two rejected.
POS_WEIGHTS, NEG_WEIGHTS = [0.0, 0.0, 1.0, 1.0, NAN, -1.0, 0.5], [0.0, 1.0, 1.0, 0.0, -0.0]
NEG_TURNS = [weighted("user", "no", "Normalized", 1.0)]


def test_dpo_serialises_preferred_then_rejected_and_sends_the_rejected_first(session, model):
    session.script(SerializeStringThread=[serialized(POS_TOKENS, POS_WEIGHTS), serialized(NEG_TOKENS, NEG_WEIGHTS)],
                   TrainRequest=[DONE])
    assert run(model.train_dpo(string_thread(TURNS), string_thread(NEG_TURNS), -1.5, -2.5, 0.125)) == ()
    sent_exactly(session, [
        SERIALIZE_STRING,
        ("SerializeStringThread", model_req("SerializeStringThread", {"turns": NEG_TURNS})),
        ("TrainRequest", train_request(
            NEG_TOKENS + POS_TOKENS, [1.0], "tessarin.loss/dpo_loss",
            {"ref_good_logprobs": floats([-1.5]), "ref_bad_logprobs": floats([-2.5]),
             "completion_lens": {"Ints": {"data": [2, 3]}}, "beta": {"Float": 0.125}},
            cum_lens=[0, 5, 12])),
    ])


def test_ranking_weights_only_the_last_turns_and_joins_the_weights(session, model):
    pos, empty = string_thread(TURNS), string_thread([])
    before = pos.to_json()
    session.script(SerializeStringThread=[serialized(POS_TOKENS, POS_WEIGHTS), serialized(NEG_TOKENS, NEG_WEIGHTS)],
                   TrainRequest=[DONE])
    assert run(model.train_ranking(pos, empty)) == ()
    sent_exactly(session, [
        ("SerializeStringThread", model_req("SerializeStringThread", {"turns": LAST_ONLY})),
        # A thread without turns goes as it is.
        ("SerializeStringThread", model_req("SerializeStringThread", {"turns": []})),
        ("TrainRequest", train_request(
            NEG_TOKENS + POS_TOKENS, [0.0, 1.0, 1.0, 0.0, -0.0, 0.0, 0.0, 1.0, 1.0, None, -1.0, 0.5],
            "tessarin.loss/ranking_loss", {}, cum_lens=[0, 5, 12])),
    ])
    assert pos.to_json() == before


@pytest.mark.parametrize("call", [
    lambda m: m.train_dpo(string_thread(TURNS), string_thread(NEG_TURNS), 0.0, 0.0, 0.0),
    lambda m: m.train_ranking(string_thread(TURNS), string_thread(NEG_TURNS)),
], ids=["dpo", "ranking"])
def test_pair_failures(session, model, call):
    # An image in either serialisation: no loss request.
    session.script(SerializeStringThread=[serialized([1], [1.0]), serialized([2], [1.0], PATCHES)],
                   TrainRequest=[DONE])
    with pytest.raises(vc.VelmoraError) as raised:
        run(call(model))
    assert str(raised.value) == 'ClientError: "Pairwise losses do not support threads with images"'
    assert [name for name, _ in session.sent()] == ["SerializeStringThread"] * 2

    # A failed first serialisation: the rejected thread is never sent.
    session.script(SerializeStringThread=[err("busy"), serialized([2], [1.0])], TrainRequest=[DONE])
    with pytest.raises(vc.VelmoraError) as raised:
        run(call(model))
    assert str(raised.value) == "KestrionError: busy"
    assert [name for name, _ in session.sent()] == ["SerializeStringThread"]


# ---------------------------------------------------------------- failures of the loss request

@pytest.mark.parametrize("reply, text", [
    (worker_error("out of memory"), 'WorkerError: [\n    "out of memory",\n]'),
    (worker_error("a \"b\"", "c"), 'WorkerError: [\n    "a \\"b\\"",\n    "c",\n]'),
    (worker_error(), "WorkerError: []"),
    (err("model tm is gone"), "KestrionError: model tm is gone"),
], ids=["one-message", "two-messages", "no-message", "error-text"])
def test_a_refused_loss_request(session, model, reply, text):
    session.script(SerializeStringThread=[serialized([1, 2], [0.0, 1.0])], TrainRequest=[reply])
    with pytest.raises(vc.VelmoraError) as raised:
        run(model.train_language_modelling(string_thread(TURNS)))
    assert str(raised.value) == text
    assert [name for name, _ in session.sent()] == ["SerializeStringThread", "TrainRequest"]


def test_loss_calls_send_nothing_until_awaited_and_may_overlap(session, model):
    session.script(SerializeStringThread=[serialized([1, 2], [0.0, 1.0])], TrainRequest=[DONE])
    coroutine = model.train_mse(string_thread(TURNS), 1.0)
    assert (coroutine.__name__, coroutine.__qualname__) == ("train_mse", "TrainingModel.train_mse")
    coroutine.close()
    assert session.sent() == []

    async def together():
        return await asyncio.gather(*(model.train_language_modelling(string_thread(TURNS)) for _ in range(20)))

    assert run(together()) == [()] * 20
    assert sorted(name for name, _ in session.sent(at_least=40)) == ["SerializeStringThread"] * 20 + ["TrainRequest"] * 20


def test_arguments_are_refused_at_the_call(session, model):
    session.script()
    rows = [
        (lambda: model.train_ppo(string_thread(TURNS), [], [], 0.0), TypeError, "^argument 'thread': "),
        (lambda: model.train_mse_per_token(tokenized(), "1.0"), TypeError, "^argument 'targets': "),
        (lambda: model.train_mse(string_thread(TURNS), "1.0"), TypeError, "^argument 'target': "),
        (lambda: model.train_dpo(string_thread(TURNS), tokenized(), 0.0, 0.0, 0.0), TypeError,
         "^argument 'sample_neg': "),
        (lambda: model.train_tangents([2**32], [], [], []), OverflowError, None),
        (lambda: model.train_tangents([], [(1, b"x", 2)], [], []), ValueError, "tuple of length 2, but got tuple of length 3"),
        (lambda: model.train_tangents([], [(1, "x")], [], []), TypeError, "^argument 'image_patches': "),
        # A buffer of other items than bytes is read item by item, as any sequence is.
        (lambda: model.train_tangents([], [(1, array.array("b", [-1]))], [], []), OverflowError, None),
        (lambda: model.optim_step(0.1, 0.0, 1.0, 1), TypeError, "^argument 'skip_nan_gradients': "),
        (lambda: model.optim_step("0.1", 0.0, 1.0, False), TypeError, "^argument 'lr': "),
        (lambda: model.optim_step(0.1, 0.0, 1.0), TypeError, "skip_nan_gradients"),
    ]
    step = model.get_optim_step()
    for call, error, text in rows:
        with pytest.raises(error, match=text):
            call()
    assert model.get_optim_step() == step
    assert session.sent() == []


# ---------------------------------------------------------------- tangents

@pytest.mark.parametrize("args, sent", [
    (([1, 2, 3], [], [0.5], []), ([1, 2, 3], [], [0.5], [])),
    (([], [], [], []), ([], [], [], [])),
    # Bytes or a list of byte values: the same patch.
    (([4], [(7, b"\x00\x01\xff")], [], [9, 2**32 - 1]), ([4], [[7, [0, 1, 255]]], [], [9, 2**32 - 1])),
    (([4], [(7, [0, 1, 255]), (8, b"")], [], []), ([4], [[7, [0, 1, 255]], [8, []]], [], [])),
    # Any bytes-like object, contiguous or not, and any sequence of byte values.
    (([], [(7, bytearray(b"\x00\x01\xff")), (8, memoryview(b"\x00\x09\x01\x09\xff")[::2])], [], []),
     ([], [[7, [0, 1, 255]], [8, [0, 1, 255]]], [], [])),
    (([], [(7, memoryview(b"\x05\x00\x01\xff")[1:]), (8, (0, 1, 255)), (9, array.array("B", [3]))], [], []),
     ([], [[7, [0, 1, 255]], [8, [0, 1, 255]], [9, [3]]], [], [])),
], ids=["lengths-unchecked", "all-empty", "patch-bytes", "patch-list", "patch-buffers", "patch-views"])
def test_tangents_go_as_given(session, model, args, sent):
    session.script(TrainTangents=[DONE])
    assert run(model.train_tangents(*args)) == ()
    prompt, patches, tangents, targets = sent
    sent_exactly(session, [("TrainTangents", {"TrainTangents": {
        "model_tag": "tm", "prompt": prompt, "adapter_idx": None, "image_patches": patches, "tangents": tangents,
        "targets": targets}})])


def test_refused_tangents(session, model):
    rows = [
        (worker_error("bad"), 'WorkerError: [\n    "bad",\n]'),
        (err("gone"), "KestrionError: gone"),
        # A reply of another kind breaks the protocol: an error of the call, naming the request and the reply.
        (ok({"IntArray": []}), 'did not receive the expected response type TrainTangents { model_tag: "tm", '
                               'prompt: [1], adapter_idx: None, image_patches: 0 image patches, tangents: [], targets: [] } '
                               'Ok(IntArray([]))'),
    ]
    for reply, text in rows:
        session.script(TrainTangents=[reply])
        with pytest.raises(vc.VelmoraError) as raised:
            run(model.train_tangents([1], [], [], []))
        assert str(raised.value) == text


# ---------------------------------------------------------------- optimizer steps

def optim_step(step, lr=0.5, wd=0.25, max_grad_norm=1.0, tag="tm"):
    return ("OptimStep", {"OptimStep": {"lr": lr, "wd": wd, "max_grad_norm": max_grad_norm, "step": step,
                                        "model_tag": tag, "adapter_idx": None}})


def get_logs(tag="tm"):
    return ("GetLogs", {"GetLogs": {"model_tag": tag}})


def logs(text):
    return ok({"StringResponse": text})


def test_optim_step_numbers_steps_and_returns_the_logs(session):
    model = session.spawn("steps", training=True)
    session.script(OptimStep=[DONE], GetLogs=[logs('{"loss": 1.5, "grad_norm": 3, "tiny": 0.1, "loss": 2.5}')])
    coroutine = model.optim_step(0.5, 0.25, 1.0, False)
    assert coroutine.__qualname__ == "TrainingModel.optim_step"
    assert run(coroutine) == {"loss": 2.5, "grad_norm": 3.0, "tiny": 0.10000000149011612}
    sent_exactly(session, [optim_step(1, tag="steps"), get_logs("steps")])
    assert model.get_optim_step() == 2

    # A coroutine never awaited takes no number and sends nothing.
    session.script(OptimStep=[DONE], GetLogs=[logs("{}")])
    model.optim_step(0.5, 0.25, 1.0, False).close()
    assert model.get_optim_step() == 2

    # Copies made by the setters share the counter; the numbers follow the order in which the calls run.
    model.set_optim_step(10)
    copy = model.temperature(0.5)

    async def together():
        return await asyncio.gather(model.optim_step(0.5, 0.25, 1.0, False),
                                    copy.optim_step(0.5, 0.25, 1.0, skip_nan_gradients=False),
                                    model.optim_step(lr=0.5, wd=0.25, max_grad_norm=1.0, skip_nan_gradients=True))

    assert run(together()) == [{}, {}, {}]
    assert [body["OptimStep"]["step"] for body in session.sent("OptimStep", at_least=3)] == [10, 11, 12]
    assert len(session.sent("GetLogs")) == 3
    assert model.get_optim_step() == copy.get_optim_step() == 13


def test_a_refused_step(session, capfd):
    model = session.spawn("nan", training=True)
    refused = worker_error("nan in layer 3", "a, b")

    # Skipped: a warning with the worker's messages, then the logs as usual.
    session.script(OptimStep=[refused], GetLogs=[logs('{"loss": 0}')])
    capfd.readouterr()
    assert run(model.optim_step(0.5, 0.25, 1.0, True)) == {"loss": 0.0}
    out = capfd.readouterr().out
    # Each line without its colours and its time stamp.
    lines = [re.sub(r"\x1b\[[0-9;]*m", "", line).partition(" ")[2] for line in out.splitlines()]
    assert [line for line in lines if "Skipping" in line] == [
        ' WARN velmora_client::model: Skipping optimizer step due to NaN gradients '
        'worker_messages=["nan in layer 3", "a, b"]']
    sent_exactly(session, [optim_step(1, tag="nan"), get_logs("nan")])

    # Not skipped: the messages joined; no logs request; the number stays used.
    session.script(OptimStep=[refused], GetLogs=[logs("{}")])
    with pytest.raises(vc.VelmoraError) as raised:
        run(model.optim_step(0.5, 0.25, 1.0, False))
    assert str(raised.value) == 'ClientError: "nan in layer 3, a, b"'
    sent_exactly(session, [optim_step(2, tag="nan")])
    assert model.get_optim_step() == 3


FAILED_LOGS = "Failed to parse Logs into HashMap<String, f32>. JSON string ... Probably there's a nan?'"


@pytest.mark.parametrize("step_reply, logs_reply, text", [
    (err("no model"), logs("{}"), "KestrionError: no model"),
    (DONE, err("no logs"), "KestrionError: no logs"),
    (DONE, DONE, 'ClientError: "Could not parse response"'),
    (DONE, logs('{"loss": null}'), 'ClientError: "' + FAILED_LOGS + '{\\"loss\\": null}\'"'),
    (DONE, logs('{"loss": "1"}'), 'ClientError: "' + FAILED_LOGS + '{\\"loss\\": \\"1\\"}\'"'),
    (DONE, logs("[1]"), 'ClientError: "' + FAILED_LOGS + "[1]'\""),
    (DONE, logs('{} x'), 'ClientError: "' + FAILED_LOGS + "{} x'\""),
], ids=["step-error-text", "logs-error-text", "logs-wrong-kind", "null-value", "text-value", "array",
        "trailing-text"])
def test_step_and_logs_failures(session, model, step_reply, logs_reply, text):
    step = model.get_optim_step()
    session.script(OptimStep=[step_reply], GetLogs=[logs_reply])
    with pytest.raises(vc.VelmoraError) as raised:
        run(model.optim_step(0.5, 0.25, 1.0, False))
    assert str(raised.value) == text
    expected = ["OptimStep"] if step_reply is not DONE else ["OptimStep", "GetLogs"]
    assert [name for name, _ in session.sent(at_least=len(expected))] == expected
    assert model.get_optim_step() == step + 1


def test_a_step_dropped_while_waiting_sends_no_logs_request(session):
    model = session.spawn("held", training=True)
    session.script(OptimStep=[DONE], GetLogs=[logs("{}")])
    session.worker.configure(hold_replies=True)
    try:
        async def abandoned():
            task = asyncio.ensure_future(model.optim_step(0.5, 0.25, 1.0, False))
            while not session.worker.state()["received"][session.seen:]:
                await asyncio.sleep(0.01)
            task.cancel()
            with pytest.raises(asyncio.CancelledError):
                await task

        run(abandoned())
    finally:
        session.worker.configure(hold_replies=False)
    assert model.get_optim_step() == 2
    assert [name for name, _ in session.sent()] == ["OptimStep"]
