// Generation and tool types shared with the workers: sampling parameters, constrained decoding,
// tool definitions and their parameter schemas.
#pragma once

#include "codec/api.hpp"
#include "codec/codec_decl.hpp"
#include "codec/declare.hpp"
#include "codec/json_value.hpp"

#include <boost/system/result.hpp>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace velmora::protocol {

/// An optional value kept on the heap, so that a record can hold one of its own kind. Copies
/// are deep; equality compares the values.
template <class T>
class OptionalBox {
 public:
  OptionalBox() = default;
  OptionalBox(std::nullopt_t) {}
  OptionalBox(T value) : ptr_(std::make_unique<T>(std::move(value))) {}
  OptionalBox(const OptionalBox& other) : ptr_(other.ptr_ ? std::make_unique<T>(*other.ptr_) : nullptr) {}
  OptionalBox(OptionalBox&&) noexcept = default;
  OptionalBox& operator=(const OptionalBox& other) {
    if (this != &other) ptr_ = other.ptr_ ? std::make_unique<T>(*other.ptr_) : nullptr;
    return *this;
  }
  OptionalBox& operator=(OptionalBox&&) noexcept = default;

  bool has_value() const { return ptr_ != nullptr; }
  explicit operator bool() const { return has_value(); }
  const T& operator*() const { return *ptr_; }
  T& operator*() { return *ptr_; }
  const T* operator->() const { return ptr_.get(); }
  T* operator->() { return ptr_.get(); }
  T& emplace(T value = T{}) {
    ptr_ = std::make_unique<T>(std::move(value));
    return *ptr_;
  }
  void reset() { ptr_.reset(); }

  friend bool operator==(const OptionalBox& a, const OptionalBox& b) {
    if (!a.ptr_ || !b.ptr_) return !a.ptr_ && !b.ptr_;
    return *a.ptr_ == *b.ptr_;
  }

 private:
  std::unique_ptr<T> ptr_;
};

/// "JSON schema as a string" and the output format named with it.
struct ConstrainedDecoding {
  std::string schema;
  std::string format;
  bool operator==(const ConstrainedDecoding&) const = default;
};
BOOST_DESCRIBE_STRUCT(ConstrainedDecoding, (), (schema, format))

/// The JSON type of a schema; its text ("object") is its name in every form.
enum class SchemaType : std::uint8_t { TypeUnspecified, String, Number, Integer, Boolean, Array, Object };

inline constexpr std::array<std::string_view, 7> kSchemaTypeNames{
    "typeunspecified", "string", "number", "integer", "boolean", "array", "object"};

inline constexpr std::string_view schema_type_name(SchemaType t) {
  return kSchemaTypeNames[static_cast<std::size_t>(t)];
}
/// Exact, case-sensitive match of one of the seven names.
std::optional<SchemaType> schema_type_from_name(std::string_view name);

/// A tool's parameter schema: a small JSON-Schema-like record. Fields in declaration order
/// (also the order of every encoding); `enum_values` travels under the key "enum".
struct Schema {
  SchemaType type = SchemaType::TypeUnspecified;
  std::optional<std::string> format;
  std::optional<std::string> description;
  std::optional<bool> nullable;
  std::optional<std::vector<std::string>> enum_values;
  std::optional<std::int64_t> max_items;
  std::optional<std::int64_t> min_items;
  /// Unordered: written in the map's iteration order, which nothing may rely on.
  std::optional<std::unordered_map<std::string, Schema>> properties;
  std::optional<std::vector<std::string>> required;
  OptionalBox<Schema> items;
  bool operator==(const Schema&) const = default;
};

/// The wire names of the `Schema` fields, in declaration order.
inline constexpr std::array<std::string_view, 10> kSchemaFieldNames{
    "type",      "format",    "description", "nullable", "enum",
    "max_items", "min_items", "properties",  "required", "items"};

/// "Provider-agnostic tool definition."
struct Tool {
  std::string name;
  std::string description;
  std::optional<Schema> parameters;
  bool operator==(const Tool&) const = default;
};
BOOST_DESCRIBE_STRUCT(Tool, (), (name, description, parameters))

/// Hints that a tool server gives about a resolved tool (client-side only).
struct ToolAnnotations {
  std::optional<std::string> title;
  std::optional<bool> read_only_hint;
  std::optional<bool> destructive_hint;
  std::optional<bool> idempotent_hint;
  std::optional<bool> open_world_hint;
  bool operator==(const ToolAnnotations&) const = default;
};
BOOST_DESCRIBE_STRUCT(ToolAnnotations, (),
                      (title, read_only_hint, destructive_hint, idempotent_hint, open_world_hint))

/// A tool resolved from a tool URI on the client (client-side only; its diagnostic name is Tool).
struct ResolvedTool {
  std::string name;
  std::optional<std::string> description;
  codec::JsonObject input_schema;
  std::optional<ToolAnnotations> annotations;
  bool operator==(const ResolvedTool&) const = default;
};
BOOST_DESCRIBE_STRUCT(ResolvedTool, (), (name, description, input_schema, annotations))

/// Sampling parameters of a generation. `serialized_python`, `resolved_tools` and
/// `recursion_depth` stay on the client: no wire form carries them (see its options below).
struct GenerateParameters {
  std::vector<std::string> stop_sequences;
  std::optional<std::uint32_t> max_num_tokens;
  std::uint32_t min_num_tokens = 0;
  float temperature = 1.0f;
  float top_p = 1.0f;
  std::string serialized_python;
  std::uint64_t max_ttft_ms = 300000;
  std::vector<std::string> tool_uris;
  std::optional<std::unordered_map<std::string, std::vector<ResolvedTool>>> resolved_tools;
  std::uint8_t recursion_depth = 0;
  std::optional<ConstrainedDecoding> constrained_decoding;
  bool operator==(const GenerateParameters&) const = default;
};
BOOST_DESCRIBE_STRUCT(GenerateParameters, (),
                      (stop_sequences, max_num_tokens, min_num_tokens, temperature, top_p, serialized_python,
                       max_ttft_ms, tool_uris, resolved_tools, recursion_depth, constrained_decoding))

/// A copy that shares nothing mutable with `p` (every text and list duplicated).
inline GenerateParameters clone_generate_parameters(const GenerateParameters& p) { return p; }

/// JSON-value forms: the worker JSON objects as insertion-ordered values, null for absent fields.
codec::JsonValue schema_to_value(const Schema& schema);
codec::JsonValue tool_to_value(const Tool& tool);
codec::JsonValue constrained_decoding_to_value(const ConstrainedDecoding& cd);

/// Reads a tool's parameter schema from a JSON value (an object, or an array of the field values
/// in order). The error is the message alone, without a position.
boost::system::result<Schema, std::string> schema_from_json_value(const codec::JsonValue& value);

}  // namespace velmora::protocol

template <>
struct velmora::codec::RecordOptions<velmora::protocol::ResolvedTool> {
  static constexpr std::string_view name = "Tool";
};

template <>
struct velmora::codec::RecordOptions<velmora::protocol::GenerateParameters> {
  static constexpr std::array<std::string_view, 3> client_only{"serialized_python", "resolved_tools",
                                                               "recursion_depth"};
  // Every field read must be given; the schema still shows the defaults (none for the limit).
  static constexpr std::array<codec::FieldSchema, 7> schema_fields{{
      {.field = "stop_sequences", .default_value = codec::SchemaDefault::Yes},
      {.field = "min_num_tokens", .default_value = codec::SchemaDefault::Yes},
      {.field = "temperature", .default_value = codec::SchemaDefault::Yes},
      {.field = "top_p", .default_value = codec::SchemaDefault::Yes},
      {.field = "max_ttft_ms", .default_value = codec::SchemaDefault::Yes},
      {.field = "tool_uris", .default_value = codec::SchemaDefault::Yes},
      {.field = "constrained_decoding", .default_value = codec::SchemaDefault::Yes},
  }};
};

/// Type names and the parameter schema (whose field "enum" no C++ member can be called) are
/// written by hand.
VELMORA_CODEC_DECLARE(velmora::protocol::SchemaType);
VELMORA_CODEC_DECLARE(velmora::protocol::Schema);

VELMORA_CODEC_EXTERN(velmora::protocol::ConstrainedDecoding);
VELMORA_CODEC_EXTERN(velmora::protocol::Schema);
VELMORA_CODEC_EXTERN(velmora::protocol::Tool);
VELMORA_CODEC_EXTERN(velmora::protocol::GenerateParameters);
