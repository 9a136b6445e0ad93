// The `utils` submodule: time-ordered UUIDs.
#include "utils.hpp"

#include "bridge/method.hpp"

namespace velmora {

PyMethodDef uuid_v7_def = py::Functions<>::def<"uuid_v7", uuid_v7_text>;

}  // namespace velmora
