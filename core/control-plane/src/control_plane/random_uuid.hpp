// Random UUIDs: time-ordered ones for the `utils` submodule, random ones for the module's own records.
#pragma once

#include <string>

#include "codec/values.hpp"

namespace velmora {

/// A new version-7 UUID in the 36-character hyphenated lowercase form.
std::string uuid_v7_text();

/// A new random (version-4) UUID, and the same in the 36-character form.
codec::Uuid new_uuid_v4();
std::string uuid_v4_text();

}  // namespace velmora
