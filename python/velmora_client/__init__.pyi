# Typing stub of the native module `velmora_client`.
import typing

from . import utils as utils

__all__: list[str]

DEFAULT_MAX_DRAFT_STEPS: int

class VelmoraError(Exception): ...

class Tool:
    def __new__(cls, name: str, description: str, parameters: typing.Optional[typing.Any]) -> Tool: ...
    @property
    def name(self) -> str: ...
    @property
    def description(self) -> str: ...
    @property
    def parameters(self) -> typing.Optional[typing.Any]: ...

class InferenceModel: ...
class TrainingModel(InferenceModel): ...
class VelmoraClient: ...
class ModelBuilder: ...

class StringThread:
    def __new__(
        cls,
        turns: typing.Optional[typing.Sequence[tuple[str, str]]] = None,
        metadata: typing.Optional[typing.Any] = None,
    ) -> StringThread: ...
    metadata: typing.Any

class TokenizedThread:
    metadata: typing.Any

def get_client(
    addr: str,
    num_gpus: int,
    api_key: typing.Optional[str] = None,
    project: typing.Optional[str] = None,
    compute_pool: typing.Optional[str] = None,
    job_id: typing.Optional[str] = None,
    default_headers: typing.Optional[typing.Mapping[str, str]] = None,
    ttl_after_disconnect_s: typing.Optional[int] = 30,
    name: typing.Optional[str] = None,
) -> typing.Awaitable[VelmoraClient]: ...

class EvalSampleInteraction:
    def __new__(cls, thread: StringThread, source: typing.Optional[str] = None) -> EvalSampleInteraction: ...
    thread: StringThread
    source: typing.Optional[str]

class Grade:
    def __new__(cls, value: float, grader_key: str, reasoning: typing.Optional[str] = None) -> Grade: ...
    value: float
    grader_key: str
    reasoning: typing.Optional[str]

class EvalSample:
    def __new__(
        cls, interaction: EvalSampleInteraction, grades: typing.Sequence[Grade], dataset_key: str
    ) -> EvalSample: ...
    interaction: EvalSampleInteraction
    grades: list[Grade]
    dataset_key: str
    id: str

class EvaluationArtifactBase:
    def __new__(
        cls, name: str, uri: str, id: str, **_py_kwargs: typing.Optional[dict]
    ) -> EvaluationArtifactBase: ...
    id: str
    name: str
    uri: str
    @property
    def kind(self) -> str: ...

class Timings:
    @property
    def kv_cache_allocated_sec(self) -> typing.Optional[float]: ...
    @property
    def ttft_from_creation_sec(self) -> float: ...
    @property
    def ttft_from_cache_allocation_sec(self) -> typing.Optional[float]: ...
    @property
    def tbt_sec(self) -> typing.Optional[float]: ...
    @property
    def kv_cache_allocated_ms(self) -> typing.Optional[float]: ...
    @property
    def ttft_from_creation_ms(self) -> float: ...
    @property
    def ttft_from_cache_allocation_ms(self) -> typing.Optional[float]: ...
    @property
    def tbt_ms(self) -> typing.Optional[float]: ...
    @property
    def spec_dec_acceptance_rate(self) -> typing.Optional[float]: ...

class ControlPlaneClient:
    def __new__(cls, api_endpoint: str, api_token: str, project: str) -> ControlPlaneClient: ...
