// The session class and the module function that opens a session.
#include "client.hpp"
#include "bridge/attributes.hpp"
#include "bridge/binding.hpp"
#include "classes.hpp"

namespace velmora {
namespace {

PyObject* velmora_client_repr(PyObject* self) noexcept { return py::str("VelmoraClient()").release(); }

}  // namespace

const py::ClassSpec& VelmoraClientClass::spec() {
  static const py::ClassSpec s{"VelmoraClient",
                               nullptr,
                               sizeof(py::Instance<VelmoraClientRecord>),
                               false,
                               false,
                               nullptr,
                               nullptr,
                               velmora_client_repr,
                               nullptr,
                               nullptr,
                               py::dealloc<VelmoraClientRecord>};
  return s;
}

PyObject* get_client(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
  static constexpr const char* params[] = {
      "addr",         "num_gpus", "api_key",         "project",
      "compute_pool", "job_id",   "default_headers", "ttl_after_disconnect_s",
      "name"};
  static const py::CallDescription desc{nullptr, "get_client", params, 2};
  PyObject* slots[std::size(params)];
  if (!py::bind_fast(desc, args, nargs, kwnames, slots)) return nullptr;

  std::string addr;
  uint32_t num_gpus = 0;
  std::optional<std::string> api_key, project, compute_pool, job_id, name;
  std::optional<py::TextMap> default_headers;
  std::optional<uint64_t> ttl_after_disconnect_s = 30;
  if (!py::convert_arguments(desc, slots, addr, num_gpus, api_key, project, compute_pool, job_id,
                             default_headers, ttl_after_disconnect_s, name))
    return nullptr;
  PyErr_SetString(PyExc_NotImplementedError, "get_client() is not available in this build");
  return nullptr;
}

PyMethodDef get_client_def = {
    "get_client", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(get_client)),
    METH_FASTCALL | METH_KEYWORDS,
    "get_client(addr, num_gpus, api_key=None, project=None, compute_pool=None, job_id=None, "
    "default_headers=None, ttl_after_disconnect_s=..., name=None)\n--\n\n"};

}  // namespace velmora
