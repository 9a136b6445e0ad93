"""The typing stub agrees with the module: every callable's parameters and defaults."""

import ast
import pathlib

import pytest

import velmora_client as vc

STUB = pathlib.Path(__file__).resolve().parents[1] / "python" / "velmora_client" / "__init__.pyi"


def shown_default(node):
    """The text signature shows None, True, False and strings literally, else '...'."""
    if isinstance(node, ast.Constant) and (node.value is None or isinstance(node.value, (bool, str))):
        return repr(node.value)
    return "..."


def signature_of(func, drop_first):
    args = func.args.args[1:] if drop_first else func.args.args
    defaults = [None] * (len(args) - len(func.args.defaults)) + func.args.defaults
    parts = [a.arg if d is None else f"{a.arg}={shown_default(d)}" for a, d in zip(args, defaults)]
    if func.args.kwarg:
        parts.append(f"**{func.args.kwarg.arg}")
    return "(" + ", ".join(parts) + ")"


def stub_callables():
    tree = ast.parse(STUB.read_text())
    for node in tree.body:
        if isinstance(node, ast.FunctionDef):
            yield node.name, None, node
        elif isinstance(node, ast.ClassDef):
            for item in node.body:
                if isinstance(item, ast.FunctionDef) and not item.decorator_list:
                    yield node.name, item.name, item


@pytest.mark.parametrize("owner, name, func", list(stub_callables()), ids=lambda v: getattr(v, "name", str(v)))
def test_stub_matches_text_signatures(owner, name, func):
    if name is None:
        target = getattr(vc, owner)
        expected = signature_of(func, drop_first=False)
    elif name == "__new__":
        target = getattr(vc, owner)
        expected = signature_of(func, drop_first=True)
    else:
        target = getattr(getattr(vc, owner), name)
        inner = signature_of(func, drop_first=True)[1:-1]
        expected = f"($self, {inner})" if inner else "($self)"
    assert target.__text_signature__ == expected


def test_stub_names_every_export():
    tree = ast.parse(STUB.read_text())
    declared = {n.name for n in tree.body if isinstance(n, (ast.ClassDef, ast.FunctionDef))}
    declared |= {t.id for n in tree.body if isinstance(n, ast.AnnAssign) for t in [n.target]}
    declared |= {a.asname or a.name for n in tree.body if isinstance(n, ast.ImportFrom) for a in n.names}
    assert set(vc.__all__) <= declared
