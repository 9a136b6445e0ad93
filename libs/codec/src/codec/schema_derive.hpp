// JSON Schema of a declared type, derived from its declaration and its schema table. Heavy:
// include it only in the one file per family that builds documents.
//
// Every type has a `SchemaOf<T>` with
//   static constexpr bool referenced;            written through a definition under "$defs"?
//   static std::string name();                   its definition name (referenced types)
//   static std::string identity();               what tells it apart from other types
//   static JsonValue schema(Generator&);         its schema (in place, or the definition's body)
// Records and tagged enumerations get theirs from the declaration; a type with a schema of its
// own specialises `SchemaOf` (before the first document that reaches it is built).
// `SchemaOptions<T>` carries the schema members of `RecordOptions<T>`/`EnumOptions<V>` for
// types whose options are declared elsewhere; its members win over theirs.
#pragma once

#include "codec/declare.hpp"
#include "codec/json_value.hpp"
#include "codec/schema.hpp"
#include "codec/shared_text.hpp"
#include "codec/values.hpp"

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace velmora::codec {

// The primary template is empty, so the helpers below find none of its members and fall back to
// `RecordOptions`, `EnumOptions` or the declared names. A specialisation needs only the members it
// overrides.
template <class T>
struct SchemaOptions {};

namespace schema {

// Only declared here. The specialisations below cover fixed terms, `Duration`, `TokenRange`,
// optionals, lists, pairs, string-keyed maps, described records and variant-like enumerations. A
// type matching none of them fails to compile wherever `schema_of` reaches it.
template <class T>
struct SchemaOf;

namespace detail {

using codec::detail::Described;
using codec::detail::members_t;
using codec::detail::variant_base_t;
using codec::detail::VariantLike;

/// Qualified name of T, from the compiler's function signature text.
template <class T>
std::string qualified_type_name() {
  // The type is cut out of the signature text. It starts just past "T = " and ends at the first
  // ";" or "]" after that. For a text ending "[T = ns::Foo]" the result is "ns::Foo".
  std::string_view text = codec::detail::pretty_function_name<T>();
  std::size_t start = text.find("T = ") + 4;
  std::size_t end = text.find_first_of(";]", start);
  return std::string(text.substr(start, end - start));
}

template <class T>
constexpr std::string_view record_description() {
  // `SchemaOptions` is checked before `RecordOptions`. When neither has a description, the empty
  // view makes `insert_schema_string` add no "description" key.
  if constexpr (requires { SchemaOptions<T>::description; }) {
    return SchemaOptions<T>::description;
  } else if constexpr (requires { RecordOptions<T>::description; }) {
    return RecordOptions<T>::description;
  } else {
    return {};
  }
}

template <class T>
constexpr const FieldSchema* field_rule(std::string_view field) {
  // The two tables are scanned linearly, `SchemaOptions` first, so a rule for the same field there
  // shadows the one in `RecordOptions`. The result is nullptr when neither table names the field.
  if constexpr (requires { SchemaOptions<T>::schema_fields; }) {
    for (const FieldSchema& f : SchemaOptions<T>::schema_fields) {
      if (f.field == field) return &f;
    }
  }
  if constexpr (requires { RecordOptions<T>::schema_fields; }) {
    for (const FieldSchema& f : RecordOptions<T>::schema_fields) {
      if (f.field == field) return &f;
    }
  }
  return nullptr;
}

template <class T>
bool field_has_schema_default(std::string_view field) {
  const FieldSchema* rule = field_rule<T>(field);
  // With no rule, or a rule left at Inherit, the answer is the codec's own `field_has_default`.
  // Otherwise only Yes gives true.
  SchemaDefault d = rule ? rule->default_value : SchemaDefault::Inherit;
  if (d == SchemaDefault::Inherit) return field_has_default<T>(field);
  return d == SchemaDefault::Yes;
}

template <class T>
std::string record_schema_name() {
  // Precedence is `SchemaOptions`, then `RecordOptions`, then the declared record name.
  // `enum_schema_name` below follows the same order with `EnumOptions`.
  if constexpr (requires { SchemaOptions<T>::schema_name; }) {
    return std::string(SchemaOptions<T>::schema_name);
  } else if constexpr (requires { RecordOptions<T>::schema_name; }) {
    return std::string(RecordOptions<T>::schema_name);
  } else {
    return std::string(record_name<T>());
  }
}

template <class V>
std::string enum_schema_name() {
  if constexpr (requires { SchemaOptions<V>::schema_name; }) {
    return std::string(SchemaOptions<V>::schema_name);
  } else if constexpr (requires { EnumOptions<V>::schema_name; }) {
    return std::string(EnumOptions<V>::schema_name);
  } else {
    return std::string(enum_name<V>());
  }
}

template <class T, template <class> class Options>
std::string schema_identity() {
  // An explicit identity wins. Otherwise the compiler's qualified name is used, which differs for
  // two types declared with the same schema name in different scopes.
  if constexpr (requires { SchemaOptions<T>::schema_identity; }) {
    return std::string(SchemaOptions<T>::schema_identity);
  } else if constexpr (requires { Options<T>::schema_identity; }) {
    return std::string(Options<T>::schema_identity);
  } else {
    return qualified_type_name<T>();
  }
}

// `add_field` uses this to keep fields of optional type out of "required".
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

}  // namespace detail

/// The schema written where T is used: T's own schema, or a reference to T's definition.
template <class T>
JsonValue schema_of(Generator& g) {
  using S = SchemaOf<T>;
  // A referenced type goes through the generator, which returns the "$ref" object. The lambda
  // defers building the body until the generator registers the definition, so `S::schema` is not
  // called here.
  if constexpr (S::referenced) {
    return g.reference(S::identity(), S::name(), [](Generator& gen) { return S::schema(gen); });
  } else {
    return S::schema(g);
  }
}

/// The root document of T, built with a generator of its own.
template <class T>
JsonValue root_document_of() {
  using S = SchemaOf<T>;
  // A fresh generator means "$defs" holds exactly the definitions reached from this root, with
  // nothing left over from earlier documents.
  Generator g;
  return g.root_document(S::identity(), S::name(), [](Generator& gen) { return S::schema(gen); });
}

// ------------------------------------------------------------------ values of defaults

/// The JSON value of a default: the worker JSON form, except that 32-bit floats are widened
/// exactly and non-finite floats are null. nullopt for a value without a JSON form, which
/// then adds no "default". Specialise for types with a wire form of their own.
template <class T>
struct ValueOf {
  // The fallback reports no JSON form, so a field of an unknown type still gets its schema but no
  // "default", rather than failing to compile.
  static std::optional<JsonValue> value(const T&) { return std::nullopt; }
};

template <class T>
std::optional<JsonValue> value_of(const T& v) {
  return ValueOf<T>::value(v);
}

template <class T>
  requires(std::is_integral_v<T> || std::is_same_v<T, Size>)
struct ValueOf<T> {
  static std::optional<JsonValue> value(const T& v) {
    if constexpr (std::is_same_v<T, bool>) {
      return JsonValue(v);
    } else if constexpr (std::is_same_v<T, Size>) {
      // `Size` is written as its wrapped integer, so a `Size` default holding 3 prints as 3,
      // matching the "uint" integer schema.
      return JsonValue(v.value);
    } else {
      return JsonValue(v);
    }
  }
};

template <class T>
  requires std::is_floating_point_v<T>
struct ValueOf<T> {
  // Widening happens before printing, so a float default of 0.7f is printed from its exact double
  // value, for example "0.699999988079071".
  static std::optional<JsonValue> value(const T& v) { return JsonValue(static_cast<double>(v)); }
};

template <>
struct ValueOf<std::string> {
  static std::optional<JsonValue> value(const std::string& v) { return JsonValue(v); }
};

template <>
struct ValueOf<SharedText> {
  static std::optional<JsonValue> value(const SharedText& v) { return JsonValue(v.str()); }
};

template <>
struct ValueOf<Uuid> {
  // A UUID default is its text form, matching the string schema with format "uuid".
  static std::optional<JsonValue> value(const Uuid& v) { return JsonValue(uuid_text(v)); }
};

template <>
struct ValueOf<Duration> {
  static std::optional<JsonValue> value(const Duration& v) {
    // The keys match the "secs"/"nanos" properties of `SchemaOf<Duration>`.
    return object({{"secs", JsonValue(v.secs)}, {"nanos", JsonValue(v.nanos)}});
  }
};

template <>
struct ValueOf<TokenRange> {
  static std::optional<JsonValue> value(const TokenRange& v) {
    return object({{"start", JsonValue(v.start)}, {"end", JsonValue(v.end)}});
  }
};

template <class T>
struct ValueOf<std::optional<T>> {
  static std::optional<JsonValue> value(const std::optional<T>& v) {
    // An empty optional gives a default-constructed `JsonValue`, not nullopt, so an optional field
    // whose default is empty still gets a "default". A present value defers to the inner type's
    // rule.
    if (!v) return JsonValue();
    return value_of(*v);
  }
};

template <::velmora::codec::detail::List List>
struct ValueOf<List> {
  using T = typename List::value_type;
  // One element without a JSON form makes the whole list have none, so a partial array is never
  // emitted as a default.
  static std::optional<JsonValue> value(const List& v) {
    JsonValue::Array out;
    out.reserve(v.size());
    for (const T& e : v) {
      auto item = value_of(e);
      if (!item) return std::nullopt;
      out.push_back(std::move(*item));
    }
    return JsonValue(std::move(out));
  }
};

template <class A, class B>
struct ValueOf<std::pair<A, B>> {
  static std::optional<JsonValue> value(const std::pair<A, B>& v) {
    // The pair becomes a two-element array, matching the "prefixItems" schema of
    // `SchemaOf<std::pair>`. It fails as soon as either half has no JSON form.
    auto a = value_of(v.first);
    if (!a) return std::nullopt;
    auto b = value_of(v.second);
    if (!b) return std::nullopt;
    return JsonValue(JsonValue::Array{std::move(*a), std::move(*b)});
  }
};

template <class M>
struct MapValueOf {
  // Keys are inserted in the map's own iteration order. For `std::unordered_map` that order is
  // unspecified.
  static std::optional<JsonValue> value(const M& m) {
    JsonObject out;
    for (const auto& [k, v] : m) {
      auto item = value_of(v);
      if (!item) return std::nullopt;
      out.insert(k, std::move(*item));
    }
    return JsonValue(std::move(out));
  }
};
template <class V>
struct ValueOf<std::map<std::string, V>> : MapValueOf<std::map<std::string, V>> {};
template <class V>
struct ValueOf<std::unordered_map<std::string, V>> : MapValueOf<std::unordered_map<std::string, V>> {};

namespace detail {

template <class T>
std::optional<JsonValue> record_fields_value(const T& v) {
  // `for_each_wire_field` cannot stop early. The `ok` flag makes the remaining calls return at
  // once after the first field without a JSON form, and the whole record then yields nullopt. Keys
  // are the wire names, as in the schema's "properties".
  JsonObject out;
  bool ok = true;
  codec::detail::for_each_wire_field<T>([&](auto d) {
    if (!ok) return;
    auto item = value_of(v.*d.pointer);
    if (!item) {
      ok = false;
      return;
    }
    out.insert(std::string(d.name), std::move(*item));
  });
  if (!ok) return std::nullopt;
  return JsonValue(std::move(out));
}

}  // namespace detail

template <class T>
  requires detail::Described<T>
struct ValueOf<T> {
  static std::optional<JsonValue> value(const T& v) {
    // A newtype's default is its single member's value, matching its schema, which is the member's
    // own schema.
    if constexpr (record_is_newtype<T>()) {
      return value_of(v.*boost::mp11::mp_front<detail::members_t<T>>::pointer);
    } else {
      return detail::record_fields_value(v);
    }
  }
};

template <class V>
  requires(detail::VariantLike<V> && !detail::Described<V>)
struct ValueOf<V> {
  static std::optional<JsonValue> value(const V& v) {
    using Base = detail::variant_base_t<V>;
    const Base& b = v;
    return std::visit(
        [](const auto& c) -> std::optional<JsonValue> {
          using C = std::remove_cvref_t<decltype(c)>;
          // A unit case is written as its bare name, matching the string "enum" alternative. A
          // payload case becomes a one-key object {name: payload}, matching `tagged_variant`. A
          // struct payload is written as its fields, because its schema is inlined the same way.
          if constexpr (C::is_unit) {
            return JsonValue(C::name);
          } else {
            std::optional<JsonValue> payload;
            if constexpr (C::is_struct) {
              payload = detail::record_fields_value(case_payload(c));
            } else {
              payload = value_of(case_payload(c));
            }
            if (!payload) return std::nullopt;
            JsonObject out;
            out.insert(std::string(C::name), std::move(*payload));
            return JsonValue(std::move(out));
          }
        },
        b);
  }
};

// ------------------------------------------------------------------ type terms

/// An inline term with a fixed schema.
struct InlineTerm {
  // Inline terms are written in place by `schema_of`. Their `name` and `identity` still feed the
  // composed names of containers and optionals built on them.
  static constexpr bool referenced = false;
};

// Each use defines a full specialisation. `Name` serves as both definition name and identity, and
// the remaining arguments become the schema object's entries in order.
#define VELMORA_SCHEMA_TERM(Type, Name, ...)                              \
  template <>                                                             \
  struct SchemaOf<Type> : InlineTerm {                                    \
    static std::string name() { return Name; }                            \
    static std::string identity() { return Name; }                        \
    static JsonValue schema(Generator&) { return object({__VA_ARGS__}); } \
  }

// Only the 8-bit term carries a "maximum". The wider unsigned terms state only "minimum" 0, and
// the signed terms carry no bounds.
VELMORA_SCHEMA_TERM(std::uint8_t, "uint8", {"type", "integer"}, {"format", "uint8"}, {"minimum", 0},
                    {"maximum", 255});
VELMORA_SCHEMA_TERM(std::uint32_t, "uint32", {"type", "integer"}, {"format", "uint32"}, {"minimum", 0});
VELMORA_SCHEMA_TERM(std::uint64_t, "uint64", {"type", "integer"}, {"format", "uint64"}, {"minimum", 0});
VELMORA_SCHEMA_TERM(Size, "uint", {"type", "integer"}, {"format", "uint"}, {"minimum", 0});
VELMORA_SCHEMA_TERM(std::int32_t, "int32", {"type", "integer"}, {"format", "int32"});
VELMORA_SCHEMA_TERM(std::int64_t, "int64", {"type", "integer"}, {"format", "int64"});
VELMORA_SCHEMA_TERM(float, "float", {"type", "number"}, {"format", "float"});
VELMORA_SCHEMA_TERM(double, "double", {"type", "number"}, {"format", "double"});
VELMORA_SCHEMA_TERM(bool, "boolean", {"type", "boolean"});
VELMORA_SCHEMA_TERM(std::string, "string", {"type", "string"});
// `SharedText` shares the name and identity of `std::string`, so containers of either get the same
// composed names, for example "Array_of_string".
VELMORA_SCHEMA_TERM(SharedText, "string", {"type", "string"});
VELMORA_SCHEMA_TERM(Uuid, "Uuid", {"type", "string"}, {"format", "uuid"});

#undef VELMORA_SCHEMA_TERM

template <>
struct SchemaOf<Duration> {
  // `Duration` is referenced, so a document that uses it gains a "Duration" entry under "$defs".
  // Its inner integers are inline terms and add no definitions of their own.
  static constexpr bool referenced = true;
  static std::string name() { return "Duration"; }
  static std::string identity() { return "Duration"; }
  static JsonValue schema(Generator& g) {
    JsonObject properties;
    properties.insert("secs", schema_of<std::uint64_t>(g));
    properties.insert("nanos", schema_of<std::uint32_t>(g));
    return object({{"type", "object"},
                   {"required", JsonValue::Array{JsonValue("secs"), JsonValue("nanos")}},
                   {"properties", std::move(properties)}});
  }
};

template <>
struct SchemaOf<TokenRange> {
  static constexpr bool referenced = true;
  // This yields the name "Range_of_uint32" and the identity "Range<uint32>".
  static std::string name() { return "Range_of_" + SchemaOf<std::uint32_t>::name(); }
  static std::string identity() { return "Range<" + SchemaOf<std::uint32_t>::identity() + ">"; }
  static JsonValue schema(Generator& g) {
    // The bound schema is built once and copied into both properties. `uint32` is an inline term,
    // so the copy is the full schema rather than a second reference request.
    JsonValue bound = schema_of<std::uint32_t>(g);
    JsonObject properties;
    properties.insert("start", bound);
    properties.insert("end", bound);
    return object({{"type", "object"},
                   {"properties", std::move(properties)},
                   {"required", JsonValue::Array{JsonValue("start"), JsonValue("end")}}});
  }
};

template <class T>
struct SchemaOf<std::optional<T>> : InlineTerm {
  // For `std::optional<std::uint32_t>` the name is "Nullable_uint32" and the identity is
  // "Option<uint32>". The schema is the inner one, possibly a "$ref" object, turned nullable by
  // `make_nullable`.
  static std::string name() { return "Nullable_" + SchemaOf<T>::name(); }
  static std::string identity() { return "Option<" + SchemaOf<T>::identity() + ">"; }
  static JsonValue schema(Generator& g) {
    JsonValue s = schema_of<T>(g);
    make_nullable(s);
    return s;
  }
};

template <::velmora::codec::detail::List List>
struct SchemaOf<List> : InlineTerm {
  using T = typename List::value_type;
  // For `std::vector<std::string>`-like lists this gives "Array_of_string" and "[string]".
  static std::string name() { return "Array_of_" + SchemaOf<T>::name(); }
  static std::string identity() { return "[" + SchemaOf<T>::identity() + "]"; }
  static JsonValue schema(Generator& g) { return object({{"type", "array"}, {"items", schema_of<T>(g)}}); }
};

template <class A, class B>
struct SchemaOf<std::pair<A, B>> : InlineTerm {
  // For a pair of uint32 and string this gives "Tuple_of_uint32_and_string" and "(uint32,string)".
  static std::string name() { return "Tuple_of_" + SchemaOf<A>::name() + "_and_" + SchemaOf<B>::name(); }
  static std::string identity() {
    return "(" + SchemaOf<A>::identity() + "," + SchemaOf<B>::identity() + ")";
  }
  static JsonValue schema(Generator& g) {
    // The halves are built in separate statements, so A's definitions register in "$defs" before
    // B's. Function arguments would leave that order unspecified, and "$defs" order is part of the
    // printed bytes.
    JsonValue a = schema_of<A>(g);
    JsonValue b = schema_of<B>(g);
    return object({{"type", "array"},
                   {"prefixItems", JsonValue::Array{std::move(a), std::move(b)}},
                   {"minItems", 2},
                   {"maxItems", 2}});
  }
};

template <class V>
struct StringMapTerm : InlineTerm {
  // Keys are always strings here, so only the value schema is needed, under
  // "additionalProperties".
  static std::string name() { return "Map_of_" + SchemaOf<V>::name(); }
  static std::string identity() { return "Map<" + SchemaOf<V>::identity() + ">"; }
  static JsonValue schema(Generator& g) {
    return object({{"type", "object"}, {"additionalProperties", schema_of<V>(g)}});
  }
};
template <class V>
struct SchemaOf<std::map<std::string, V>> : StringMapTerm<V> {};
template <class V>
struct SchemaOf<std::unordered_map<std::string, V>> : StringMapTerm<V> {};

// ------------------------------------------------------------------ records

/// Adds one record field by the property rule: the schema of F, then the field's description
/// and format rule, then "default" when `default_value` is given and has a JSON form. A field
/// with a default, or of an optional type, stays out of "required". Records whose schema is
/// written by hand use it too.
template <class F>
void add_field(Generator& g, JsonObject& record, std::string_view name, const FieldSchema* rule,
               const F* default_value) {
  // The format rule only replaces a "format" key the schema already has. For example, a uint32
  // field's "uint32" can be renamed, but a plain string field gains nothing. A "$ref" schema is an
  // object too, so description and default sit beside the reference.
  JsonValue property = schema_of<F>(g);
  if (JsonObject* p = property.as_object()) {
    if (rule != nullptr && !rule->format.empty()) {
      if (JsonValue* format = p->find("format")) *format = JsonValue(rule->format);
    }
    if (rule != nullptr) insert_schema_string(*p, "description", rule->description);
    if (default_value != nullptr) {
      if (auto value = value_of(*default_value)) p->insert("default", std::move(*value));
    }
  }
  // A field leaves "required" when its type is optional or a schema default applies, even if that
  // default had no JSON form.
  add_property(record, name, detail::is_optional<F>::value || default_value != nullptr, std::move(property));
}

namespace detail {

/// A record's schema built in place: "type" "object", the properties by the property rule,
/// then the record's description.
template <class T>
JsonValue record_fields_schema(Generator& g) {
  JsonObject record;
  record.insert("type", "object");
  // One default-constructed T, made only when the first field needing a default is reached,
  // supplies every field's default. `add_field` converts the value before this function returns,
  // so the pointers into it never outlive it.
  std::optional<T> defaults;
  codec::detail::for_each_wire_field<T>([&](auto d) {
    using F = std::remove_cvref_t<decltype(std::declval<T&>().*d.pointer)>;
    const F* default_value = nullptr;
    if (field_has_schema_default<T>(d.name)) {
      if (!defaults) defaults.emplace();
      default_value = &((*defaults).*d.pointer);
    }
    add_field<F>(g, record, d.name, field_rule<T>(d.name), default_value);
  });
  // The record's description is added after all properties, and only when non-empty.
  insert_schema_string(record, "description", record_description<T>());
  return JsonValue(std::move(record));
}

}  // namespace detail

template <class T>
  requires detail::Described<T>
struct SchemaOf<T> {
  static constexpr bool referenced = true;
  static std::string name() { return detail::record_schema_name<T>(); }
  static std::string identity() { return detail::schema_identity<T, RecordOptions>(); }
  static JsonValue schema(Generator& g) {
    // A newtype's schema is its member's schema with the record's description added. Since the
    // record is referenced, that schema becomes the body of the newtype's own definition.
    if constexpr (record_is_newtype<T>()) {
      using F = std::remove_cvref_t<decltype(std::declval<T&>().*
                                             boost::mp11::mp_front<detail::members_t<T>>::pointer)>;
      JsonValue s = schema_of<F>(g);
      if (JsonObject* o = s.as_object())
        insert_schema_string(*o, "description", detail::record_description<T>());
      return s;
    } else {
      return detail::record_fields_schema<T>(g);
    }
  }
};

// ------------------------------------------------------------------ tagged enumerations

template <class V>
  requires(detail::VariantLike<V> && !detail::Described<V>)
struct SchemaOf<V> {
  using Base = detail::variant_base_t<V>;
  static constexpr std::size_t N = std::variant_size_v<Base>;

  static constexpr bool referenced = true;
  static std::string name() { return detail::enum_schema_name<V>(); }
  static std::string identity() { return detail::schema_identity<V, EnumOptions>(); }

  static JsonValue schema(Generator& g) {
    JsonValue::Array units;
    bool all_unit = true;
    // The first pass collects the names of unit cases in declaration order. It notes whether any
    // case carries a payload.
    boost::mp11::mp_for_each<boost::mp11::mp_iota_c<N>>([&](auto I) {
      using C = std::variant_alternative_t<I, Base>;
      if constexpr (C::is_unit) {
        units.emplace_back(C::name);
      } else {
        all_unit = false;
      }
    });
    // With only unit cases the schema is a plain string enum. For cases A and B this is
    // {"type":"string","enum":["A","B"]}.
    if (all_unit) return object({{"type", "string"}, {"enum", std::move(units)}});
    JsonValue::Array alternatives;
    // Mixed enumerations group all unit names into a single string-enum alternative placed first.
    // Each payload case then follows in declaration order. For unit A and B(uint32), "oneOf" holds
    // the enum ["A"], then an object requiring exactly the property "B".
    if (!units.empty()) alternatives.push_back(object({{"type", "string"}, {"enum", std::move(units)}}));
    boost::mp11::mp_for_each<boost::mp11::mp_iota_c<N>>([&](auto I) {
      using C = std::variant_alternative_t<I, Base>;
      if constexpr (!C::is_unit) {
        JsonValue payload;
        if constexpr (C::is_struct) {
          // A struct payload's fields are inlined into the alternative instead of being
          // referenced, so the case struct gets no definition of its own. This matches `ValueOf`,
          // which writes those fields directly under the case name.
          payload = detail::record_fields_schema<typename C::payload_type>(g);
        } else {
          payload = schema_of<typename C::payload_type>(g);
        }
        alternatives.push_back(tagged_variant(C::name, std::move(payload)));
      }
    });
    return object({{"oneOf", std::move(alternatives)}});
  }
};

}  // namespace schema
}  // namespace velmora::codec
