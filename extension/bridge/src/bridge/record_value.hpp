// Native records as plain Python values: a record becomes a dict keyed by its field names in
// declaration order, every field present.
//
//   value            Python value
//   record           dict, one key per field (described with BOOST_DESCRIBE_STRUCT)
//   text, bool, int  str, bool, int; a 32-bit float widens to float
//   UUID             36-character lowercase hyphenated str
//   optional         None when absent, else the value itself
//   list             list
//   JSON value       by the JSON-to-host rule (bridge/host_json.hpp)
//   enumeration of unit cases              the case's name as str
//   enumeration of record cases            dict whose first key "type" names the case, then the
//                                          case record's fields
#pragma once

#include <boost/describe.hpp>
#include <boost/mp11.hpp>

#include <optional>
#include <type_traits>
#include <variant>
#include <vector>

#include "bridge/build.hpp"
#include "bridge/host_json.hpp"
#include "bridge/instance.hpp"
#include "codec/declare.hpp"
#include "codec/json_value.hpp"
#include "codec/values.hpp"

namespace velmora::py {

template <class T>
Ref value_of(const T& value) noexcept;

namespace record_value {

/// Inserts each field of `record` into `dict`; false with the host's exception on failure.
template <class T>
bool insert_fields(PyObject* dict, const T& record) noexcept {
  bool ok = true;
  boost::mp11::mp_for_each<codec::detail::members_t<T>>([&](auto member) {
    if (!ok) return;
    Ref field = value_of(record.*member.pointer);
    ok = field && PyDict_SetItemString(dict, member.name, field.get()) == 0;
  });
  return ok;
}

template <class V>
constexpr bool unit_cases_only = []<class... C>(std::variant<C...>*) {
  return (C::is_unit && ...);
}(static_cast<codec::detail::variant_base_t<V>*>(nullptr));

template <class V>
Ref case_value(const V& value) noexcept {
  const codec::detail::variant_base_t<V>& cases = value;
  return std::visit(
      [](const auto& c) -> Ref {
        using C = std::remove_cvref_t<decltype(c)>;
        if constexpr (unit_cases_only<V>) {
          return str(C::name);
        } else {
          static_assert(C::is_unit || C::is_struct, "a tagged enumeration's cases carry records");
          Ref dict = Ref::steal(require_container(PyDict_New()));
          Ref tag = str(C::name);
          if (!tag || PyDict_SetItemString(dict.get(), "type", tag.get()) < 0) return {};
          if constexpr (C::is_struct)
            if (!insert_fields(dict.get(), c.value)) return {};
          return dict;
        }
      },
      cases);
}

}  // namespace record_value

template <class T>
Ref value_of(const T& value) noexcept {
  if constexpr (std::is_same_v<T, codec::Uuid>) {
    return str(codec::uuid_text(value));
  } else if constexpr (std::is_same_v<T, codec::JsonValue>) {
    return json_value_to_object(value);
  } else if constexpr (IsOptional<T>::value) {
    return value ? value_of(*value) : Ref::borrow(Py_None);
  } else if constexpr (IsVector<T>::value) {
    return build_list(value, [](const auto& item) { return value_of(item); });
  } else if constexpr (codec::detail::Described<T>) {
    Ref dict = Ref::steal(require_container(PyDict_New()));
    return record_value::insert_fields(dict.get(), value) ? dict : Ref();
  } else if constexpr (codec::detail::VariantLike<T>) {
    return record_value::case_value(value);
  } else {
    return build(value);
  }
}

}  // namespace velmora::py
