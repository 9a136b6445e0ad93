"""Records of the platform's data model that the native module hands to Python.

A small stand-in for the host package's module of the same name: it offers what the
native module uses of it, the grader class and its ``model_validate``.
"""

from __future__ import annotations

from typing import Any, Mapping


class TessarinGrader:
    """A grader configuration as the platform stores it."""

    def __init__(self, **fields: Any) -> None:
        self.__dict__.update(fields)

    @classmethod
    def model_validate(cls, obj: Any) -> "TessarinGrader":
        if isinstance(obj, cls):
            return obj
        if not isinstance(obj, Mapping):
            raise TypeError(f"TessarinGrader.model_validate expects a mapping, got {type(obj).__name__}")
        return cls(**{str(k): v for k, v in obj.items()})

    def __eq__(self, other: object) -> bool:
        return isinstance(other, TessarinGrader) and self.__dict__ == other.__dict__

    def __repr__(self) -> str:
        fields = ", ".join(f"{k}={v!r}" for k, v in self.__dict__.items())
        return f"TessarinGrader({fields})"
