"""The typing stubs agree with the module in both directions: every callable and attribute of the
module is in the stub and the other way round, with the same parameters and defaults."""

import ast
import pathlib

import pytest

import velmora_client as vc

PACKAGE = pathlib.Path(__file__).resolve().parents[1] / "python" / "velmora_client"
STUB = PACKAGE / "__init__.pyi"
UTILS_STUB = PACKAGE / "utils.pyi"


def parse(path):
    return ast.parse(path.read_text())


def is_decorated(func, name):
    return any(
        (isinstance(d, ast.Name) and d.id == name) or (isinstance(d, ast.Attribute) and d.attr == name)
        for d in func.decorator_list
    )


def without_narrow_overloads(body):
    """A class body without the overloads that narrow a method's types: the last overload of a name is
    the general one, which carries the method's text signature; the others take the same parameters."""
    last = {item.name: item for item in body if isinstance(item, ast.FunctionDef)}
    for item in body:
        if isinstance(item, ast.FunctionDef) and is_decorated(item, "overload") and last[item.name] is not item:
            assert [a.arg for a in item.args.args] == [a.arg for a in last[item.name].args.args], item.name
            continue
        yield item


def is_named_tuple(node):
    return any(isinstance(b, ast.Attribute) and b.attr == "NamedTuple" for b in node.bases)


def shown_default(node):
    """The text signature shows None, True, False and texts (in double quotes) literally, else '...'."""
    if isinstance(node, ast.Constant) and (node.value is None or isinstance(node.value, bool)):
        return repr(node.value)
    if isinstance(node, ast.Constant) and isinstance(node.value, str):
        return f'"{node.value}"'
    return "..."


def signature_of(func, drop_first):
    args = func.args.args[1:] if drop_first else func.args.args
    defaults = [None] * (len(args) - len(func.args.defaults)) + func.args.defaults
    parts = [a.arg if d is None else f"{a.arg}={shown_default(d)}" for a, d in zip(args, defaults)]
    if func.args.kwarg:
        parts.append(f"**{func.args.kwarg.arg}")
    return "(" + ", ".join(parts) + ")"


def stub_members(cls):
    """(name, kind, node) of a stub class body: methods, static methods, attributes."""
    for item in without_narrow_overloads(cls.body):
        if isinstance(item, ast.FunctionDef):
            if is_decorated(item, "property"):
                yield item.name, "attribute", item
            elif is_decorated(item, "staticmethod"):
                yield item.name, "staticmethod", item
            else:
                yield item.name, "constructor" if item.name == "__new__" else "method", item
        elif isinstance(item, ast.AnnAssign):
            yield item.target.id, "attribute", item


# The classes that operations return but the module does not export.
RETURNED_ONLY = ("ModelConfigResponse", "DatasetConfigResponse", "SpawnTrainingFuture", "SpawnInferenceFuture")
_returned = {}


def returned_only():
    """The classes of RETURNED_ONLY, by name. The spawn futures come from spawns on a fake worker."""
    if not _returned:
        import _velmora_testing as t
        from worker_fixtures import ModelSession, run

        _returned["ModelConfigResponse"] = type(t.model_config("k", "0" * 32, "k", "u", None, None))
        _returned["DatasetConfigResponse"] = type(t.dataset_config("i", "k", "n", "p", "PROMPT"))
        session = ModelSession()
        try:
            builder = session.client.model("org/m")
            for future in (run(builder.spawn_train_with_progress("t", 1)), run(builder.spawn_inference_with_progress("i"))):
                _returned[type(future).__name__] = type(future)
            del future  # its model goes while the session is open
        finally:
            session.close()
    return _returned


def stub_classes(exported=True):
    """The stub's classes: the module's exports, or (exported=False) the classes only returned."""
    hidden = set(RETURNED_ONLY)
    return [
        n
        for n in parse(STUB).body
        if isinstance(n, ast.ClassDef) and not is_named_tuple(n) and (n.name in hidden) != exported
    ]


def module_members(cls):
    """(name, kind) of what a class of the module defines itself."""
    for name, value in vars(cls).items():
        kind = type(value).__name__
        if name == "__new__":
            yield name, "constructor"
        elif kind == "method_descriptor":
            yield name, "method"
        elif kind == "staticmethod":
            yield name, "staticmethod"
        elif kind == "getset_descriptor":
            yield name, "attribute"


def stub_callables():
    for node in parse(STUB).body:
        if isinstance(node, ast.FunctionDef):
            yield node.name, None, "function", node
    for cls in stub_classes():
        for name, kind, item in stub_members(cls):
            if kind != "attribute":
                yield cls.name, name, kind, item
    for cls in stub_classes(exported=False):
        for name, kind, item in stub_members(cls):
            if kind != "attribute":
                yield "returned:" + cls.name, name, kind, item
    for node in parse(UTILS_STUB).body:
        if isinstance(node, ast.FunctionDef):
            yield "utils", node.name, "function", node


@pytest.mark.parametrize("owner, name, kind, func", list(stub_callables()), ids=lambda v: getattr(v, "name", str(v)))
def test_stub_matches_text_signatures(owner, name, kind, func):
    if owner.startswith("returned:"):
        cls = returned_only()[owner.removeprefix("returned:")]
        inner = signature_of(func, drop_first=True)[1:-1]
        assert getattr(cls, name).__text_signature__ == (f"($self, {inner})" if inner else "($self)")
        return
    if name is None:
        target, expected = getattr(vc, owner), signature_of(func, drop_first=False)
    elif kind == "constructor":
        target, expected = getattr(vc, owner), signature_of(func, drop_first=True)
    elif kind in ("staticmethod", "function"):
        target, expected = getattr(getattr(vc, owner), name), signature_of(func, drop_first=False)
    else:
        target = getattr(getattr(vc, owner), name)
        inner = signature_of(func, drop_first=True)[1:-1]
        expected = f"($self, {inner})" if inner else "($self)"
    assert target.__text_signature__ == expected


def test_every_class_member_is_in_the_stub_and_back():
    stub = {cls.name: {(n, k) for n, k, _ in stub_members(cls)} for cls in stub_classes()}
    module = {
        name: set(module_members(getattr(vc, name))) for name in vc.__all__ if isinstance(getattr(vc, name), type)
    }
    module.pop("VelmoraError")
    stub.pop("VelmoraError")
    assert module == stub


def test_returned_classes_are_in_the_stub_and_not_exported():
    returned = returned_only()
    stub = {cls.name: {(n, k) for n, k, _ in stub_members(cls)} for cls in stub_classes(exported=False)}
    assert stub == {name: set(module_members(cls)) for name, cls in returned.items()}
    for name, cls in returned.items():
        assert cls.__name__ == name and name not in vc.__all__ and not hasattr(vc, name)


def test_every_export_is_in_the_stub_and_back():
    tree = parse(STUB)
    declared = {n.name for n in stub_classes()}
    declared |= {n.name for n in tree.body if isinstance(n, ast.FunctionDef)}
    declared |= {n.target.id for n in tree.body if isinstance(n, ast.AnnAssign) and n.target.id != "__all__"}
    declared |= {a.asname or a.name for n in tree.body if isinstance(n, ast.ImportFrom) for a in n.names}
    assert declared == set(vc.__all__)
    utils = {n.name for n in parse(UTILS_STUB).body if isinstance(n, ast.FunctionDef)}
    assert utils == set(vc.utils.__all__)


def test_named_tuple_results_match_the_stub():
    made = {
        "StringTurn": type(vc.StringThread([("user", "hi")]).get_turns()[0]),
    }
    import _velmora_testing as t

    made["TokenizedTurn"] = type(t.tokenized_thread(vc.TokenizedThread, [("user", [1], "hi", 0.0)], None).turns()[0])
    stub = {n.name: n for n in parse(STUB).body if isinstance(n, ast.ClassDef) and is_named_tuple(n)}
    assert set(stub) == set(made)
    for name, cls in made.items():
        assert cls.__name__ == name
        assert cls._fields == tuple(i.target.id for i in stub[name].body if isinstance(i, ast.AnnAssign))
