"""Records of the platform's data model that the native module hands to Python.

A small stand-in for the host package's module of the same name: the grader model
``TessarinGrader`` and its configuration records. The control-plane client builds a plain dict
of a grader and hands it to ``TessarinGrader.model_validate``, which checks its whole shape
(every key present, no other keys, every value of its type) and gives the grader record;
``model_dump`` gives the dict back.
"""

from __future__ import annotations

import dataclasses
import enum
import typing
import uuid
from typing import Any, ClassVar, Literal, Optional, Union


class ValidationError(ValueError):
    """A value that does not have the shape of the record it should make."""


class PrebuiltConfigKey(str, enum.Enum):
    AnswerRelevancy = "AnswerRelevancy"
    ContextRelevancy = "ContextRelevancy"
    Faithfulness = "Faithfulness"


def _key(field: dataclasses.Field) -> str:
    """The dict key of a field: its name, unless the name is a Python keyword."""
    return field.metadata.get("key", field.name)


class _Record:
    """Validation from and dumping to plain dicts, driven by the dataclass fields."""

    @classmethod
    def model_validate(cls, obj: Any):
        if isinstance(obj, cls):
            return obj
        return _validate(cls, obj, cls.__name__)

    def model_dump(self) -> dict[str, Any]:
        return _dump(self)


@dataclasses.dataclass
class JudgeExampleTurn(_Record):
    role: str
    content: str
    metadata: Any


@dataclasses.dataclass
class JudgeExample(_Record):
    id: uuid.UUID
    input: list[JudgeExampleTurn]
    reasoning: Optional[str]
    output: str
    passed: bool = dataclasses.field(metadata={"key": "pass"})


@dataclasses.dataclass
class JudgeConfig(_Record):
    type: Literal["Judge"]
    model_uri: str
    model_key: str
    criteria: str
    examples: list[JudgeExample]
    system_template: str
    user_template: str


@dataclasses.dataclass
class PrebuiltConfig(_Record):
    type: Literal["Prebuilt"]
    prebuilt_config_key: PrebuiltConfigKey
    model_uri: str
    model_key: str


@dataclasses.dataclass
class RemoteConfig(_Record):
    type: Literal["Remote"]
    url: str
    version: str
    description: str


@dataclasses.dataclass
class CustomConfig(_Record):
    type: Literal["Custom"]
    description: Optional[str]


@dataclasses.dataclass
class FunctionConfig(_Record):
    type: Literal["Function"]
    source_code: Optional[str]
    description: Optional[str]


GraderConfig = Union[JudgeConfig, PrebuiltConfig, RemoteConfig, CustomConfig, FunctionConfig]


@dataclasses.dataclass
class TessarinGrader(_Record):
    """A grader configuration as the platform stores it."""

    grader_id: uuid.UUID
    key: str
    metric_id: uuid.UUID
    name: str
    config: GraderConfig

    CONFIGS: ClassVar[dict[str, type]] = {
        "Judge": JudgeConfig,
        "Prebuilt": PrebuiltConfig,
        "Remote": RemoteConfig,
        "Custom": CustomConfig,
        "Function": FunctionConfig,
    }


def _fail(path: str, expected: str, value: Any) -> typing.NoReturn:
    raise ValidationError(f"{path}: expected {expected}, got {type(value).__name__} {value!r}")


def _validate(tp: Any, value: Any, path: str) -> Any:
    """`value` as a value of the annotated type `tp`."""
    origin, args = typing.get_origin(tp), typing.get_args(tp)
    if tp is Any:
        return value
    if tp is GraderConfig:
        tag = value.get("type") if isinstance(value, dict) else None
        if tag not in TessarinGrader.CONFIGS:
            _fail(path, "a grader configuration tagged by type", value)
        return _validate(TessarinGrader.CONFIGS[tag], value, path)
    if origin is Union:  # Optional[X]
        return None if value is None else _validate(args[0], value, path)
    if origin is Literal:
        if value not in args:
            _fail(path, " or ".join(map(repr, args)), value)
        return value
    if origin is list:
        if not isinstance(value, list):
            _fail(path, "a list", value)
        return [_validate(args[0], item, f"{path}.{i}") for i, item in enumerate(value)]
    if tp is uuid.UUID:
        if not isinstance(value, str):
            _fail(path, "a UUID text", value)
        try:
            return uuid.UUID(value)
        except ValueError:
            _fail(path, "a UUID text", value)
    if isinstance(tp, type) and issubclass(tp, enum.Enum):
        try:
            return tp(value)
        except ValueError:
            _fail(path, " or ".join(repr(m.value) for m in tp), value)
    if dataclasses.is_dataclass(tp):
        if not isinstance(value, dict):
            _fail(path, f"a dict of {tp.__name__}", value)
        hints = typing.get_type_hints(tp)
        fields = dataclasses.fields(tp)
        keys = [_key(f) for f in fields]
        if list(value) != keys:
            raise ValidationError(f"{path}: expected the keys {keys}, got {list(value)}")
        return tp(**{f.name: _validate(hints[f.name], value[_key(f)], f"{path}.{_key(f)}") for f in fields})
    if tp in (str, bool):
        if type(value) is not tp:
            _fail(path, tp.__name__, value)
        return value
    raise TypeError(f"no validation for {tp!r}")


def _dump(value: Any) -> Any:
    if dataclasses.is_dataclass(value):
        return {_key(f): _dump(getattr(value, f.name)) for f in dataclasses.fields(value)}
    if isinstance(value, list):
        return [_dump(item) for item in value]
    if isinstance(value, uuid.UUID):
        return str(value)
    if isinstance(value, enum.Enum):
        return value.value
    return value
