// Class objects of the control-plane client and its reply records.
#include "bridge/attributes.hpp"
#include "bridge/stub.hpp"
#include "classes.hpp"

namespace velmora {
namespace {

constexpr char kControlPlaneClient[] = "ControlPlaneClient";

PyObject* control_plane_client_repr(PyObject* self) noexcept {
  return py::str("ControlPlaneClient()").release();
}

using M = ModelConfigResponseRecord;
PyGetSetDef model_config_getsets[] = {
    py::read_only<ModelConfigResponseClass, &M::model_id>("model_id"),
    py::read_only<ModelConfigResponseClass, &M::model_key>("model_key"),
    py::read_only<ModelConfigResponseClass, &M::velmora_url>("velmora_url"),
    py::read_only<ModelConfigResponseClass, &M::tp>("tp"),
    py::read_only<ModelConfigResponseClass, &M::kv_cache_len>("kv_cache_len"),
    py::read_only<ModelConfigResponseClass, &M::max_seq_len>("max_seq_len"),
    py::read_only<ModelConfigResponseClass, &M::extra_params>("extra_params"),
    {},
};

using D = DatasetConfigResponseRecord;
PyGetSetDef dataset_config_getsets[] = {
    py::read_only<DatasetConfigResponseClass, &D::dataset_id>("dataset_id"),
    py::read_only<DatasetConfigResponseClass, &D::dataset_key>("dataset_key"),
    py::read_only<DatasetConfigResponseClass, &D::name>("name"),
    py::read_only<DatasetConfigResponseClass, &D::file_path>("file_path"),
    py::read_only<DatasetConfigResponseClass, &D::kind>("kind"),
    {},
};

}  // namespace

const py::ClassSpec& ControlPlaneClientClass::spec() {
  static const py::ClassSpec s{"ControlPlaneClient",
                               "ControlPlaneClient(api_endpoint, api_token, project)\n--\n\n",
                               sizeof(py::Instance<ControlPlaneClientRecord>),
                               true,
                               false,
                               nullptr,
                               py::unavailable_new<kControlPlaneClient>,
                               control_plane_client_repr,
                               nullptr,
                               nullptr,
                               py::dealloc<ControlPlaneClientRecord>};
  return s;
}

const py::ClassSpec& ModelConfigResponseClass::spec() {
  static const py::ClassSpec s{"ModelConfigResponse",
                               nullptr,
                               sizeof(py::Instance<ModelConfigResponseRecord>),
                               false,
                               false,
                               nullptr,
                               nullptr,
                               nullptr,
                               nullptr,
                               model_config_getsets,
                               py::dealloc<ModelConfigResponseRecord>};
  return s;
}

const py::ClassSpec& DatasetConfigResponseClass::spec() {
  static const py::ClassSpec s{"DatasetConfigResponse",
                               nullptr,
                               sizeof(py::Instance<DatasetConfigResponseRecord>),
                               false,
                               false,
                               nullptr,
                               nullptr,
                               nullptr,
                               nullptr,
                               dataset_config_getsets,
                               py::dealloc<DatasetConfigResponseRecord>};
  return s;
}

}  // namespace velmora
