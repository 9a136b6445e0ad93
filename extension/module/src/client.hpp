// The module function that opens a worker session.
#pragma once

#include "bridge/py.hpp"

namespace velmora {

/// Method definition of `get_client`, bound to the module at import.
extern PyMethodDef get_client_def;

}  // namespace velmora
