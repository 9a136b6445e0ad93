// Class objects of the control-plane client and its reply records.
#include "bridge/attributes.hpp"
#include "bridge/method.hpp"
#include "classes.hpp"

namespace velmora {
namespace {

PyObject* control_plane_client_repr(PyObject*) noexcept { return py::str("ControlPlaneClient()").release(); }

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

const py::ClassSpec ControlPlaneClientClass::spec{
    .constructor = py::Methods<ControlPlaneClientClass>::constructor<py::not_available,
                                                                     "api_endpoint, api_token, project">,
    .repr = control_plane_client_repr,
};

const py::ClassSpec ModelConfigResponseClass::spec{.getsets = model_config_getsets};
const py::ClassSpec DatasetConfigResponseClass::spec{.getsets = dataset_config_getsets};

}  // namespace velmora
