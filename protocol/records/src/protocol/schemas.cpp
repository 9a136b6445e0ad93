// The protocol's schema table: the descriptions, defaults and per-field rules of the protocol
// records, the types whose schema is written by hand, and the six root documents.
//
// The table below must be visible wherever a protocol type's schema is derived, or two
// translation units would derive different schemas for one type: build protocol schemas only
// through the functions of this file.
#include "protocol/schemas.hpp"

#include "codec/schema.hpp"
#include "codec/schema_derive.hpp"
#include "protocol/events.hpp"
#include "protocol/generation.hpp"
#include "protocol/protocol_helpers.hpp"
#include "protocol/requests.hpp"
#include "protocol/responses.hpp"
#include "protocol/turns.hpp"

namespace velmora::codec {

// ------------------------------------------------------------------ requests

// A signed machine-word index travels as int64_t; its schema says "int".
inline constexpr FieldSchema kAdapterIdx{.field = "adapter_idx", .format = "int"};

// `vocab_size` gets the "uint" format. `eagle3_draft` gets a description and is marked as having a
// default.
template <>
struct SchemaOptions<protocol::Spawn> {
  static constexpr std::array<FieldSchema, 2> schema_fields{{
      {.field = "vocab_size", .format = "uint"},
      {.field = "eagle3_draft",
       .description =
           "Whether the draft model is an EAGLE-3 model.\n"
           "When true, the target model will capture intermediate hidden states for the eagle draft.",
       .default_value = SchemaDefault::Yes},
  }};
};

// Both fields are marked as having a default, with no description or format.
template <>
struct SchemaOptions<protocol::Save> {
  static constexpr std::array<FieldSchema, 2> schema_fields{{
      {.field = "draft_target", .default_value = SchemaDefault::Yes},
      {.field = "num_draft_steps", .default_value = SchemaDefault::Yes},
  }};
};

// Defines the whole SchemaOptions of a type as the single adapter_idx rule. Use it only for types
// that need no other field rule. It is undefined right after use.
#define VELMORA_ADAPTER_IDX_AS_INT(T)                                         \
  template <>                                                                 \
  struct SchemaOptions<T> {                                                   \
    static constexpr std::array<FieldSchema, 1> schema_fields{{kAdapterIdx}}; \
  }

// Each of these eight types gets only the "int" format on adapter_idx.
VELMORA_ADAPTER_IDX_AS_INT(protocol::OptimStep);
VELMORA_ADAPTER_IDX_AS_INT(protocol::AdapterSpawn);
VELMORA_ADAPTER_IDX_AS_INT(protocol::AdapterSave);
VELMORA_ADAPTER_IDX_AS_INT(protocol::AdapterLoad);
VELMORA_ADAPTER_IDX_AS_INT(protocol::TokenCreate);
VELMORA_ADAPTER_IDX_AS_INT(protocol::TrainRequest);
VELMORA_ADAPTER_IDX_AS_INT(protocol::TrainTangents);
VELMORA_ADAPTER_IDX_AS_INT(protocol::EmbeddingRequest);

#undef VELMORA_ADAPTER_IDX_AS_INT

// Both indices are spelled out because kAdapterIdx applies only to a field named "adapter_idx".
template <>
struct SchemaOptions<protocol::CloneInfRequest> {
  static constexpr std::array<FieldSchema, 2> schema_fields{{
      {.field = "src_adapter_idx", .format = "int"},
      {.field = "dst_adapter_idx", .format = "int"},
  }};
};

// Mixes this request's own rules with the shared adapter_idx rule. The array size counts all three
// entries.
template <>
struct SchemaOptions<protocol::GenerateRequest> {
  static constexpr std::array<FieldSchema, 3> schema_fields{{
      {.field = "create_params", .default_value = SchemaDefault::Yes},
      {.field = "streaming",
       .description = "if `true` the response will be a stream",
       .default_value = SchemaDefault::Yes},
      kAdapterIdx,
  }};
};

// Only `tools` is marked as having a default.
template <>
struct SchemaOptions<protocol::RecipeChatRequest> {
  static constexpr std::array<FieldSchema, 1> schema_fields{
      {{.field = "tools", .default_value = SchemaDefault::Yes}}};
};

// Combines the shared adapter_idx rule with a described, defaulted `constrained_segments`.
template <>
struct SchemaOptions<protocol::Forward> {
  static constexpr std::array<FieldSchema, 2> schema_fields{{
      kAdapterIdx,
      {.field = "constrained_segments",
       .description =
           "Per-range constrained decoding: each entry pairs a token range [start, end) with its schema.\n"
           "Different assistant turns can have different schemas. Each range gets an independent grammar.",
       .default_value = SchemaDefault::Yes},
  }};
};

// Only the schema name is set here, with no field rules.
template <>
struct SchemaOptions<protocol::Signals> {
  static constexpr std::string_view schema_name = "Signals";
};

// Like Signals, this sets only the schema name.
template <>
struct SchemaOptions<protocol::PostProcessor> {
  static constexpr std::string_view schema_name = "PostProcessor";
};

// ------------------------------------------------------------------ turns

template <>
struct SchemaOptions<protocol::TurnWeightEnum> {
  // This type gets a schema name and no field rules.
  static constexpr std::string_view schema_name = "TurnWeightEnum";
};

// Descriptions only: none of the three fields is marked as having a default.
template <>
struct SchemaOptions<protocol::StructuredOutput> {
  static constexpr std::array<FieldSchema, 3> schema_fields{{
      {.field = "raw_text", .description = "The original model output (may be XML, JSON, etc.)"},
      {.field = "parsed_json", .description = "The parsed JSON after any format conversion"},
      {.field = "schema", .description = "The JSON schema used for constrained decoding"},
  }};
};

// `fragment_ranges` is described here and marked as having a default.
template <>
struct SchemaOptions<protocol::TokenizedTurn> {
  static constexpr std::array<FieldSchema, 1> schema_fields{{
      {.field = "fragment_ranges",
       .description = "Token range of each content fragment within `content`.",
       .default_value = SchemaDefault::Yes},
  }};
};

// Same field name as in TokenizedTurn, but here the description speaks of absolute ranges in the
// serialized stream.
template <>
struct SchemaOptions<protocol::SerializedThread> {
  static constexpr std::array<FieldSchema, 1> schema_fields{{
      {.field = "fragment_ranges",
       .description = "Absolute token ranges per turn per fragment in the serialized token stream.",
       .default_value = SchemaDefault::Yes},
  }};
};

// ------------------------------------------------------------------ responses

template <>
struct SchemaOptions<protocol::GenerateResponse> {
  static constexpr std::array<FieldSchema, 1> schema_fields{{
      {.field = "raw_completion",
       .description =
           "The original model output before any constrained decoding conversion (e.g. XML\u2192JSON).\n"
           "Same as the text fragment when no conversion is needed."},
  }};
};

template <>
struct SchemaOptions<protocol::TokenCreateResponse> {
  // Same arrow escape as in GenerateResponse. The description names the empty-string case.
  static constexpr std::array<FieldSchema, 1> schema_fields{{
      {.field = "parsed_completion",
       .description = "When constrained decoding is active: the parsed JSON after any format conversion "
                      "(e.g. XML\u2192JSON).\nEmpty string when no constrained decoding is used."},
  }};
};

// Sets a type-level description and describes two of the four fields.
template <>
struct SchemaOptions<protocol::InferenceResponse> {
  static constexpr std::string_view description =
      "Response from an inference command, optionally containing logits";
  static constexpr std::array<FieldSchema, 2> schema_fields{{
      {.field = "tp_rank", .description = "TP rank of the responding worker (used to order logit shards)"},
      {.field = "logits",
       .description = "Logits returned if respond_logits was set in the inference command"},
  }};
};

// ------------------------------------------------------------------ shared generation and tool types

template <>
struct SchemaOptions<protocol::ConstrainedDecoding> {
  // Only `schema` gets a description.
  static constexpr std::array<FieldSchema, 1> schema_fields{
      {{.field = "schema", .description = "JSON schema as a string"}}};
};

template <>
struct SchemaOptions<protocol::Tool> {
  // Sets the tool's description and marks `parameters` as having a default.
  static constexpr std::string_view description =
      "Provider-agnostic tool definition.\nEach external-model provider converts this to its native API "
      "format.";
  static constexpr std::array<FieldSchema, 1> schema_fields{
      {{.field = "parameters", .default_value = SchemaDefault::Yes}}};
};

namespace schema {

// ------------------------------------------------------------------ types with a schema of their own

/// Images travel as the bytes of their QOI encoding: a list of byte values.
template <>
struct SchemaOf<protocol::Image> : InlineTerm {
  // All three members delegate to std::vector<std::uint8_t>, so an Image field's schema is the
  // same as a byte-vector field's.
  static std::string name() { return SchemaOf<std::vector<std::uint8_t>>::name(); }
  static std::string identity() { return SchemaOf<std::vector<std::uint8_t>>::identity(); }
  static JsonValue schema(Generator& g) { return schema_of<std::vector<std::uint8_t>>(g); }
};

/// A float list travels as the full list, however it is kept.
template <>
struct SchemaOf<protocol::FloatList> : InlineTerm {
  // Like Image, every member delegates, here to std::vector<float>.
  static std::string name() { return SchemaOf<std::vector<float>>::name(); }
  static std::string identity() { return SchemaOf<std::vector<float>>::identity(); }
  static JsonValue schema(Generator& g) { return schema_of<std::vector<float>>(g); }
};

/// The patch bytes, always through the one "ImagePatch" definition.
template <>
struct SchemaOf<protocol::ImagePatch> {
  // The payload schema equals Image's, but the name and identity are fixed strings rather than the
  // byte vector's.
  static constexpr bool referenced = true;
  static std::string name() { return "ImagePatch"; }
  static std::string identity() { return "ImagePatch"; }
  static JsonValue schema(Generator& g) { return schema_of<std::vector<std::uint8_t>>(g); }
};

// An OptionalBox<T> takes std::optional<T>'s name, identity and schema.
template <class T>
struct SchemaOf<protocol::OptionalBox<T>> : InlineTerm {
  static std::string name() { return SchemaOf<std::optional<T>>::name(); }
  static std::string identity() { return SchemaOf<std::optional<T>>::identity(); }
  static JsonValue schema(Generator& g) { return schema_of<std::optional<T>>(g); }
};

template <class T>
struct ValueOf<protocol::OptionalBox<T>> {
  // An empty box yields a default-constructed JsonValue inside the optional rather than
  // std::nullopt. A full box yields value_of of its contents.
  static std::optional<JsonValue> value(const protocol::OptionalBox<T>& v) {
    if (!v) return JsonValue();
    return value_of(*v);
  }
};

template <>
struct SchemaOf<protocol::SchemaType> {
  static constexpr bool referenced = true;
  static std::string name() { return "SchemaType"; }
  static std::string identity() { return "velmora::protocol::SchemaType"; }
  // Lists the names in kSchemaTypeNames order as a string enum. The Generator is unused because
  // nothing is referenced.
  static JsonValue schema(Generator&) {
    JsonValue::Array names;
    for (std::string_view n : protocol::kSchemaTypeNames) names.emplace_back(n);
    return object({{"type", "string"}, {"enum", std::move(names)}});
  }
};

template <>
struct ValueOf<protocol::SchemaType> {
  // A SchemaType's value is its name from schema_type_name, the same table family the schema's
  // enum lists.
  static std::optional<JsonValue> value(const protocol::SchemaType& t) {
    return JsonValue(protocol::schema_type_name(t));
  }
};

template <>
struct ValueOf<protocol::Schema> {
  // A Schema's value comes whole from schema_to_value rather than from the field table below.
  static std::optional<JsonValue> value(const protocol::Schema& s) { return protocol::schema_to_value(s); }
};

/// `Schema` names a field "enum", which no C++ member can be called: its table is spelled out.
template <>
struct SchemaOf<protocol::Schema> {
  static constexpr bool referenced = true;
  static std::string name() { return "Schema"; }
  static std::string identity() { return "velmora::protocol::Schema"; }
  // Each field except "type" passes the matching member of the default-constructed d as its
  // default. The "enum" entry maps to the member enum_values.
  static JsonValue schema(Generator& g) {
    const protocol::Schema d{};
    JsonObject r;
    r.insert("type", "object");
    add_field<protocol::SchemaType>(g, r, "type", nullptr, nullptr);
    add_field(g, r, "format", nullptr, &d.format);
    add_field(g, r, "description", nullptr, &d.description);
    add_field(g, r, "nullable", nullptr, &d.nullable);
    add_field(g, r, "enum", nullptr, &d.enum_values);
    add_field(g, r, "max_items", nullptr, &d.max_items);
    add_field(g, r, "min_items", nullptr, &d.min_items);
    add_field(g, r, "properties", nullptr, &d.properties);
    add_field(g, r, "required", nullptr, &d.required);
    add_field(g, r, "items", nullptr, &d.items);
    return r;
  }
};

/// The generation fragments take the helper's schema, with the generator's reference to
/// `FunctionCallData` in it.
template <>
struct SchemaOf<protocol::GenerateResponseFragment> {
  static constexpr bool referenced = true;
  static std::string name() { return "GenerateResponseFragment"; }
  static std::string identity() { return "velmora::protocol::GenerateResponseFragment"; }
  // The FunctionCallData schema is produced through g first and is handed to the helper as an
  // argument.
  static JsonValue schema(Generator& g) {
    return protocol::generate_response_fragment_schema(schema_of<protocol::FunctionCallData>(g));
  }
};

/// The reply result: "Ok" with a `Response` or "Err" with the error text. Unlike the variants of
/// enumerations its two schemas carry no "additionalProperties".
template <>
struct SchemaOf<protocol::ResponseResult> {
  static constexpr bool referenced = true;
  // If Response and std::string are named "Response" and "string", this yields
  // "Result_of_Response_or_string", the title root_schema_title returns. Keep the two in step.
  static std::string name() {
    return "Result_of_" + SchemaOf<protocol::Response>::name() + "_or_" + SchemaOf<std::string>::name();
  }
  static std::string identity() { return "Result<" + SchemaOf<protocol::Response>::identity() + ", string>"; }
  static JsonValue schema(Generator& g) {
    // Builds an object whose only property is the tag and which requires that tag, for example
    // {"Ok": <Response schema>}.
    auto alternative = [](std::string_view tag, JsonValue payload) {
      JsonObject properties;
      properties.insert(std::string(tag), std::move(payload));
      return object({{"type", "object"},
                     {"properties", std::move(properties)},
                     {"required", JsonValue::Array{JsonValue(tag)}}});
    };
    JsonValue ok = alternative("Ok", schema_of<protocol::Response>(g));
    JsonValue err = alternative("Err", schema_of<std::string>(g));
    // Exactly one of the two objects must match under oneOf.
    return object({{"oneOf", JsonValue::Array{std::move(ok), std::move(err)}}});
  }
};

}  // namespace schema
}  // namespace velmora::codec

namespace velmora::protocol {

using codec::schema::root_document_of;

// Each root is the document that root_document_of builds for its top-level type.
codec::JsonValue request_root_schema() { return root_document_of<Request>(); }
codec::JsonValue response_result_root_schema() { return root_document_of<ResponseResult>(); }
codec::JsonValue cse_root_schema() { return root_document_of<CSE>(); }
codec::JsonValue sse_root_schema() { return root_document_of<SSE>(); }

// Every enumerator listed returns its document. A value outside them falls through to an empty
// JsonValue.
codec::JsonValue root_schema(ProtocolRoot root) {
  switch (root) {
    case ProtocolRoot::Request:
      return request_root_schema();
    case ProtocolRoot::ResponseResult:
      return response_result_root_schema();
    case ProtocolRoot::CSE:
      return cse_root_schema();
    case ProtocolRoot::SSE:
      return sse_root_schema();
  }
  return {};
}

// These strings are the titles of the roots, with the same fall-through to an empty view as
// root_schema.
std::string_view root_schema_title(ProtocolRoot root) {
  switch (root) {
    case ProtocolRoot::Request:
      return "Request";
    case ProtocolRoot::ResponseResult:
      return "Result_of_Response_or_string";
    case ProtocolRoot::CSE:
      return "CSE";
    case ProtocolRoot::SSE:
      return "SSE";
  }
  return {};
}

// This is the generated name, which root_schema_title's ResponseResult entry must match.
std::string response_result_schema_name() { return codec::schema::SchemaOf<ResponseResult>::name(); }

// Builds the root document, then prints it as text.
std::string print_root_schema(ProtocolRoot root) { return codec::schema::print_document(root_schema(root)); }

// Entry i of kProtocolTextOrder is printed into slot i, so that table fixes the order of the
// documents.
std::array<std::string, 6> protocol_documents() {
  std::array<std::string, 6> out;
  for (std::size_t i = 0; i < kProtocolTextOrder.size(); ++i)
    out[i] = print_root_schema(kProtocolTextOrder[i]);
  return out;
}

// Joins the documents in protocol_documents order, adding no separator between them.
std::string protocol_text() {
  std::string text;
  for (const std::string& document : protocol_documents()) text += document;
  return text;
}

}  // namespace velmora::protocol
