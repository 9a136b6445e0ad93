// Control-plane records as Python values: the classes of the configuration replies, and the
// grader handed to the host package.
#include "module_base/control_plane_values.hpp"

#include "bridge/attributes.hpp"
#include "bridge/build.hpp"
#include "bridge/record_value.hpp"

namespace velmora {
namespace {

using M = ModelConfigResponseRecord;
// Each entry exposes one record field as a read-only Python attribute of that name. The empty
// entry at the end marks where the table stops, as CPython requires for getset tables.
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
// The same kind of table for the dataset reply: each field can be read but not set from Python,
// and the empty entry ends the table.
PyGetSetDef dataset_config_getsets[] = {
    py::read_only<DatasetConfigResponseClass, &D::dataset_id>("dataset_id"),
    py::read_only<DatasetConfigResponseClass, &D::dataset_key>("dataset_key"),
    py::read_only<DatasetConfigResponseClass, &D::name>("name"),
    py::read_only<DatasetConfigResponseClass, &D::file_path>("file_path"),
    py::read_only<DatasetConfigResponseClass, &D::kind>("kind"),
    {},
};

}  // namespace

// Both reply classes are described by their attributes alone; neither spec gives a constructor or
// a repr.
const py::ClassSpec ModelConfigResponseClass::spec{.getsets = model_config_getsets};
const py::ClassSpec DatasetConfigResponseClass::spec{.getsets = dataset_config_getsets};

// Each step runs only when the one before produced an object, so the first failure skips every
// later step. For example, if the import fails, `module`, `model`, `name` and `validated` all stay
// null. The single check at the end then captures whatever exception is pending as a
// `PythonError`.
Expected<py::Ref> grader_to_host(const GraderRecord& grader) noexcept {
  py::Ref dict = py::value_of(grader);
  py::Ref module = dict ? py::import_module(kHostDataModule) : py::Ref();
  py::Ref model = module ? py::Ref::steal(PyObject_GetAttrString(module.get(), kHostGraderClass)) : py::Ref();
  py::Ref name = model ? py::str("model_validate") : py::Ref();
  py::Ref validated =
      name ? py::Ref::steal(PyObject_CallMethodOneArg(model.get(), name.get(), dict.get())) : py::Ref();
  if (!validated) return ModuleError::from_python();
  return validated;
}

}  // namespace velmora
