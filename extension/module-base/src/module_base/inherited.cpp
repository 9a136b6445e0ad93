// Objects that a forked child inherited from its parent: every method refuses.
#include "models/session.hpp"
#include "module_base/classes.hpp"
#include "module_base/module_error.hpp"

namespace velmora {
namespace {

// Sets `VelmoraError` with the text and returns false. This lets the checks below put it after
// `||` and return the whole expression as their answer.
bool refuse(const char* text) noexcept {
  py::raise(velmora_error_type(), text);
  return false;
}

}  // namespace

// A null session passes, and so does one that was not inherited. Only an inherited session raises.
bool session_usable_here(const Session* session) noexcept {
  return !session || !session->inherited() || refuse("this session belongs to the parent process");
}

bool usable_here(const VelmoraClientRecord& client) noexcept { return session_usable_here(client.session.get()); }

bool usable_here(const ModelBuilderRecord& builder) noexcept { return session_usable_here(builder.client.get()); }

// A model without a handle has no session to check, so it passes.
bool usable_here(const InferenceModelRecord& model) noexcept {
  return !model.handle || session_usable_here(model.handle->client.get());
}

// The inference part of the training record holds the handle, so the check is the same as for an
// inference model.
bool usable_here(const TrainingModelRecord& model) noexcept { return usable_here(model.inference); }

bool usable_here(const SpawnFutureRecord& future) noexcept {
  return !future.handle || session_usable_here(future.handle->client.get());
}

// Compares the process recorded when the client was made with the current one. In a forked child
// they differ, so the call raises.
bool usable_here(const ControlPlaneClientRecord& client) noexcept {
  return client.process == runtime::current_process() ||
         refuse("this control-plane client belongs to the parent process");
}

}  // namespace velmora
