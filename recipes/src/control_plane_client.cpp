// Class object of the control-plane client.
#include "bridge/method.hpp"
#include "classes.hpp"

namespace velmora {
namespace {

// Fixed text that ignores the instance's state.
PyObject* control_plane_client_repr(PyObject*) noexcept { return py::str("ControlPlaneClient()").release(); }

}  // namespace

// The constructor's parameter text names three required arguments, and no get/set table is given.
const py::ClassSpec ControlPlaneClientClass::spec{
    .constructor = py::Methods<ControlPlaneClientClass>::constructor<py::not_available,
                                                                     "api_endpoint, api_token, project">,
    .repr = control_plane_client_repr,
};

}  // namespace velmora
