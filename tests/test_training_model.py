"""TrainingModel without a session: its own methods, the optimizer-step counter that setter copies share,
the copying setters, and the plain inference model `inf` gives."""

import json

import pytest

import velmora_client as vc
import _velmora_testing as t


def training_model(path="org/trainable"):
    return t.spawned_model(t.model_builder(path), "m", False, True)


def create_params(m):
    """The sampling parameters a generation of `m` would send."""
    sent = json.loads(t.chat_request(m, vc.StringThread([("user", "hi")])))
    return sent["FrontRequest"]["ModelReq"]["ChatRequest"]["create_params"]


# The class's own methods in their order, with their text signatures.
OWN_METHODS = [
    ("clone_inf", "($self)"),
    ("get_builder_args", "($self)"),
    ("optim_step", "($self, lr, wd, max_grad_norm, skip_nan_gradients)"),
    ("save", "($self, model_name, inference_only, draft_target=None, num_draft_steps=None)"),
    ("get_optim_step", "($self)"),
    ("set_optim_step", "($self, step)"),
    ("inf", "($self)"),
    ("train_language_modelling", "($self, thread)"),
    ("train_ppo", "($self, thread, trajectory_logprobs, advantages, clip_range)"),
    ("train_grpo", "($self, thread, trajectory_logprobs, reference_logprobs, advantages, clip_range, kl_beta)"),
    ("train_gspo",
     "($self, thread, trajectory_logprobs, reference_logprobs, advantage, left_clip, right_clip, kl_beta)"),
    ("train_trust_region_mse", "($self, thread, targets, clip_center, clip_range)"),
    ("train_mse_per_token", "($self, thread, targets)"),
    ("train_mse", "($self, thread, target)"),
    ("train_ranking", "($self, pos_thread, neg_thread)"),
    ("train_dpo", "($self, sample_pos, sample_neg, ref_logprobs_pos, ref_logprobs_neg, beta)"),
    ("train_tangents", "($self, tokens, image_patches, tangents, targets)"),
    ("top_p", "($self, top_p)"),
    ("temperature", "($self, temperature)"),
    ("max_gen_len", "($self, max_num_tokens)"),
    ("min_gen_len", "($self, min_num_tokens)"),
    ("tools", "($self, tools)"),
]


def test_own_methods_and_their_signatures():
    own = [(name, value.__text_signature__) for name, value in vars(vc.TrainingModel).items()
           if type(value).__name__ == "method_descriptor"]
    assert own == OWN_METHODS
    with pytest.raises(TypeError):
        vc.TrainingModel()


def test_the_step_counter_is_shared_by_setter_copies_only():
    m = training_model()
    assert m.get_optim_step() == 1
    copies = [m.temperature(0.25), m.top_p(0.5), m.max_gen_len(7), m.min_gen_len(3), m.tools([])]
    copies.append(copies[0].top_p(0.1))  # a copy of a copy
    assert m.set_optim_step(7) is None
    assert [c.get_optim_step() for c in copies] == [7] * len(copies)
    copies[-1].set_optim_step(2**64 - 1)
    assert m.get_optim_step() == 2**64 - 1

    # A model spawned anew has a counter of its own; `inf` carries none.
    assert training_model().get_optim_step() == 1
    plain = m.inf()
    assert type(plain) is vc.InferenceModel
    assert not hasattr(plain, "get_optim_step")
    assert t.handle_id(plain) == t.handle_id(m)
    assert create_params(plain) == create_params(m)

    for bad, error in ((-1, OverflowError), (2**64, OverflowError), ("3", TypeError), (1.0, TypeError)):
        with pytest.raises(error):
            m.set_optim_step(bad)
    with pytest.raises(TypeError, match=r"^argument 'step': "):
        m.set_optim_step("3")
    assert m.get_optim_step() == 2**64 - 1


SETTERS = [
    ("temperature", (0.7,), {"temperature": pytest.approx(0.7)}),
    ("temperature", (float("inf"),), {"temperature": None}),
    ("top_p", (2,), {"top_p": 2.0}),
    ("max_gen_len", (2**32 - 1,), {"max_num_tokens": 2**32 - 1}),
    ("min_gen_len", (0,), {"min_num_tokens": 0}),
]


@pytest.mark.parametrize("name, args, changed", SETTERS, ids=[f"{s[0]}{s[1]}" for s in SETTERS])
def test_setters_return_training_models(name, args, changed):
    m = training_model()
    before = create_params(m)
    copy = getattr(m, name)(*args)
    assert type(copy) is vc.TrainingModel and copy is not m
    assert t.handle_id(copy) == t.handle_id(m)
    assert create_params(m) == before
    assert create_params(copy) == {**before, **changed}
    # The builder settings stay those of the spawn; the base part answers the same.
    assert copy.get_builder_args() == m.get_builder_args() == vc.InferenceModel.get_builder_args(copy)
    assert create_params(copy.inf()) == create_params(copy)


def test_tools_and_argument_errors():
    m = training_model()
    with_tools = m.tools([vc.Tool("f", "does f", None)])
    assert type(with_tools) is vc.TrainingModel
    sent = json.loads(t.chat_request(with_tools, vc.StringThread([("user", "hi")])))
    assert sent["FrontRequest"]["ModelReq"]["ChatRequest"]["tools"] == [
        {"name": "f", "description": "does f", "parameters": None}
    ]
    with pytest.raises(ValueError, match="^Tool 'g': parameters schema is not a valid Schema"):
        m.tools([vc.Tool("g", "", {"anyOf": []})])
    with pytest.raises(TypeError, match=r"^argument 'tools': "):
        m.tools("f")
    with pytest.raises(OverflowError):
        m.max_gen_len(2**32)
    with pytest.raises(TypeError, match=r"^argument 'temperature': "):
        m.temperature("0.5")

    # The receiver must be a TrainingModel, and is refused before its argument is looked at.
    with pytest.raises(TypeError, match="TrainingModel") as wrong_self:
        vc.TrainingModel.set_optim_step(m.inf(), "not a step")
    assert not str(wrong_self.value).startswith("argument")
    # A training model still answers where an inference model is expected, with an inference model.
    assert type(vc.InferenceModel.temperature(m, 0.5)) is vc.InferenceModel
