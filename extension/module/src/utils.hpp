// Helpers of the `utils` submodule.
#pragma once

#include "bridge/py.hpp"
#include "control_plane/random_uuid.hpp"

namespace velmora {

/// Method definition of `utils.uuid_v7`.
extern PyMethodDef uuid_v7_def;

}  // namespace velmora
