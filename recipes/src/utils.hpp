// Helpers of the `utils` submodule.
#pragma once

#include <string>

#include "bridge/py.hpp"
#include "codec/values.hpp"

namespace velmora {

/// A new version-7 UUID in the 36-character hyphenated lowercase form.
std::string uuid_v7_text();

/// A new random (version-4) UUID, and the same in the 36-character form.
codec::Uuid new_uuid_v4();
std::string uuid_v4_text();

/// Method definition of `utils.uuid_v7`.
extern PyMethodDef uuid_v7_def;

}  // namespace velmora
