// Control-plane records handed to Python: the reply objects of the configuration queries, and the
// grader given to the host package's grader model.
#pragma once

#include "bridge/py.hpp"
#include "control_plane/control_plane_records.hpp"
#include "module_base/classes.hpp"
#include "module_base/module_error.hpp"

namespace velmora {

/// The module the host package provides beside this one, and its grader model.
inline constexpr const char* kHostDataModule = "velmora_client.runtime.data";
inline constexpr const char* kHostGraderClass = "TessarinGrader";

/// The grader as the host package's grader model: the record as a plain dict (keys in declaration
/// order, ids as text) given to `TessarinGrader.model_validate`, whose result comes back
/// unchanged. Any failure on the way (importing the host module, a refusal by the model) is the
/// `PythonError` it raised. Needs the interpreter lock.
Expected<py::Ref> grader_to_host(const GraderRecord& grader) noexcept;

}  // namespace velmora
