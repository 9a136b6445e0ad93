// JSON Schema (draft 2020-12) documents: the generator's definition registry, the schema
// building blocks, and the printer whose bytes the protocol hash covers.
#pragma once

#include "codec/json_value.hpp"

#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace velmora::codec::schema {

/// The official meta-schema identifier of draft 2020-12 (no trailing "#").
inline constexpr std::string_view kMetaSchema = "https://json-schema.org/draft/2020-12/schema";

/// Builds one document: owns the definitions that the document collects under "$defs".
/// One generator per document; nothing carries over from one document to the next.
class Generator {
 public:
  using Build = std::function<JsonValue(Generator&)>;

  /// The schema of a type written through a definition: the reference {"$ref": "#/$defs/Name"}.
  /// The first request registers the definition at the end of "$defs" (a placeholder false
  /// holds the slot while `build` runs, so the definitions it reaches come after it).
  JsonValue reference(std::string_view identity, std::string_view name, const Build& build);

  /// The complete root document of a type: its schema built in place, then "title" (when the
  /// body has none), "$schema" and, when any definition was registered, "$defs".
  JsonValue root_document(std::string_view identity, std::string_view name, const Build& build);

  /// Definitions registered so far, in registration order.
  const JsonObject& definitions() const { return definitions_; }

 private:
  std::string definition_name(std::string_view identity, std::string_view name);

  JsonObject definitions_;
  std::unordered_map<std::string, std::string> name_of_identity_;
  std::set<std::string, std::less<>> used_names_;
  std::vector<std::string> root_stack_;
};

/// The reference text of a definition name: "#/$defs/" and the name with "~", "/" and bytes
/// outside the URI fragment alphabet escaped.
std::string reference_text(std::string_view name);

/// An object with the given keys, in order.
JsonValue object(std::initializer_list<std::pair<std::string_view, JsonValue>> entries);

/// Turns the schema of T into the schema of an optional T.
void make_nullable(JsonValue& schema);

/// Adds one record property: under "properties" (created on first use) and, unless the
/// property is optional, its name appended to "required" (created on first use).
void add_property(JsonObject& record, std::string_view name, bool optional, JsonValue property);

/// {"type": "object", "properties": {name: payload}, "required": [name], "additionalProperties": false}.
JsonValue tagged_variant(std::string_view name, JsonValue payload);

/// Inserts key → text, only when the text is not empty.
void insert_schema_string(JsonObject& schema, std::string_view key, std::string_view text);

/// The pretty-printed document: two-blank indentation, schema keys in the fixed order, floats
/// in the schema's own number format, no trailing line feed.
std::string print_document(const JsonValue& document);
void append_document(std::string& out, const JsonValue& document);

/// Text of a 64-bit float as the printer writes it ("0.0", "1.0", "0.699999988079071",
/// "1e+16", "1.5e-7"); "null" when not finite.
std::string float_text(double value);

}  // namespace velmora::codec::schema
