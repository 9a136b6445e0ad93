"""Evaluation records: Grade, EvalSampleInteraction, EvalSample, EvaluationArtifactBase."""

import asyncio
import re

import pytest

import velmora_client as vc
import _velmora_testing as t
from test_thread_images import data_url, png_bytes

UUID_V4 = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")


def sample(grades=(), source=None, metadata=None, dataset_key="ds"):
    thread = vc.StringThread([("user", "hi")], metadata=metadata)
    return vc.EvalSample(vc.EvalSampleInteraction(thread, source), list(grades), dataset_key)


@pytest.mark.parametrize(
    "value, read, shown",
    [
        (0.1, 0.10000000149011612, "0.1"),
        (1, 1.0, "1"),
        (0.5, 0.5, "0.5"),
        (-2.25, -2.25, "-2.25"),
        (1e39, float("inf"), "inf"),
        (-1e39, float("-inf"), "-inf"),
        (1e30, 1.0000000150474662e30, "1000000000000000000000000000000"),
        (1e-7, 1.0000000116860974e-07, "0.0000001"),
        (16777217, 16777216.0, "16777216"),
    ],
)
def test_grade_value_is_a_32_bit_float_shown_in_full(value, read, shown):
    grade = vc.Grade(value, "k")
    assert grade.value == read
    assert repr(grade) == f"Grade(value={shown}, grader_key='k', reasoning=None)"


def test_grade_nan_and_texts_stand_unescaped():
    grade = vc.Grade(float("nan"), "it's", reasoning="a 'b'\n")
    assert repr(grade) == "Grade(value=NaN, grader_key='it's', reasoning='a 'b'\n')"
    grade.reasoning = None
    assert repr(grade).endswith("reasoning=None)")


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: vc.Grade("1", "k"), "argument 'value': must be real number, not str"),
        (lambda: vc.Grade(1, None), "argument 'grader_key': 'NoneType' object cannot be converted to 'str'"),
        (lambda: vc.Grade(1, "k", 3), "argument 'reasoning': 'int' object cannot be converted to 'str'"),
        (lambda: vc.Grade(1, "k", None, 2), "Grade.__new__() takes from 2 to 3 positional arguments but 4 were given"),
        (lambda: vc.Grade(1, "k", why="x"), "Grade.__new__() got an unexpected keyword argument 'why'"),
        (lambda: vc.EvalSampleInteraction("t"), "argument 'thread': 'str' object cannot be converted to 'StringThread'"),
        (lambda: vc.EvalSample(1, [], "d"), "argument 'interaction': 'int' object cannot be converted to 'EvalSampleInteraction'"),
        (lambda: vc.EvalSample(sample().interaction, "ab", "d"), "argument 'grades': a str cannot be extracted into a list"),
        (lambda: vc.EvalSample(sample().interaction, [vc.Grade(1, "k"), 2], "d"), "argument 'grades': 'int' object cannot be converted to 'Grade'"),
        (lambda: vc.EvaluationArtifactBase("n", "u", "i", "extra"), "EvaluationArtifactBase.__new__() takes 3 positional arguments but 4 were given"),
        (lambda: vc.EvaluationArtifactBase("n", "u"), "EvaluationArtifactBase.__new__() missing 1 required positional argument: 'id'"),
    ],
)
def test_constructor_refusals(call, message):
    with pytest.raises(TypeError) as raised:
        call()
    assert str(raised.value) == message


def test_sample_holds_new_grades_and_a_fresh_random_id():
    given = vc.Grade(0.5, "k")
    first, second = vc.EvalSample(sample().interaction, (given,), "ds"), vc.EvalSample(sample().interaction, [given], "ds")
    assert first.id != second.id
    assert UUID_V4.match(first.id) and UUID_V4.match(second.id)
    assert type(first.grades) is list and first.grades[0] is not given
    given.value = 0.25
    assert first.grades[0].value == 0.5
    first.grades.append(vc.Grade(1, "j"))
    assert repr(first) == f"EvalSample(id='{first.id}', dataset_key='ds', grades_count=2)"
    first.id = "mine"
    assert first.id == "mine"


def test_grades_attribute_takes_lists_by_reference_only():
    s = sample()
    mine = [vc.Grade(1, "k")]

    class Grades(list):
        pass

    s.grades = mine
    assert s.grades is mine
    s.grades = Grades()
    assert type(s.grades) is Grades
    with pytest.raises(TypeError) as raised:
        s.grades = (vc.Grade(1, "k"),)
    assert str(raised.value) == "argument 'grades': 'tuple' object cannot be converted to 'list'"
    assert type(s.grades) is Grades


def test_record_fields_read_as_copies_and_are_replaced_by_copies():
    metadata = {"shared": True}
    thread = vc.StringThread([("user", "hi")], metadata=metadata)
    interaction = vc.EvalSampleInteraction(thread, source="m")
    s = vc.EvalSample(interaction, [], "ds")
    read = s.interaction
    read.source = "other"
    assert s.interaction.source == "m"
    assert interaction.thread is not thread
    assert interaction.thread.metadata is metadata  # the metadata object is shared, never copied
    interaction.source = None
    s.interaction = interaction
    interaction.source = "after"
    assert s.interaction.source is None
    assert s.interaction.thread.get_turns() == thread.get_turns()


def test_interaction_representation_shows_the_thread_record():
    metadata = {"a": 1}
    thread = vc.StringThread([("user", 'say "hi"\n')], metadata=metadata).assistant("ok")
    interaction = vc.EvalSampleInteraction(thread, source="it's")
    assert repr(interaction) == (
        f"EvalSampleInteraction(thread=StringThreadWithMetadata {{ metadata: Py({hex(id(metadata))}), inner: "
        'StringThread { turns: [(Turn { role: "user", content: [Text("say \\"hi\\"\\n")] }, '
        "TurnWeight { flavor: PerToken, mult: 1.0 }), "
        '(Turn { role: "assistant", content: [Text("ok")] }, TurnWeight { flavor: PerToken, mult: 1.0 })], '
        "uuid: None } }, source='it's')"
    )
    assert repr(vc.EvalSampleInteraction(vc.StringThread())).endswith("uuid: None } }, source=None)")
    with_uuid = vc.StringThread.from_json('{"turns":[],"uuid":"0F8FAD5B-D9CB-469F-A165-70867728950E"}')
    assert repr(vc.EvalSampleInteraction(with_uuid)).endswith(
        "inner: StringThread { turns: [], uuid: Some(0f8fad5b-d9cb-469f-a165-70867728950e) } }, source=None)"
    )


def test_artifact_keeps_its_texts_and_discards_extra_keywords():
    artifact = vc.EvaluationArtifactBase("n", "u", "i", kind="x", other=object())
    assert (artifact.id, artifact.name, artifact.uri, artifact.kind) == ("i", "n", "u", "eval")
    assert repr(artifact) == "EvaluationArtifactBase(id='i', name='n', uri='u')"
    artifact.name = "renamed"
    assert repr(artifact) == "EvaluationArtifactBase(id='i', name='renamed', uri='u')"
    with pytest.raises(AttributeError):
        artifact.kind = "other"


SETTABLE = [
    (lambda: vc.Grade(1, "k"), ["value", "grader_key", "reasoning"]),
    (lambda: sample().interaction, ["thread", "source"]),
    (sample, ["interaction", "grades", "dataset_key", "id"]),
    (lambda: vc.EvaluationArtifactBase("n", "u", "i"), ["id", "name", "uri"]),
]


@pytest.mark.parametrize("make, names", SETTABLE)
def test_attributes_cannot_be_deleted(make, names):
    obj = make()
    for name in names:
        with pytest.raises(AttributeError, match="^can't delete attribute$"):
            delattr(obj, name)


def test_setters_convert_and_name_the_attribute():
    grade = vc.Grade(1, "k")
    grade.value = 3
    assert grade.value == 3.0
    with pytest.raises(TypeError, match="^argument 'grader_key': 'int' object cannot be converted to 'str'$"):
        grade.grader_key = 1
    with pytest.raises(TypeError, match="^argument 'thread': 'int' object cannot be converted to 'StringThread'$"):
        sample().interaction.thread = 1


def test_a_record_in_use_refuses_conflicting_writes():
    grade = vc.Grade(1, "k")

    def write():
        grade.value = 2

    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        t.hold_use(grade, False, write)
    with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
        t.hold_use(grade, True, lambda: repr(grade))


# ---- the export ---------------------------------------------------------------------

ARTIFACT = vc.EvaluationArtifactBase("n", "u", "i")


def export(*samples):
    return ARTIFACT.samples_to_tessarin_json(list(samples))


def test_export_of_an_empty_sample():
    s = vc.EvalSample(vc.EvalSampleInteraction(vc.StringThread()), [], "ds")
    s.id = "id-1"
    assert export() == []
    assert export(s) == [
        '{"interaction":{"New":{"turns":[],"metadata":null,"completion_tokens_count":null,'
        '"prompt_tokens_count":null,"model_key":"","usage_id":null}},"grades":[],"dataset_key":"ds","id":"id-1"}'
    ]


def test_export_of_a_full_sample():
    image = data_url(png_bytes())
    with_image = asyncio.run(
        vc.StringThread.from_fragments([("user", [{"type": "text", "text": "look"}, {"type": "image", "url": image}])])
    )
    thread = vc.StringThread.from_json(
        '{"turns":[[{"role":"assistant","content":['
        '{"Reasoning":"think"},{"FunctionCall":{"call_id":"c1","name":"f","arguments":"{}"}},'
        '{"StructuredOutput":{"raw_text":"raw","parsed_json":"{\\"a\\":1}","schema":"s"}}]},'
        '{"flavor":"LastToken","mult":0.5}],'
        '[{"role":"tool","content":[{"ToolResponse":{"call_id":"c1","content":"é\\u0001"}}]},'
        '{"flavor":"PerToken","mult":0.0}]],'
        '"uuid":"0F8FAD5B-D9CB-469F-A165-70867728950E"}'
    )
    thread.metadata = {"z": [1, 2.5, True, None], "a": {"b": "c"}, 3: (1,), "o": object}
    turns = [with_image.get_fragments()[0]] + thread.get_fragments()
    assert turns[0][1][1]["url"].startswith("data:image/png;base64,")
    s = vc.EvalSample(vc.EvalSampleInteraction(thread, source="model-a"), [vc.Grade(0.5, "g1")], "ds")
    s.grades.append(vc.Grade(1, "g2", "it's \"fine\""))
    s.grades.append(vc.Grade(float("inf"), "g3"))
    s.id = "s1"
    image_sample = vc.EvalSample(vc.EvalSampleInteraction(with_image), [], "img")
    image_sample.id = "s2"
    texts = export(s, image_sample)
    assert texts[0] == (
        '{"interaction":{"New":{"turns":['
        '{"role":"assistant","content":[{"type":"text","text":"think"},{"type":"text","text":"f({})"},'
        '{"type":"text","text":"{\\"a\\":1}"}],"metadata":null},'
        '{"role":"tool","content":[{"type":"text","text":"é\\u0001"}],"metadata":null}],'
        '"metadata":{"z":[1,2.5,true,null],"a":{"b":"c"},"3":[1],"o":"<class \'object\'>"},'
        '"completion_tokens_count":null,"prompt_tokens_count":null,"model_key":"model-a",'
        '"usage_id":"0f8fad5b-d9cb-469f-a165-70867728950e"}},'
        '"grades":[{"value":0.5,"grader_key":"g1","reasoning":null},'
        '{"value":1.0,"grader_key":"g2","reasoning":"it\'s \\"fine\\""},'
        '{"value":null,"grader_key":"g3","reasoning":null}],"dataset_key":"ds","id":"s1"}'
    )
    assert texts[1] == (
        '{"interaction":{"New":{"turns":[{"role":"user","content":[{"type":"text","text":"look"},'
        f'{{"type":"image","url":"{turns[0][1][1]["url"]}"}}],"metadata":null}}],'
        '"metadata":null,"completion_tokens_count":null,"prompt_tokens_count":null,"model_key":"","usage_id":null}},'
        '"grades":[],"dataset_key":"img","id":"s2"}'
    )
    assert export(s, image_sample) == texts  # the samples are left as they were


def test_export_reads_the_grades_list_as_it_is_now():
    s = sample([vc.Grade(1, "a")])
    s.grades[0].grader_key = "changed"
    s.grades.append(vc.Grade(0.1, "b"))
    (text,) = export(s)
    assert '"grades":[{"value":1.0,"grader_key":"changed","reasoning":null},' in text
    assert '{"value":0.1,"grader_key":"b","reasoning":null}]' in text


class Unprintable:
    def __str__(self):
        raise KeyError("no text")


@pytest.mark.parametrize(
    "spoil, fault",
    [
        (lambda s: s.grades.append(3), "TypeError(\"'int' object cannot be converted to 'Grade'\"), traceback: None"),
        (lambda s: s.grades.append("g"), "TypeError(\"'str' object cannot be converted to 'Grade'\"), traceback: None"),
        (lambda s: setattr(s, "interaction", sample(metadata={"x": [float("nan")]}).interaction),
         "ValueError('NaN/Inf not valid in JSON'), traceback: None"),
        (lambda s: setattr(s, "interaction", sample(metadata=float("-inf")).interaction),
         "ValueError('NaN/Inf not valid in JSON'), traceback: None"),
    ],
    ids=["int grade", "str grade", "NaN metadata", "infinite metadata"],
)
def test_export_refuses_a_sample_it_cannot_convert(spoil, fault):
    good, bad = sample(), sample([vc.Grade(1, "k")])
    spoil(bad)
    kind = re.match(r"\w+", fault).group()
    with pytest.raises(ValueError) as raised:
        export(good, bad)
    assert str(raised.value) == f"Failed to convert sample: PythonError(PyErr {{ type: <class '{kind}'>, value: {fault} }})"


@pytest.mark.parametrize(
    "metadata, kind",
    [({"k": "\ud800"}, "UnicodeEncodeError"), ([Unprintable()], "KeyError"), ({Unprintable(): 1}, "KeyError")],
    ids=["lone surrogate", "str() raises", "key str() raises"],
)
def test_export_refuses_metadata_without_a_json_text(metadata, kind):
    with pytest.raises(ValueError) as raised:
        export(sample(metadata=metadata))
    assert str(raised.value).startswith(f"Failed to convert sample: PythonError(PyErr {{ type: <class '{kind}'>, ")


def test_export_argument_refusals():
    with pytest.raises(TypeError, match="^argument 'samples': a str cannot be extracted into a list$"):
        ARTIFACT.samples_to_tessarin_json("s")
    with pytest.raises(TypeError, match="^argument 'samples': 'int' object cannot be converted to 'EvalSample'$"):
        ARTIFACT.samples_to_tessarin_json([sample(), 1])


def test_export_holds_the_artifact_and_reads_each_grade_under_a_shared_use():
    s = sample([vc.Grade(1, "k")])
    with pytest.raises(ValueError) as raised:
        t.hold_use(s.grades[0], True, lambda: export(s))
    assert "value: RuntimeError('Already mutably borrowed')" in str(raised.value)

    class Reenters:
        def __str__(self):
            return str(export(sample()))

    with pytest.raises(ValueError) as raised:
        export(sample(metadata=[Reenters()]))
    assert "value: RuntimeError('Already borrowed'), traceback: Some(<traceback object at 0x" in str(raised.value)
