"""Writes the golden protocol text: the six schema documents a worker server sends first.

Every definition is transcribed by hand, already in printed key order, and laid out with the
standard library's JSON printer; nothing here shares code or rules with the C++ schema
generator, so the two check each other. Run it from anywhere; it rewrites the files beside it:

    protocol/<title>.json   one file per distinct root document (no trailing newline)
    protocol_text.json      the six documents joined without separators
    protocol_text.sha1      the SHA-1 of the joined text, 40 lower-case hexadecimal digits
"""

import hashlib
import json
import pathlib

META_SCHEMA = "https://json-schema.org/draft/2020-12/schema"

# ---------------------------------------------------------------- type terms, printed order

U8 = {"type": "integer", "format": "uint8", "minimum": 0, "maximum": 255}
U32 = {"type": "integer", "format": "uint32", "minimum": 0}
U64 = {"type": "integer", "format": "uint64", "minimum": 0}
UINT = {"type": "integer", "format": "uint", "minimum": 0}
I32 = {"type": "integer", "format": "int32"}
I64 = {"type": "integer", "format": "int64"}
INT = {"type": "integer", "format": "int"}
F32 = {"type": "number", "format": "float"}
BOOL = {"type": "boolean"}
STR = {"type": "string"}
UUID = {"type": "string", "format": "uuid"}
NULL = {"type": "null"}
NO_DEFAULT = object()


def ref(name):
    return {"$ref": "#/$defs/" + name}


def arr(items):
    return {"type": "array", "items": items}


def pair(a, b):
    return {"type": "array", "prefixItems": [a, b], "minItems": 2, "maxItems": 2}


def string_map(value):
    return {"type": "object", "additionalProperties": value}


def opt(schema):
    """The nullable form: a reference goes under anyOf, a typed schema widens its type."""
    if "$ref" in schema:
        return {"anyOf": [schema, NULL]}
    out = {}
    for key, value in schema.items():
        out[key] = [value, "null"] if key == "type" else value
    return out


def prop(schema, description=None, default=NO_DEFAULT):
    """A property schema: description first, then the type's keys, then the default."""
    out = {}
    if description:
        out["description"] = description
    out.update(schema)
    if default is not NO_DEFAULT:
        out["default"] = default
    return out


def record(*fields, description=None):
    """fields: (name, schema, required)."""
    out = {}
    if description:
        out["description"] = description
    out["type"] = "object"
    if fields:
        out["properties"] = {name: schema for name, schema, _ in fields}
    required = [name for name, _, is_required in fields if is_required]
    if required:
        out["required"] = required
    return out


def variant(name, payload):
    return {"type": "object", "properties": {name: payload}, "required": [name], "additionalProperties": False}


def unit_enum(*names):
    return {"type": "string", "enum": list(names)}


def one_of(*schemas):
    return {"oneOf": list(schemas)}


def text(value, length):
    assert len(value.encode("utf-8")) == length, (value, len(value.encode("utf-8")))
    return value


def req(name, schema):
    return (name, schema, True)


def optional(name, schema):
    return (name, schema, False)


# ---------------------------------------------------------------- description texts

T1 = text("The original model output before any constrained decoding conversion (e.g. XML\u2192JSON).\n"
          "Same as the text fragment when no conversion is needed.", 143)
T2 = text("Absolute token ranges per turn per fragment in the serialized token stream.", 75)
T3 = text("TP rank of the responding worker (used to order logit shards)", 61)
T4 = text("Logits returned if respond_logits was set in the inference command", 66)
T5 = text("Response from an inference command, optionally containing logits", 64)
T6 = text("When constrained decoding is active: the parsed JSON after any format conversion (e.g. XML\u2192JSON).\n"
          "Empty string when no constrained decoding is used.", 150)
EAGLE3 = text("Whether the draft model is an EAGLE-3 model.\n"
              "When true, the target model will capture intermediate hidden states for the eagle draft.", 133)
SEGMENTS = text("Per-range constrained decoding: each entry pairs a token range [start, end) with its schema.\n"
                "Different assistant turns can have different schemas. Each range gets an independent grammar.", 186)
FRAGMENT_RANGES = text("Token range of each content fragment within `content`.", 54)
RAW_TEXT = text("The original model output (may be XML, JSON, etc.)", 50)
PARSED_JSON = text("The parsed JSON after any format conversion", 43)
SCHEMA_USED = text("The JSON schema used for constrained decoding", 45)
STREAMING = text("if `true` the response will be a stream", 39)
TOOL = text("Provider-agnostic tool definition.\nEach external-model provider converts this to its native API format.", 103)
CD_SCHEMA = "JSON schema as a string"

IMAGE_PATCHES = pair(U32, ref("ImagePatch"))

DEFAULT_GENERATE_PARAMETERS = {
    "stop_sequences": [],
    "max_num_tokens": None,
    "min_num_tokens": 0,
    "temperature": 1.0,
    "top_p": 1.0,
    "max_ttft_ms": 300000,
    "tool_uris": [],
    "constrained_decoding": None,
}

# ---------------------------------------------------------------- definitions

D = {}

# Session events.
D["JobRequest"] = record(req("num_gpus", UINT))

# Responses.
D["Response"] = one_of(
    variant("IntArray", arr(U32)),
    variant("FloatArray", arr(F32)),
    variant("Progress", ref("ProgressResponse")),
    variant("CreateResponse", ref("GenerateResponse")),
    variant("StringResponse", STR),
    variant("Result", ref("UnitResult")),
    variant("SpawnResponse", ref("SpawnResponse")),
    variant("CriticalError", ref("CriticalError")),
    variant("TokenCreateResponse", ref("TokenCreateResponse")),
    variant("CommandCompleted", record(req("model_tag", STR), req("dp_rank", UINT))),
    variant("InferenceResponse", ref("InferenceResponse")),
    variant("ActiveModels", ref("ActiveModelsResponse")),
    variant("Stats", ref("StatResponse")),
    variant("TokenizedTurns", arr(ref("TokenizedTurn"))),
    variant("SerializedThread", ref("SerializedThread")),
    variant("ImageEmbedResponse", ref("EmbedImageResponse")),
    variant("ModelInfoResponse", ref("ModelInfoResponse")),
    variant("SaveResponse", ref("SaveResponse")),
    variant("Turns", arr(ref("Turn"))),
)
D["UnitResult"] = one_of(unit_enum("Ok"), variant("Error", ref("WorkerError")))
D["Unit"] = unit_enum("Elements")
D["WorkerError"] = record(req("msg", arr(STR)), req("status", arr(U32)), req("rank", arr(U32)))
D["SaveResponse"] = record(req("final_model_key", STR))
D["StatResponse"] = record(req("num_output_tokens", UINT), req("num_input_tokens", UINT),
                           req("num_trained_tokens", UINT))
D["CriticalError"] = record(req("error", STR))
D["SpawnResponse"] = record(optional("kv_caches", opt(arr(pair(STR, I32)))))
D["FunctionCallData"] = record(req("call_id", STR), req("name", STR), req("arguments", STR))
D["GenerateResponse"] = record(
    req("fragments", arr(ref("GenerateResponseFragment"))),
    req("raw_completion", prop(STR, T1)),
    req("finish_reason", ref("FinishReason")),
    optional("usage", opt(ref("Usage"))),
    optional("uuid", opt(UUID)),
    optional("timings", opt(ref("Timings"))),
)
D["GenerateResponseFragment"] = one_of(
    variant("Text", STR),
    variant("Reasoning", STR),
    variant("FunctionCall", ref("FunctionCallData")),
)
D["ProgressResponse"] = record(req("current", UINT), req("total", UINT), req("unit", ref("Unit")))
D["SerializedThread"] = record(
    req("tokens", arr(U32)),
    req("weights", arr(F32)),
    req("image_patches", arr(IMAGE_PATCHES)),
    optional("fragment_ranges", prop(arr(arr(ref("Range_of_uint32"))), T2, [])),
)
D["InferenceResponse"] = record(
    req("model_tag", STR),
    req("dp_rank", UINT),
    req("tp_rank", prop(UINT, T3)),
    optional("logits", prop(opt(arr(F32)), T4)),
    description=T5,
)
D["ModelInfoResponse"] = record(req("scalar_head", BOOL))
D["EmbedImageResponse"] = record(req("tokens", arr(U32)), req("patches", arr(ref("ImagePatch"))))
D["TokenCreateResponse"] = record(
    req("data", arr(U32)),
    req("parsed_completion", prop(STR, T6)),
    req("timings", ref("Timings")),
    req("finish_reason", ref("FinishReason")),
    optional("usage", opt(ref("Usage"))),
    optional("uuid", opt(UUID)),
)
D["ActiveModelsResponse"] = record(req("spawned_models", arr(STR)))

# Request enumerations and model-lifecycle requests.
D["Request"] = one_of(
    variant("Forward", ref("Forward")),
    variant("Load", ref("Load")),
    variant("OptimStep", ref("OptimStep")),
    variant("Save", ref("Save")),
    variant("Signals", ref("Signals")),
    variant("Spawn", ref("Spawn")),
    variant("AdapterSpawn", ref("AdapterSpawn")),
    variant("AdapterSave", ref("AdapterSave")),
    variant("AdapterLoad", ref("AdapterLoad")),
    variant("StringCreate", ref("GenerateRequest")),
    variant("TokenCreate", ref("TokenCreate")),
    variant("TrainRequest", ref("TrainRequest")),
    variant("TrainTangents", ref("TrainTangents")),
    variant("DeallocModel", ref("DeallocModelRequest")),
    variant("CloneInf", ref("CloneInfRequest")),
    variant("EmbeddingRequest", ref("EmbeddingRequest")),
    variant("FrontRequest", ref("FrontRequest")),
    variant("EmbedImageRequest", ref("EmbedImageRequest")),
    variant("GetLogs", ref("GetLogsRequest")),
)
D["Signals"] = unit_enum("Exit", "SimulateWorkerError", "DeallocAll")
D["FrontRequest"] = one_of(
    variant("ModelReq", ref("FrontRequestWithTag")),
    variant("GeneralReq", ref("FrontRequestWithoutTag")),
)
D["FrontRequestWithTag"] = one_of(
    variant("Tokenize", ref("TokenizeRequest")),
    variant("Detokenize", ref("DetokenizeRequest")),
    variant("TokenizeThread", ref("TokenizeThreadRequest")),
    variant("GetStats", ref("GetStatsRequest")),
    variant("SerializeStringThread", ref("SerializeStringThreadRequest")),
    variant("SerializeTokenizedThread", ref("SerializeTokenizedThreadRequest")),
    variant("ChatRequest", ref("RecipeChatRequest")),
    variant("TokenizedChatRequest", ref("RecipeTokenizedChatRequest")),
    variant("CharToTokenRewards", ref("CharToTokenRewardsRequest")),
    variant("GetModelInfoRequest", ref("GetModelInfoRequest")),
)
D["FrontRequestWithoutTag"] = one_of(
    variant("SpawnedModels", ref("SpawnedModelsRequest")),
    variant("ThreadWithTools", ref("ThreadWithToolsRequest")),
    variant("CheckExternalModelConnectivity", ref("Spawn")),
)
D["Load"] = record(req("load_path", STR), req("model_tag", STR))
D["Save"] = record(
    req("save_path", STR),
    req("model_tag", STR),
    req("inference_only", BOOL),
    optional("model_key", opt(STR)),
    req("project", STR),
    optional("draft_target", prop(opt(STR), default=None)),
    optional("num_draft_steps", prop(opt(U32), default=None)),
)
D["Spawn"] = record(
    req("model_tag", STR),
    optional("model_config", opt(STR)),
    optional("model_path", opt(STR)),
    optional("tp", opt(U32)),
    req("pp", U32),
    req("dp", U32),
    req("tokenizer", STR),
    req("tokenizer_pretrained", BOOL),
    req("kv_cache_len", U32),
    req("max_seqlen_train", U32),
    req("max_seqlen_inf", U32),
    req("num_adapters", U32),
    req("max_tokens_in_inf_batch", U32),
    req("max_tokens_in_train_batch", U32),
    req("is_bidirectional", BOOL),
    req("is_trainable", BOOL),
    optional("spawn_lora", opt(BOOL)),
    req("override_with_scalar_head", BOOL),
    optional("api_key", opt(STR)),
    optional("ranks", opt(arr(U32))),
    req("vocab_size", UINT),
    optional("extra_params", opt(STR)),
    optional("spec_dec", opt(ref("SpeculativeDecodingConfig"))),
    optional("endpoint", opt(STR)),
    optional("eagle3_draft", prop(BOOL, EAGLE3, False)),
)
D["SpeculativeDecodingConfig"] = record(
    optional("draft_model_path", opt(STR)),
    req("num_draft_steps", U32),
    optional("draft_model_tag", opt(STR)),
    optional("target_model_tag", opt(STR)),
    optional("concurrent_models_buffers", opt(arr(STR))),
)
D["AdapterSpawn"] = record(
    req("backbone_tag", STR),
    req("adapter_tag", STR),
    optional("model_path", opt(STR)),
    optional("adapter_idx", opt(INT)),
)
D["AdapterSave"] = record(
    req("save_path", STR),
    req("backbone_model_tag", STR),
    req("inference_only", BOOL),
    req("adapter_idx", INT),
    optional("model_key", opt(STR)),
)
D["AdapterLoad"] = record(req("load_path", STR), req("backbone_model_tag", STR), req("adapter_idx", INT))
D["OptimStep"] = record(
    req("lr", F32),
    req("wd", F32),
    req("max_grad_norm", F32),
    req("step", U64),
    req("model_tag", STR),
    optional("adapter_idx", opt(INT)),
)
D["CloneInfRequest"] = record(
    req("source_model_tag", STR),
    req("target_model_tag", STR),
    optional("src_adapter_idx", opt(INT)),
    optional("dst_adapter_idx", opt(INT)),
)
for name in ("DeallocModelRequest", "GetLogsRequest", "GetStatsRequest", "GetModelInfoRequest"):
    D[name] = record(req("model_tag", STR))

# Generation, tokenization and serialisation requests.
D["RecipeChatRequest"] = record(
    req("model_tag", STR),
    req("turns", arr(ref("Turn"))),
    req("create_params", ref("GenerateParameters")),
    req("stream", BOOL),
    optional("tools", prop(opt(arr(ref("Tool"))), default=None)),
)
D["RecipeTokenizedChatRequest"] = record(
    req("model_tag", STR),
    req("turns", arr(ref("TokenizedTurn"))),
    req("create_params", ref("GenerateParameters")),
    req("stream", BOOL),
)
D["ThreadWithToolsRequest"] = ref("RecipeChatRequest")
D["TokenCreate"] = record(
    req("model_tag", STR),
    req("prompt", arr(U32)),
    req("create_params", ref("GenerateParameters")),
    optional("adapter_idx", opt(INT)),
    req("image_patches", arr(IMAGE_PATCHES)),
    req("stream_answer", BOOL),
)
D["TokenizeRequest"] = record(req("model_tag", STR), req("data", STR))
D["DetokenizeRequest"] = record(req("model_tag", STR), req("data", arr(U32)))
D["TokenizeThreadRequest"] = record(req("model_tag", STR), req("turns", arr(ref("Turn"))))
D["SerializeStringThreadRequest"] = record(
    req("model_tag", STR), req("turns", arr(pair(ref("Turn"), ref("TurnWeight")))))
D["SerializeTokenizedThreadRequest"] = record(
    req("model_tag", STR), req("tokenized_turns", arr(pair(ref("TokenizedTurn"), ref("TurnWeight")))))
D["CharToTokenRewardsRequest"] = record(req("model_tag", STR), req("text", STR), req("char_rewards", arr(F32)))
D["EmbeddingRequest"] = record(
    req("model_tag", STR),
    req("tokens_or_str", ref("TokensOrString")),
    optional("adapter_idx", opt(INT)),
)
D["TokensOrString"] = one_of(variant("Tokens", arr(U32)), variant("String", STR))
D["EmbedImageRequest"] = record(req("model_tag", STR), req("image", arr(U8)))
D["SpawnedModelsRequest"] = record()

# Training requests and turns.
D["Forward"] = record(
    req("model_tag", STR),
    req("tokens", arr(U32)),
    req("image_patches", arr(IMAGE_PATCHES)),
    req("post_processor", ref("PostProcessor")),
    optional("adapter_idx", opt(INT)),
    optional("constrained_segments",
             prop(arr(pair(ref("Range_of_uint32"), ref("ConstrainedDecoding"))), SEGMENTS, [])),
)
D["PostProcessor"] = unit_enum("Logits", "Logprobs", "Score")
D["TrainRequest"] = record(
    req("model_tag", STR),
    req("tokens", arr(U32)),
    req("image_patches", arr(IMAGE_PATCHES)),
    req("loss_target", arr(F32)),
    req("loss_qualifier", STR),
    optional("adapter_idx", opt(INT)),
    req("loss_args", string_map(ref("LossArg"))),
    req("cum_lens", arr(U32)),
)
D["LossArg"] = one_of(
    variant("Floats", ref("FloatArray")),
    variant("Ints", ref("IntArray")),
    variant("Float", F32),
    variant("Int", U32),
)
D["IntArray"] = record(req("data", arr(U32)))
D["FloatArray"] = record(req("data", arr(F32)))
D["TrainTangents"] = record(
    req("model_tag", STR),
    req("prompt", arr(U32)),
    optional("adapter_idx", opt(INT)),
    req("image_patches", arr(IMAGE_PATCHES)),
    req("tangents", arr(F32)),
    req("targets", arr(U32)),
)
D["Turn"] = record(req("role", STR), req("content", arr(ref("TurnContentFragment"))))
D["TurnContentFragment"] = one_of(
    variant("Text", STR),
    variant("Image", arr(U8)),
    variant("StructuredOutput", record(
        req("raw_text", prop(STR, RAW_TEXT)),
        req("parsed_json", prop(STR, PARSED_JSON)),
        req("schema", prop(STR, SCHEMA_USED)),
    )),
    variant("Reasoning", STR),
    variant("FunctionCall", record(req("call_id", STR), req("name", STR), req("arguments", STR))),
    variant("ToolResponse", record(optional("call_id", opt(STR)), req("content", STR))),
)
D["TurnWeight"] = record(req("flavor", ref("TurnWeightEnum")), req("mult", F32))
D["TurnWeightEnum"] = unit_enum("LastToken", "PerToken", "Normalized")
D["TokenizedTurn"] = record(
    req("role", STR),
    req("content", arr(U32)),
    req("image_patches", arr(IMAGE_PATCHES)),
    optional("fragment_ranges", prop(arr(ref("Range_of_uint32")), FRAGMENT_RANGES, [])),
)
D["ImagePatch"] = arr(U8)
D["Range_of_uint32"] = record(req("start", U32), req("end", U32))

# Shared generation and tool types.
D["GenerateRequest"] = record(
    req("prompt", STR),
    req("model_tag", STR),
    optional("create_params", prop(ref("GenerateParameters"), default=DEFAULT_GENERATE_PARAMETERS)),
    optional("streaming", prop(BOOL, STREAMING, False)),
    optional("adapter_idx", opt(INT)),
)
D["GenerateParameters"] = record(
    optional("stop_sequences", prop(arr(STR), default=[])),
    optional("max_num_tokens", opt(U32)),
    optional("min_num_tokens", prop(U32, default=0)),
    optional("temperature", prop(F32, default=1.0)),
    optional("top_p", prop(F32, default=1.0)),
    optional("max_ttft_ms", prop(U64, default=300000)),
    optional("tool_uris", prop(arr(STR), default=[])),
    optional("constrained_decoding", prop(opt(ref("ConstrainedDecoding")), default=None)),
)
D["ConstrainedDecoding"] = record(req("schema", prop(STR, CD_SCHEMA)), req("format", STR))
D["Tool"] = record(
    req("name", STR),
    req("description", STR),
    optional("parameters", prop(opt(ref("Schema")), default=None)),
    description=TOOL,
)
D["Schema"] = record(
    req("type", ref("SchemaType")),
    optional("format", prop(opt(STR), default=None)),
    optional("description", prop(opt(STR), default=None)),
    optional("nullable", prop(opt(BOOL), default=None)),
    optional("enum", prop(opt(arr(STR)), default=None)),
    optional("max_items", prop(opt(I64), default=None)),
    optional("min_items", prop(opt(I64), default=None)),
    optional("properties", prop(opt(string_map(ref("Schema"))), default=None)),
    optional("required", prop(opt(arr(STR)), default=None)),
    optional("items", prop(opt(ref("Schema")), default=None)),
)
D["SchemaType"] = unit_enum("typeunspecified", "string", "number", "integer", "boolean", "array", "object")
D["Usage"] = record(req("completion_tokens", U32), req("prompt_tokens", U32), optional("usage_id", opt(UUID)))
D["FinishReason"] = unit_enum("stop", "length", "running", "timeout")
D["Timings"] = record(
    optional("kv_cache_allocated", opt(ref("Duration"))),
    req("ttft_from_creation", ref("Duration")),
    optional("ttft_from_cache_allocation", opt(ref("Duration"))),
    optional("tbt", opt(ref("Duration"))),
    optional("spec_dec_acceptance_rate", opt(F32)),
)
D["Duration"] = record(req("secs", U64), req("nanos", U32))

# ---------------------------------------------------------------- root documents

REQUEST_DEFS = [
    "Forward", "ImagePatch", "PostProcessor", "Range_of_uint32", "ConstrainedDecoding", "Load", "OptimStep",
    "Save", "Signals", "Spawn", "SpeculativeDecodingConfig", "AdapterSpawn", "AdapterSave", "AdapterLoad",
    "GenerateRequest", "GenerateParameters", "TokenCreate", "TrainRequest", "LossArg", "FloatArray", "IntArray",
    "TrainTangents", "DeallocModelRequest", "CloneInfRequest", "EmbeddingRequest", "TokensOrString",
    "FrontRequest", "FrontRequestWithTag", "TokenizeRequest", "DetokenizeRequest", "TokenizeThreadRequest",
    "Turn", "TurnContentFragment", "GetStatsRequest", "SerializeStringThreadRequest", "TurnWeight",
    "TurnWeightEnum", "SerializeTokenizedThreadRequest", "TokenizedTurn", "RecipeChatRequest", "Tool", "Schema",
    "SchemaType", "RecipeTokenizedChatRequest", "CharToTokenRewardsRequest", "GetModelInfoRequest",
    "FrontRequestWithoutTag", "SpawnedModelsRequest", "ThreadWithToolsRequest", "EmbedImageRequest",
    "GetLogsRequest",
]
assert len(REQUEST_DEFS) == 51 and len(set(REQUEST_DEFS)) == 51

RESULT_DEFS = [
    "Response", "ProgressResponse", "Unit", "GenerateResponse", "GenerateResponseFragment", "FunctionCallData",
    "FinishReason", "Usage", "Timings", "Duration", "UnitResult", "WorkerError", "SpawnResponse",
    "CriticalError", "TokenCreateResponse", "InferenceResponse", "ActiveModelsResponse", "StatResponse",
    "TokenizedTurn", "ImagePatch", "Range_of_uint32", "SerializedThread", "EmbedImageResponse",
    "ModelInfoResponse", "SaveResponse", "Turn", "TurnContentFragment",
]
assert len(set(RESULT_DEFS)) == len(RESULT_DEFS)

RESULT_BODY = one_of(
    {"type": "object", "properties": {"Ok": ref("Response")}, "required": ["Ok"]},
    {"type": "object", "properties": {"Err": STR}, "required": ["Err"]},
)
CSE_BODY = one_of(variant("JobRequest", ref("JobRequest")))
SSE_BODY = one_of(variant("Log", STR), variant("SessionId", UUID), variant("Error", STR))


def root(title, body, defs):
    doc = {"$schema": META_SCHEMA, "title": title}
    doc.update(body)
    if defs:
        doc["$defs"] = {name: D[name] for name in defs}
    return doc


def references(value, out):
    if isinstance(value, dict):
        for key, item in value.items():
            if key == "$ref":
                out.add(item.removeprefix("#/$defs/"))
            else:
                references(item, out)
    elif isinstance(value, list):
        for item in value:
            references(item, out)
    return out


def printed(doc):
    # Every definition a document refers to is in it, and it holds no other.
    assert references(doc, set()) == set(doc.get("$defs", {})), doc["title"]
    return json.dumps(doc, indent=2, ensure_ascii=False)


DOCUMENTS = {
    "Request": printed(root("Request", D["Request"], REQUEST_DEFS)),
    "Result_of_Response_or_string": printed(root("Result_of_Response_or_string", RESULT_BODY, RESULT_DEFS)),
    "CSE": printed(root("CSE", CSE_BODY, ["JobRequest"])),
    "SSE": printed(root("SSE", SSE_BODY, [])),
}
ORDER = ["Request", "Result_of_Response_or_string", "Request", "Result_of_Response_or_string", "CSE", "SSE"]

cse = DOCUMENTS["CSE"].encode()
sse = DOCUMENTS["SSE"].encode()
assert (cse.count(b"\n") + 1, len(cse)) == (33, 583), (cse.count(b"\n") + 1, len(cse))
assert (sse.count(b"\n") + 1, len(sse)) == (43, 745), (sse.count(b"\n") + 1, len(sse))


def main():
    here = pathlib.Path(__file__).resolve().parent
    (here / "protocol").mkdir(exist_ok=True)
    for title, body in DOCUMENTS.items():
        (here / "protocol" / (title + ".json")).write_bytes(body.encode("utf-8"))
    joined = "".join(DOCUMENTS[title] for title in ORDER).encode("utf-8")
    (here / "protocol_text.json").write_bytes(joined)
    (here / "protocol_text.sha1").write_bytes(hashlib.sha1(joined).hexdigest().encode())
    print(len(joined), hashlib.sha1(joined).hexdigest())


if __name__ == "__main__":
    main()
