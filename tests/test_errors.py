"""Module errors reach Python as `VelmoraError` with their display texts; fatal failures end the process."""

import pytest

import velmora_client as vc
import _velmora_testing as t


@pytest.mark.parametrize(
    "case, payload, text",
    [
        ("ClientError", "model m is gone", "KestrionError: model m is gone"),
        ("BuildClientError", "Connection closed while waiting for resources", "Connection closed while waiting for resources"),
        ("EmptyThread", "", "Empty thread error"),
        ("NonStringFragment", "", "Non-string fragment error"),
        ("HttpError", "line one\nline two", "line one\nline two"),
        ("InvalidDatasetFormat", "bad row", "Invalid dataset format: bad row"),
        ("InvalidDatasetFormat", "", "Invalid dataset format: "),
        ("JsonError", "expected value at line 1 column 1", "JSON error: expected value at line 1 column 1"),
        ("UrlParseError", "https://", "URL parse error: empty host"),
        ("UrlParseError", "example.com/v1", "URL parse error: relative URL without a base"),
        ("UrlParseError", "wss://host:70000", "URL parse error: invalid port number"),
        ("UrlParseError", "http://[::1", "URL parse error: invalid IPv6 address"),
    ],
)
def test_module_error_texts(case, payload, text):
    with pytest.raises(vc.VelmoraError) as info:
        t.module_error(case, payload)
    assert type(info.value) is vc.VelmoraError
    assert str(info.value) == text
    assert info.value.args == (text,)
    assert info.value.__cause__ is None


class BadStr(Exception):
    def __str__(self):
        raise RuntimeError("no text")


@pytest.mark.parametrize(
    "exc, text",
    [
        (ValueError("boom"), "Python error: ValueError: boom"),
        (KeyError("k"), "Python error: KeyError: 'k'"),
        (BadStr(), "Python error: BadStr: <exception str() failed>"),
    ],
)
def test_python_error_text(exc, text):
    def fail():
        raise exc

    with pytest.raises(vc.VelmoraError) as info:
        t.python_error(fail)
    assert str(info.value) == text
    assert info.value.__cause__ is None


@pytest.mark.parametrize(
    "case, payload, form",
    [
        ("EmptyThread", "", "EmptyThread(EmptyThreadError)"),
        ("NonStringFragment", "", "NonStringFragment(NonStringFragmentError)"),
        ("HttpError", 'a "b"\n', 'HttpError("a \\"b\\"\\n")'),
        ("InvalidDatasetFormat", "m", 'InvalidDatasetFormat(InvalidDatasetFormatError { message: "m" })'),
    ],
)
def test_diagnostic_forms(case, payload, form):
    assert t.debug_error(case, payload) == form


def test_fatal_failure_reports_and_aborts(run_python):
    code = (
        "import atexit, velmora_client, _velmora_testing as t\n"
        "atexit.register(lambda: print('exit handler ran'))\n"
        "try:\n"
        "    t.panic('invariant broken')\n"
        "except BaseException:\n"
        "    print('caught')\n"
    )
    done = run_python(code)
    assert done.returncode != 0
    assert done.stdout == ""
    assert done.stderr.startswith("panic occurred: ")
    assert done.stderr.endswith(":\ninvariant broken\n")
    location = done.stderr[len("panic occurred: ") :].split(":\n")[0]
    file_line_col = location.rsplit(" ", 1)[-1]
    file_name, line, column = file_line_col.rsplit(":", 2)
    assert file_name.endswith(".cpp") and line.isdigit() and column.isdigit()
