// The session class and the module function that opens a session.
#include "client.hpp"

#include "bridge/method.hpp"
#include "classes.hpp"

namespace velmora {
namespace {

// The repr is fixed text and reads no state.
PyObject* velmora_client_repr(PyObject*) noexcept { return py::str("VelmoraClient()").release(); }

// The wrapper has already converted every argument by the time this runs. None of them is used:
// the call always fails with NotImplementedError and returns null.
PyObject* get_client(std::string addr, uint32_t num_gpus, std::optional<std::string> api_key,
                     std::optional<std::string> project, std::optional<std::string> compute_pool,
                     std::optional<std::string> job_id, std::optional<py::TextMap> default_headers,
                     std::optional<uint64_t> ttl_after_disconnect_s,
                     std::optional<std::string> name) noexcept {
  PyErr_SetString(PyExc_NotImplementedError, "get_client() is not available in this build");
  return nullptr;
}

}  // namespace

// Only a repr is given; every other member takes its default value.
const py::ClassSpec VelmoraClientClass::spec{.repr = velmora_client_repr};

// Defaults come from this parameter text, so an omitted `ttl_after_disconnect_s` arrives as 30
// rather than empty.
PyMethodDef get_client_def = py::Functions<>::def<
    "get_client", get_client,
    "addr, num_gpus, api_key=None, project=None, compute_pool=None, job_id=None, default_headers=None, "
    "ttl_after_disconnect_s=30, name=None">;

}  // namespace velmora
