"""Class objects: names, flags, docs, attributes and the per-instance use flag."""

import weakref

import pytest

import velmora_client as vc
import _velmora_testing as t

REGISTERED = [
    "Tool",
    "InferenceModel",
    "TrainingModel",
    "VelmoraClient",
    "ModelBuilder",
    "StringThread",
    "TokenizedThread",
    "EvalSample",
    "EvalSampleInteraction",
    "Grade",
    "EvaluationArtifactBase",
    "Timings",
    "ControlPlaneClient",
]

DOCS = {
    "Tool": ("(name, description, parameters)", ""),
    "StringThread": ("(turns=None, metadata=None)", ""),
    "EvalSample": ("(interaction, grades, dataset_key)", ""),
    "EvalSampleInteraction": ("(thread, source=None)", ""),
    "Grade": ("(value, grader_key, reasoning=None)", ""),
    "EvaluationArtifactBase": ("(name, uri, id, **_py_kwargs)", ""),
    "ControlPlaneClient": ("(api_endpoint, api_token, project)", ""),
    "Timings": (
        None,
        "Timing information for a request, including time to first token (TTFT)\nand time between tokens (TBT).",
    ),
    "InferenceModel": (None, None),
    "TrainingModel": (None, None),
    "VelmoraClient": (None, None),
    "ModelBuilder": (None, None),
    "TokenizedThread": (None, None),
}

NOT_CONSTRUCTIBLE = ["InferenceModel", "TrainingModel", "ModelBuilder", "VelmoraClient", "TokenizedThread", "Timings"]


@pytest.mark.parametrize("name", REGISTERED)
def test_class_identity_and_docs(name):
    cls = getattr(vc, name)
    assert cls.__module__ == "builtins"
    assert cls.__name__ == cls.__qualname__ == name
    signature, doc = DOCS[name]
    assert cls.__text_signature__ == signature
    assert cls.__doc__ == doc
    assert cls.__dictoffset__ == 0
    assert cls.__weakrefoffset__ == 0


def test_training_model_derives_from_inference_model():
    assert vc.TrainingModel.__bases__ == (vc.InferenceModel,)
    for name in REGISTERED:
        if name != "TrainingModel":
            assert getattr(vc, name).__bases__ == (object,)


@pytest.mark.parametrize("name", NOT_CONSTRUCTIBLE)
def test_classes_without_constructor_refuse_instantiation(name):
    with pytest.raises(TypeError, match=f"cannot create 'builtins.{name}' instances"):
        getattr(vc, name)()


def test_only_inference_model_can_be_subclassed():
    class Mine(vc.InferenceModel):
        pass

    assert issubclass(Mine, vc.InferenceModel)
    for name in REGISTERED:
        if name == "InferenceModel":
            continue
        with pytest.raises(TypeError, match="is not an acceptable base type"):
            type("Sub", (getattr(vc, name),), {})


def test_instances_have_no_dict_and_no_weakrefs():
    tool = vc.Tool("search", "finds", None)
    with pytest.raises(AttributeError):
        tool.anything = 1
    with pytest.raises(TypeError):
        weakref.ref(tool)
    assert repr(tool) == 'Tool(name="search", description="finds", parameters=None)'


def test_tool_attributes():
    params = {"type": "object"}
    tool = vc.Tool("a\"b", "line\nbreak", params)
    assert tool.name == 'a"b'
    assert tool.parameters is params
    assert repr(tool) == 'Tool(name="a\\"b", description="line\\nbreak", parameters=Some("..."))'
    with pytest.raises(AttributeError):
        tool.name = "other"
    with pytest.raises(AttributeError):
        del tool.name


def test_attribute_docs():
    assert vc.Tool.name.__doc__ == ""
    assert vc.Timings.tbt_ms.__doc__ == (
        "Average time between tokens in milliseconds (if available)\n"
        "Returns None for single-token responses where TBT is not well-defined"
    )
    assert vc.Timings.spec_dec_acceptance_rate.__doc__ == (
        "Speculative decoding acceptance rate (0.0 to 1.0), None if not using spec dec"
    )
    assert {"dataset_key", "grades", "id", "interaction"} <= set(dir(vc.EvalSample))
    assert {"value", "grader_key", "reasoning"} <= set(dir(vc.Grade))
    assert "kind" in dir(vc.EvaluationArtifactBase)


def test_use_flag_refuses_conflicting_uses():
    tool = vc.Tool("n", "d", None)
    # An exclusive use in progress refuses reads...
    with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
        t.hold_use(tool, True, lambda: tool.name)
    # ...while shared uses go together, and the flag is idle again afterwards.
    assert t.hold_use(tool, False, lambda: tool.name) == "n"
    assert tool.name == "n"


def test_exclusive_use_is_refused_while_shared_use_runs():
    tool = vc.Tool("n", "d", None)
    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        t.hold_use(tool, False, lambda: t.hold_use(tool, True, lambda: None))


class Finalized:
    """Records its finalization, reading the module object that refers to it as it goes."""

    def __init__(self, log):
        self.log = log
        self.back = None

    def __del__(self):
        self.log.append(type(self.back).__name__)


def set_metadata(thread, value):
    thread.metadata = value
    return thread


def with_grade(sample, value):
    sample.grades.append(value)
    return sample


# Each makes a module object whose record holds the given object.
HOLDERS = {
    "thread metadata set": lambda o: set_metadata(vc.StringThread(), o),
    "derived thread": lambda o: vc.StringThread(metadata=o).user("x"),
    "tokenized thread": lambda o: t.tokenized_thread(vc.TokenizedThread, [], o),
    "tool parameters": lambda o: vc.Tool("n", "d", o),
    "constructor keywords": lambda o: t.Probe("p", held=o),
    "interaction thread": lambda o: vc.EvalSampleInteraction(vc.StringThread(metadata=o)),
    "sample grades": lambda o: with_grade(vc.EvalSample(vc.EvalSampleInteraction(vc.StringThread()), [], "d"), o),
}


HAVE_GC = 1 << 14


def test_classes_whose_records_hold_python_objects_take_part_in_cycle_collection():
    collected = {name for name in REGISTERED if getattr(vc, name).__flags__ & HAVE_GC}
    assert collected == {"Tool", "StringThread", "TokenizedThread", "EvalSample", "EvalSampleInteraction"}


@pytest.mark.parametrize("make", HOLDERS.values(), ids=HOLDERS.keys())
def test_reference_cycles_through_records_are_collected(make):
    import gc

    gc.collect()
    log = []
    held = Finalized(log)
    holder = make(held)
    held.back = holder
    cls = type(holder)
    before = sum(type(x) is cls for x in gc.get_objects())
    del holder, held
    assert log == []  # the cycle keeps both alive until the collector runs
    gc.collect()
    assert log == [cls.__name__]
    assert sum(type(x) is cls for x in gc.get_objects()) == before - 1


@pytest.mark.parametrize("make", [vc.StringThread, lambda: t.tokenized_thread(vc.TokenizedThread, [], None)])
def test_setter_drops_the_old_value_after_giving_back_its_use(make):
    thread = make()
    seen = []

    class ReadsThread:
        def __del__(self):
            try:
                seen.append(thread.metadata)
            except RuntimeError as error:
                seen.append(error)

    thread.metadata = ReadsThread()
    thread.metadata = "new"
    assert seen == ["new"]
