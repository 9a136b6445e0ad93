// How records and tagged enumerations are declared once for every codec of the library.
#pragma once

#include <boost/describe.hpp>
#include <boost/mp11.hpp>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "codec/boxed.hpp"

namespace velmora::codec {

/// A string literal usable as a template argument: the name of an enumeration case.
template <std::size_t N>
struct FixedString {
  char data[N]{};
  constexpr FixedString(const char (&text)[N]) { std::copy_n(text, N, data); }
  constexpr std::string_view view() const { return {data, N - 1}; }
};

/// Marks a case without payload.
struct NoPayload {
  bool operator==(const NoPayload&) const = default;
};

/// One named case of a tagged enumeration. `Case<"Text", std::string>` carries one payload value
/// (written {"Text":...}); `Case<"Finish">` carries none (written "Finish").
template <FixedString Name, class Payload = NoPayload>
struct Case {
  static constexpr std::string_view name = Name.view();
  static constexpr bool is_unit = false;
  static constexpr bool is_struct = false;
  using payload_type = Payload;
  Payload value{};
  bool operator==(const Case&) const = default;
};

template <FixedString Name>
struct Case<Name, NoPayload> {
  static constexpr std::string_view name = Name.view();
  static constexpr bool is_unit = true;
  static constexpr bool is_struct = false;
  using payload_type = NoPayload;
  bool operator==(const Case&) const = default;
};

/// A case whose payload is a record written in place of the case ("struct variant"): the same
/// bytes as `Case`, but the reader's expectation texts name "struct variant Enum::Name" and the
/// diagnostic form is `Name { field: value }` rather than `Name(Record { ... })`.
template <FixedString Name, class Record>
struct StructCase {
  static constexpr std::string_view name = Name.view();
  static constexpr bool is_unit = false;
  static constexpr bool is_struct = true;
  using payload_type = Record;
  Record value{};
  bool operator==(const StructCase&) const = default;
};

/// A `StructCase` whose record lives on the heap (`value->field`): for a large, rarely used case of an
/// enumeration whose common cases are small. Same bytes and texts as `StructCase`.
template <FixedString Name, class Record>
struct BoxedStructCase {
  static constexpr std::string_view name = Name.view();
  static constexpr bool is_unit = false;
  static constexpr bool is_struct = true;
  using payload_type = Record;
  Boxed<Record> value{};
  bool operator==(const BoxedStructCase&) const = default;
};

/// The payload of a case with one: `c.value`, or the record a `BoxedStructCase` holds.
template <class C>
constexpr auto& case_payload(C& c) {
  if constexpr (std::is_same_v<std::remove_const_t<decltype(c.value)>, Boxed<typename C::payload_type>>) {
    return *c.value;
  } else {
    return c.value;
  }
}

/// Per-record options, specialised next to a record's declaration when the defaults do not fit.
/// Recognised static members (all optional):
///   `static constexpr std::string_view name`  name in reader errors and diagnostic forms
///                                              (default: the unqualified C++ type name);
///   `static constexpr std::array<std::string_view, K> defaults`  fields that take their default
///                                              value when missing from the JSON;
///   `static constexpr bool newtype = true`     a record with one field written as that field;
///   `static constexpr std::array<std::string_view, K> client_only`  fields held by this side
///                                              only: no wire form carries them and the schema
///                                              has no property for them, but the diagnostic
///                                              form shows them.
/// Members read by the JSON Schema generator (codec/schema_derive.hpp), also optional:
///   `static constexpr std::string_view description`  the record's documentation text;
///   `static constexpr std::array<FieldSchema, K> schema_fields`  per-field descriptions and rules;
///   `static constexpr std::string_view schema_name`  its name under "$defs" (default: `name`);
///   `static constexpr std::string_view schema_identity`  what tells two types apart (default: the
///                                              qualified C++ type name).
template <class T>
struct RecordOptions {};

/// Whether a record field's schema carries a "default" (the field's value in a
/// default-constructed record) and so stays out of "required".
enum class SchemaDefault : std::uint8_t {
  Inherit,  ///< when the field is listed in `defaults`
  Yes,
  No,
};

/// One field's entry in a record's schema table.
struct FieldSchema {
  std::string_view field;
  std::string_view description = {};
  /// Replaces the "format" word of the field's integer schema ("int" for a signed machine word
  /// held in an int64_t).
  std::string_view format = {};
  SchemaDefault default_value = SchemaDefault::Inherit;
};

/// Per-enumeration options: `name` (for "struct variant Name::Case") and `identifier` (the
/// expectation text while a case name is read; default "variant identifier"); the schema
/// generator also reads `schema_name` and `schema_identity` as for records.
template <class V>
struct EnumOptions {};

/// An unsigned 64-bit count, rank or index: identical to u64 on the wire, but named "usize" in
/// reader errors.
struct Size {
  std::uint64_t value = 0;
  constexpr Size() = default;
  constexpr Size(std::uint64_t v) : value(v) {}
  constexpr operator std::uint64_t() const { return value; }
  bool operator==(const Size&) const = default;
};

template <class T, std::size_t N>
class SmallVector;
template <class T>
class SharedList;
template <class A, class B>
class SharedFirsts;

namespace detail {

/// The list types every codec writes as a sequence of their elements.
template <class T>
struct ListTraits : std::false_type {};
template <class T>
struct ListTraits<std::vector<T>> : std::true_type {};
template <class T, std::size_t N>
struct ListTraits<SmallVector<T, N>> : std::true_type {};
template <class T>
struct ListTraits<SharedList<T>> : std::true_type {};
template <class A, class B>
struct ListTraits<SharedFirsts<A, B>> : std::true_type {};

template <class T>
concept List = ListTraits<T>::value;

template <class T>
constexpr std::string_view pretty_function_name() {
  return __PRETTY_FUNCTION__;
}

/// Unqualified name of T, taken from the compiler's function signature text.
template <class T>
constexpr std::string_view type_name() {
  std::string_view text = pretty_function_name<T>();
  std::size_t start = text.find("T = ") + 4;
  std::size_t end = text.find_first_of(";]", start);
  std::string_view full = text.substr(start, end - start);
  // Drop namespaces, but never look inside template arguments.
  std::size_t cut = 0;
  int angle = 0;
  for (std::size_t i = 0; i < full.size(); ++i) {
    char c = full[i];
    if (c == '<') ++angle;
    if (c == '>') --angle;
    if (angle == 0 && c == ':' && i + 1 < full.size() && full[i + 1] == ':') cut = i + 2;
  }
  return full.substr(cut);
}

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class... Ts>
std::variant<Ts...> variant_base_of(const std::variant<Ts...>*);

template <class T>
concept VariantLike = requires(const T* p) { variant_base_of(p); };

template <class T>
using variant_base_t = decltype(variant_base_of(static_cast<const T*>(nullptr)));

template <class T>
concept Described = boost::describe::has_describe_members<T>::value;

template <class T>
using members_t = boost::describe::describe_members<T, boost::describe::mod_public>;

template <class T>
constexpr std::size_t field_count = boost::mp11::mp_size<members_t<T>>::value;

template <class T>
constexpr auto field_names() {
  std::array<std::string_view, field_count<T>> names{};
  std::size_t i = 0;
  boost::mp11::mp_for_each<members_t<T>>([&](auto d) { names[i++] = d.name; });
  return names;
}

}  // namespace detail

/// Name of a record in reader errors and diagnostic forms.
template <class T>
constexpr std::string_view record_name() {
  if constexpr (requires { RecordOptions<T>::name; }) {
    return RecordOptions<T>::name;
  } else {
    return detail::type_name<T>();
  }
}

template <class T>
constexpr bool record_is_newtype() {
  if constexpr (requires { RecordOptions<T>::newtype; }) {
    return RecordOptions<T>::newtype;
  } else {
    return false;
  }
}

namespace detail {

template <std::size_t K>
constexpr bool lists(const std::array<std::string_view, K>& names, std::string_view field) {
  return std::find(names.begin(), names.end(), field) != names.end();
}

}  // namespace detail

template <class T>
constexpr bool field_has_default(std::string_view field) {
  if constexpr (requires { RecordOptions<T>::defaults; }) {
    return detail::lists(RecordOptions<T>::defaults, field);
  } else {
    return false;
  }
}

template <class T>
constexpr bool field_is_client_only(std::string_view field) {
  if constexpr (requires { RecordOptions<T>::client_only; }) {
    return detail::lists(RecordOptions<T>::client_only, field);
  } else {
    return false;
  }
}

namespace detail {

/// Every name in `client_only` names a field (a misspelt name would put a field on the wire).
template <class T>
constexpr bool client_only_names_fields() {
  if constexpr (requires { RecordOptions<T>::client_only; }) {
    for (std::string_view f : RecordOptions<T>::client_only) {
      if (!lists(field_names<T>(), f)) return false;
    }
  }
  return true;
}

template <class T>
constexpr std::size_t wire_field_count() {
  std::size_t n = 0;
  for (std::string_view name : field_names<T>()) n += field_is_client_only<T>(name) ? 0 : 1;
  return n;
}

/// Member indices of the fields that travel, in declaration order.
template <class T>
constexpr auto wire_field_indices() {
  static_assert(client_only_names_fields<T>(), "a client_only name names no field");
  std::array<std::size_t, wire_field_count<T>()> out{};
  std::size_t k = 0;
  constexpr auto names = field_names<T>();
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (!field_is_client_only<T>(names[i])) out[k++] = i;
  }
  return out;
}

template <class T>
inline constexpr auto wire_fields = wire_field_indices<T>();

/// The descriptor of the K-th field that travels.
template <class T, std::size_t K>
using wire_member = boost::mp11::mp_at_c<members_t<T>, wire_fields<T>[K]>;

/// Calls `f(member descriptor)` for each field that travels, in declaration order.
template <class T, class F>
void for_each_wire_field(F&& f) {
  boost::mp11::mp_for_each<boost::mp11::mp_iota_c<wire_fields<T>.size()>>(
      [&](auto K) { f(wire_member<T, K>{}); });
}

}  // namespace detail

template <class V>
constexpr std::string_view enum_name() {
  if constexpr (requires { EnumOptions<V>::name; }) {
    return EnumOptions<V>::name;
  } else {
    return detail::type_name<V>();
  }
}

template <class V>
constexpr std::string_view enum_identifier_word() {
  if constexpr (requires { EnumOptions<V>::identifier; }) {
    return EnumOptions<V>::identifier;
  } else {
    return "variant identifier";
  }
}

}  // namespace velmora::codec
