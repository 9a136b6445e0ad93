// Host values to JSON values and back.
#pragma once

#include "bridge/py.hpp"
#include "codec/json_value.hpp"

namespace velmora::py {

/// Any Python object as a JSON value; false with a Python exception (ValueError
/// "NaN/Inf not valid in JSON", or what str() raised). Total otherwise: objects of
/// other types become the text of their str().
bool object_to_json_value(PyObject* object, codec::JsonValue& out) noexcept;

/// A new Python object (None, bool, int, float, str, list, dict in key order).
Ref json_value_to_object(const codec::JsonValue& value) noexcept;

}  // namespace velmora::py
