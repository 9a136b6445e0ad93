"""What `import velmora_client` gives: contents, order, identity, the error type."""

import importlib
import sys
import uuid

import pytest

import velmora_client as vc

EXPECTED_ALL = [
    "VelmoraError",
    "Tool",
    "InferenceModel",
    "TrainingModel",
    "VelmoraClient",
    "ModelBuilder",
    "StringThread",
    "TokenizedThread",
    "get_client",
    "EvalSample",
    "EvalSampleInteraction",
    "Grade",
    "EvaluationArtifactBase",
    "Timings",
    "ControlPlaneClient",
    "DEFAULT_MAX_DRAFT_STEPS",
    "utils",
]


def test_all_lists_the_seventeen_names_in_order():
    assert vc.__all__ == EXPECTED_ALL
    for name in vc.__all__:
        assert hasattr(vc, name)


def test_module_frame_attributes():
    assert vc.__name__ == "velmora_client"
    assert vc.__doc__ == ""
    assert type(vc.DEFAULT_MAX_DRAFT_STEPS) is int and vc.DEFAULT_MAX_DRAFT_STEPS == 1024
    for hidden in ("SpawnTrainingFuture", "SpawnInferenceFuture", "ModelConfigResponse", "DatasetConfigResponse"):
        assert not hasattr(vc, hidden)


def test_error_type():
    err = vc.VelmoraError
    assert issubclass(err, Exception)
    assert err.__module__ == "velmora_client"
    assert err.__name__ == err.__qualname__ == "VelmoraError"
    assert err.__doc__ is None


def test_functions_and_signatures():
    assert vc.get_client.__module__ == "velmora_client"
    assert vc.get_client.__doc__ is None
    assert vc.get_client.__text_signature__ == (
        "(addr, num_gpus, api_key=None, project=None, compute_pool=None, job_id=None, "
        "default_headers=None, ttl_after_disconnect_s=..., name=None)"
    )
    assert vc.utils.uuid_v7.__module__ == "utils"
    assert vc.utils.uuid_v7.__text_signature__ == "()"


def test_utils_submodule_is_reached_only_as_an_attribute():
    assert vc.utils.__name__ == "utils"
    assert vc.utils.__all__ == ["uuid_v7"]
    with pytest.raises(ModuleNotFoundError):
        importlib.import_module("velmora_client.utils")


def test_uuid_v7_is_time_ordered_version_7():
    first, second = vc.utils.uuid_v7(), vc.utils.uuid_v7()
    for text in (first, second):
        parsed = uuid.UUID(text)
        assert str(parsed) == text and len(text) == 36
        assert parsed.version == 7
        assert parsed.variant == uuid.RFC_4122
    assert first != second
    assert first[:8] <= second[:8]  # the leading 48 bits are milliseconds
    with pytest.raises(TypeError):
        vc.utils.uuid_v7(1)


def test_reimport_gives_the_same_module():
    saved = sys.modules.pop("velmora_client")
    try:
        again = importlib.import_module("velmora_client")
        assert again is saved
    finally:
        sys.modules["velmora_client"] = saved


def test_host_package_module_beside_the_native_one():
    from velmora_client.runtime.data import TessarinGrader

    nil = "00000000-0000-0000-0000-000000000000"
    grader = TessarinGrader.model_validate(
        {"grader_id": nil, "key": "k", "metric_id": nil, "name": "n", "config": {"type": "Custom", "description": None}}
    )
    assert grader.key == "k"


def test_import_installs_no_log_output(run_python):
    done = run_python("import velmora_client; print('ok')")
    assert done.returncode == 0
    assert done.stdout == "ok\n"
    assert done.stderr == ""
