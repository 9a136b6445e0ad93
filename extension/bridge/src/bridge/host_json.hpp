// Host values to JSON values and back.
#pragma once

#include <string>

#include "bridge/py.hpp"
#include "codec/json_value.hpp"

namespace velmora::py {

/// Any Python object as a JSON value; false with a Python exception (ValueError
/// "NaN/Inf not valid in JSON", or what str() raised). Total otherwise: objects of
/// other types become the text of their str().
bool object_to_json_value(PyObject* object, codec::JsonValue& out) noexcept;

/// The stricter conversion of values that recipes hand to the platform (artifact metadata,
/// checkpoint names, user data): None, bool, int within 64 bits, list and tuple, dict with str
/// keys, str, float (NaN and the infinities as null), set and frozenset, other mappings and
/// sequences. Anything else is refused rather than written as its str(): false with `fault`
/// describing the first refusal ("unsupported type bytes", "dict key must be a str, not int", …)
/// and no exception left pending.
bool strict_value_to_json(PyObject* object, codec::JsonValue& out, std::string& fault) noexcept;

/// A new Python object (None, bool, int, float, str, list, dict in key order).
Ref json_value_to_object(const codec::JsonValue& value) noexcept;

}  // namespace velmora::py
