// Encodings of the generation and tool types, and the reading of tool parameter schemas.
#include "protocol/generation.hpp"

#include "codec/codec.hpp"

#include <fmt/format.h>

namespace velmora::protocol {
namespace {

using codec::CompactErrorKind;
using codec::CompactReader;
using codec::CompactWriter;
using codec::DebugWriter;
using codec::JsonObject;
using codec::JsonReader;
using codec::JsonValue;
using codec::JsonWriter;

}  // namespace

// This is a linear search. A name's index is its enum value because kSchemaTypeNames lists the
// names in enumerator order; for example, "array" at index 5 gives SchemaType::Array. Any other
// text, including a different letter case, gives nullopt.
std::optional<SchemaType> schema_type_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kSchemaTypeNames.size(); ++i) {
    if (kSchemaTypeNames[i] == name) return static_cast<SchemaType>(i);
  }
  return std::nullopt;
}

// ------------------------------------------------------------------ JSON-value forms

JsonValue constrained_decoding_to_value(const ConstrainedDecoding& cd) {
  // Both fields are always present, with schema inserted before format.
  JsonObject o;
  o.insert("schema", cd.schema);
  o.insert("format", cd.format);
  return o;
}

namespace {

template <class T>
JsonValue optional_value(const std::optional<T>& v) {
  // An absent optional becomes an explicit JSON null rather than a missing key.
  return v ? JsonValue(*v) : JsonValue();
}

// An absent list gives null. A present but empty list gives an empty array, so the two stay
// distinguishable.
JsonValue text_list_value(const std::optional<std::vector<std::string>>& v) {
  if (!v) return {};
  JsonValue::Array a;
  a.reserve(v->size());
  for (const std::string& s : *v) a.emplace_back(s);
  return a;
}

}  // namespace

// All ten keys are inserted in declaration order, with absent fields as null. Nested properties
// and items are converted by recursion.
JsonValue schema_to_value(const Schema& s) {
  JsonObject o;
  o.insert("type", std::string(schema_type_name(s.type)));
  o.insert("format", optional_value(s.format));
  o.insert("description", optional_value(s.description));
  o.insert("nullable", optional_value(s.nullable));
  o.insert("enum", text_list_value(s.enum_values));
  o.insert("max_items", optional_value(s.max_items));
  o.insert("min_items", optional_value(s.min_items));
  // Property entries follow the unordered_map's iteration order.
  if (s.properties) {
    JsonObject props;
    for (const auto& [name, schema] : *s.properties) props.insert(name, schema_to_value(schema));
    o.insert("properties", std::move(props));
  } else {
    o.insert("properties", JsonValue());
  }
  o.insert("required", text_list_value(s.required));
  o.insert("items", s.items ? schema_to_value(*s.items) : JsonValue());
  return o;
}

JsonValue tool_to_value(const Tool& tool) {
  JsonObject o;
  o.insert("name", tool.name);
  o.insert("description", tool.description);
  // A tool without parameters still carries the key, set to null.
  o.insert("parameters", tool.parameters ? schema_to_value(*tool.parameters) : JsonValue());
  return o;
}

// ------------------------------------------------------------------ reading a schema from a value

namespace {

/// Deep enough for any real parameter schema, shallow enough for the native stack.
constexpr int kSchemaDepthLimit = 128;

/// How the reader's messages describe an offending value.
std::string describe(const JsonValue& v) {
  // These are the texts used inside the reader's error messages. A string value is prefixed with
  // "string " and appended in debug-quoted form.
  switch (v.kind()) {
    case JsonValue::Kind::Null:
      return "null";
    case JsonValue::Kind::Bool:
      return *v.as_bool() ? "boolean `true`" : "boolean `false`";
    case JsonValue::Kind::Number:
      return codec::describe_number(*v.as_number());
    case JsonValue::Kind::String: {
      std::string out = "string ";
      codec::append_debug_quoted(out, *v.as_string());
      return out;
    }
    case JsonValue::Kind::Array:
      return "sequence";
    case JsonValue::Kind::Object:
      return "map";
  }
  // This is reached only if kind() returns something outside the six listed kinds.
  return "null";
}

std::string invalid_type(const JsonValue& v, std::string_view expected) {
  // For example, an array given where a string is expected yields "invalid type: sequence,
  // expected a string".
  return fmt::format("invalid type: {}, expected {}", describe(v), expected);
}

using SchemaResult = boost::system::result<void, std::string>;

class SchemaValueReader {
 public:
  // Reads either form into `out`. In an object, keys are matched by name, unknown keys are
  // skipped, and a repeated key is applied again, so its later value wins. In an array, elements
  // are assigned by position. Fields that are not given keep whatever `out` already held.
  SchemaResult read(const JsonValue& v, Schema& out, int depth) {
    // The top call passes depth 0, and each nested properties entry or items schema adds one. A
    // schema found at depth 128 is refused before any of it is read.
    if (depth >= kSchemaDepthLimit) return std::string("recursion limit exceeded");
    if (const JsonObject* o = v.as_object()) {
      bool has_type = false;
      for (const auto& [key, value] : *o) {
        std::size_t index = field_index(key);
        if (index == kSchemaFieldNames.size()) continue;
        // Index 0 is "type". Only the object form needs this flag, because a non-empty array
        // always supplies the type as its first element.
        if (index == 0) has_type = true;
        if (auto r = field(index, value, out, depth); !r) return r;
      }
      if (!has_type) return std::string("missing field `type`");
      return {};
    }
    if (const JsonValue::Array* a = v.as_array()) {
      // An empty array fails at once, even though shorter non-empty arrays are accepted.
      if (a->empty()) return fmt::format("invalid length 0, expected struct Schema with 10 elements");
      // For example, an array of 3 sets type, format and description and leaves the other seven
      // fields untouched. An array of 12 reads all ten fields and then fails with "invalid length
      // 12".
      std::size_t n = std::min(a->size(), kSchemaFieldNames.size());
      for (std::size_t i = 0; i < n; ++i) {
        if (auto r = field(i, (*a)[i], out, depth); !r) return r;
      }
      if (a->size() > kSchemaFieldNames.size()) {
        return fmt::format("invalid length {}, expected fewer elements in array", a->size());
      }
      return {};
    }
    return invalid_type(v, "struct Schema");
  }

 private:
  // Returns kSchemaFieldNames.size() (10) when the key is not found; read() skips that index.
  static std::size_t field_index(std::string_view key) {
    for (std::size_t i = 0; i < kSchemaFieldNames.size(); ++i) {
      if (kSchemaFieldNames[i] == key) return i;
    }
    return kSchemaFieldNames.size();
  }

  static std::string unknown_type(std::string_view name) {
    return fmt::format(
        "unknown variant `{}`, expected {}", name,
        codec::one_of(kSchemaTypeNames.data(), kSchemaTypeNames.size(), "there are no variants"));
  }

  // Accepts either a bare name such as "string" or a single-key map such as {"string": null},
  // whose payload must be null.
  static SchemaResult type_value(const JsonValue& v, SchemaType& out) {
    if (const std::string* s = v.as_string()) {
      auto t = schema_type_from_name(*s);
      if (!t) return unknown_type(*s);
      out = *t;
      return {};
    }
    if (const JsonObject* o = v.as_object()) {
      // Rejects an empty map as well as a map with two or more keys.
      if (o->size() != 1) return std::string("invalid value: map, expected map with a single key");
      const auto& [name, payload] = o->entries().front();
      auto t = schema_type_from_name(name);
      if (!t) return unknown_type(name);
      if (!payload.is_null()) return invalid_type(payload, "unit");
      out = *t;
      return {};
    }
    return invalid_type(v, "string or map");
  }

  static SchemaResult text(const JsonValue& v, std::optional<std::string>& out) {
    // Null clears the field. The comma expression performs the assignment and then returns
    // success.
    if (v.is_null()) return out.reset(), SchemaResult{};
    if (const std::string* s = v.as_string()) return out = *s, SchemaResult{};
    return invalid_type(v, "a string");
  }

  static SchemaResult text_list(const JsonValue& v, std::optional<std::vector<std::string>>& out) {
    if (v.is_null()) return out.reset(), SchemaResult{};
    const JsonValue::Array* a = v.as_array();
    if (!a) return invalid_type(v, "a sequence");
    std::vector<std::string> list;
    list.reserve(a->size());
    for (const JsonValue& e : *a) {
      const std::string* s = e.as_string();
      if (!s) return invalid_type(e, "a string");
      list.push_back(*s);
    }
    out = std::move(list);
    return {};
  }

  // Accepts only whole numbers that fit in int64. An unsigned value above INT64_MAX, such as
  // 9223372036854775808, gets its own message. Floating-point numbers fall through to the
  // invalid-type error.
  static SchemaResult integer(const JsonValue& v, std::optional<std::int64_t>& out) {
    if (v.is_null()) return out.reset(), SchemaResult{};
    if (const codec::JsonNumber* n = v.as_number()) {
      switch (n->kind) {
        case codec::JsonNumber::Kind::U64:
          if (n->u > static_cast<std::uint64_t>(INT64_MAX)) {
            return fmt::format("invalid value: integer `{}`, expected i64", n->u);
          }
          out = static_cast<std::int64_t>(n->u);
          return {};
        case codec::JsonNumber::Kind::I64:
          out = n->i;
          return {};
        case codec::JsonNumber::Kind::F64:
          break;
      }
    }
    return invalid_type(v, "i64");
  }

  SchemaResult field(std::size_t index, const JsonValue& v, Schema& out, int depth) {
    switch (index) {
      case 0:
        return type_value(v, out.type);
      case 1:
        return text(v, out.format);
      case 2:
        return text(v, out.description);
      case 3:
        // nullable accepts null, which clears it, or a JSON boolean; any other kind is refused.
        if (v.is_null()) return out.nullable.reset(), SchemaResult{};
        if (const bool* b = v.as_bool()) return out.nullable = *b, SchemaResult{};
        return invalid_type(v, "a boolean");
      case 4:
        return text_list(v, out.enum_values);
      case 5:
        return integer(v, out.max_items);
      case 6:
        return integer(v, out.min_items);
      case 7: {
        if (v.is_null()) return out.properties.reset(), SchemaResult{};
        const JsonObject* o = v.as_object();
        if (!o) return invalid_type(v, "a map");
        // The map is built locally and assigned only after every entry has been read, so a failing
        // entry leaves out.properties as it was. If a name appears twice, the later entry wins.
        std::unordered_map<std::string, Schema> props;
        for (const auto& [name, value] : *o) {
          Schema s;
          if (auto r = read(value, s, depth + 1); !r) return r;
          props.insert_or_assign(name, std::move(s));
        }
        out.properties = std::move(props);
        return {};
      }
      case 8:
        return text_list(v, out.required);
      case 9: {
        if (v.is_null()) return out.items.reset(), SchemaResult{};
        // The nested schema is read into a fresh local and only then moved into the box.
        Schema s;
        if (auto r = read(v, s, depth + 1); !r) return r;
        out.items = std::move(s);
        return {};
      }
    }
    // This is reached only for an index of 10 or more, which read() never passes; it does nothing
    // and succeeds.
    return {};
  }
};

}  // namespace

// Starts from a default Schema at depth 0. On failure, only the message text is returned.
boost::system::result<Schema, std::string> schema_from_json_value(const JsonValue& value) {
  Schema out;
  SchemaValueReader reader;
  if (auto r = reader.read(value, out, 0); !r) return r.error();
  return out;
}

}  // namespace velmora::protocol

namespace velmora::codec {

using protocol::Schema;
using protocol::SchemaType;

// ------------------------------------------------------------------ SchemaType

void Codec<SchemaType>::write_json(JsonWriter& w, const SchemaType& v) {
  w.string(protocol::schema_type_name(v));
}

// Reads any JSON value and wraps it as {"type": value} before running it through the schema
// reader. As a result, both the string form and the single-key map form are accepted, with the
// same messages. Errors are reported at the reader's current position.
bool Codec<SchemaType>::read_json(JsonReader& r, SchemaType& v) {
  JsonValue value;
  if (!read_json_value(r, value)) return false;
  JsonObject o;
  o.insert("type", std::move(value));
  auto s = protocol::schema_from_json_value(o);
  if (!s) {
    return r.fail_here(s.error());
  }
  v = s->type;
  return true;
}

void Codec<SchemaType>::write_compact(CompactWriter& w, const SchemaType& v) {
  // The enum's underlying number is written as the variant index, matching the order of
  // kSchemaTypeNames.
  w.variant_index(static_cast<std::uint32_t>(v));
}

bool Codec<SchemaType>::read_compact(CompactReader& r, SchemaType& v) {
  std::uint32_t index;
  if (!r.variant_index(index)) return false;
  // An index of 7 or more has no name and is rejected.
  if (index >= protocol::kSchemaTypeNames.size()) return r.fail(CompactErrorKind::ValueRejected);
  v = static_cast<SchemaType>(index);
  return true;
}

void Codec<SchemaType>::write_debug(DebugWriter& w, const SchemaType& v) {
  w.raw(protocol::schema_type_name(v));
}

// ------------------------------------------------------------------ Schema

namespace {

// This overload serves the writers and visits the ten fields in declaration order, passing each
// wire name.
template <class F>
void for_each_schema_field(const Schema& s, F&& f) {
  f("type", s.type);
  f("format", s.format);
  f("description", s.description);
  f("nullable", s.nullable);
  f("enum", s.enum_values);
  f("max_items", s.max_items);
  f("min_items", s.min_items);
  f("properties", s.properties);
  f("required", s.required);
  f("items", s.items);
}

// This overload serves the readers. Because of the && chain, it stops at the first field whose
// read fails and leaves the later fields untouched.
template <class F>
bool for_each_schema_field(Schema& s, F&& f) {
  return f(s.type) && f(s.format) && f(s.description) && f(s.nullable) && f(s.enum_values) &&
         f(s.max_items) && f(s.min_items) && f(s.properties) && f(s.required) && f(s.items);
}

}  // namespace

void Codec<Schema>::write_json(JsonWriter& w, const Schema& s) {
  w.raw('{');
  bool first = true;
  for_each_schema_field(s, [&](std::string_view name, const auto& field) {
    w.key(first, name);
    using F = std::remove_cvref_t<decltype(field)>;
    // The boxed items field is handled by recursing into this same function, producing null when
    // absent and a nested object otherwise.
    if constexpr (std::is_same_v<F, protocol::OptionalBox<Schema>>) {
      if (field) {
        write_json(w, *field);
      } else {
        w.null();
      }
    } else {
      Codec<F>::write_json(w, field);
    }
  });
  w.raw('}');
}

bool Codec<Schema>::read_json(JsonReader& r, Schema& s) {
  JsonValue value;
  // The whole value is parsed first and then handed to the shared reader. JSON decoding therefore
  // accepts both the object and the array form and applies the depth limit.
  if (!read_json_value(r, value)) return false;
  auto read = protocol::schema_from_json_value(value);
  if (!read) {
    return r.fail_here(read.error());
  }
  s = std::move(*read);
  return true;
}

void Codec<Schema>::write_compact(CompactWriter& w, const Schema& s) {
  for_each_schema_field(s, [&](std::string_view, const auto& field) {
    using F = std::remove_cvref_t<decltype(field)>;
    if constexpr (std::is_same_v<F, protocol::OptionalBox<Schema>>) {
      // Writes a presence tag first, followed by the nested schema only when one is present.
      w.option_tag(field.has_value());
      if (field) write_compact(w, *field);
    } else {
      Codec<F>::write_compact(w, field);
    }
  });
}

bool Codec<Schema>::read_compact(CompactReader& r, Schema& s) {
  return for_each_schema_field(s, [&](auto& field) {
    using F = std::remove_cvref_t<decltype(field)>;
    if constexpr (std::is_same_v<F, protocol::OptionalBox<Schema>>) {
      bool present;
      if (!r.option_tag(present)) return false;
      if (!present) {
        // A false tag clears any items that the target Schema already held.
        field.reset();
        return true;
      }
      // emplace installs a default Schema and returns it, and the nested read fills it in place.
      return read_compact(r, field.emplace());
    } else {
      return Codec<F>::read_compact(r, field);
    }
  });
}

void Codec<Schema>::write_debug(DebugWriter& w, const Schema& s) {
  // Writes a Schema record listing each named field in declaration order.
  w.begin_record("Schema", true);
  bool first = true;
  for_each_schema_field(s, [&](std::string_view name, const auto& field) {
    w.field(first, name);
    using F = std::remove_cvref_t<decltype(field)>;
    if constexpr (std::is_same_v<F, protocol::OptionalBox<Schema>>) {
      if (!field) {
        // The boxed items field is shown as None, or as Some(...) around the nested record.
        w.raw("None");
      } else {
        w.raw("Some(");
        write_debug(w, *field);
        w.raw(')');
      }
    } else {
      Codec<F>::write_debug(w, field);
    }
  });
  w.end_record(true);
}

}  // namespace velmora::codec

// These instantiations match the VELMORA_CODEC_EXTERN declarations for these four types in
// generation.hpp.
VELMORA_CODEC_INSTANTIATE(velmora::protocol::ConstrainedDecoding);
VELMORA_CODEC_INSTANTIATE(velmora::protocol::Schema);
VELMORA_CODEC_INSTANTIATE(velmora::protocol::Tool);
VELMORA_CODEC_INSTANTIATE(velmora::protocol::GenerateParameters);
