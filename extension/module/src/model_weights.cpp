// Weights and lifecycle: loading and saving weights, cloning a training model into an inference
// model, and deallocating the worker-side model explicitly.
#include "model_calls.hpp"
#include "model_methods.hpp"
#include "model_objects.hpp"

namespace velmora {
namespace {

py::Ref empty_tuple() noexcept { return py::Ref::steal(PyTuple_New(0)); }

/// The project of the model's session, as the session resolved it when it opened.
std::string project_of(const InferenceModelState& model) {
  return model.handle->client ? model.handle->client->project : std::string();
}

}  // namespace

py::Async load(InferenceReceiver self, std::string path) noexcept {
  const InferenceModelState& model = *self;
  auto items = submit_stream(model.handle->client.get(), load_request(model, std::move(path)));
  if (!items) co_return raise_request_error(std::move(items.error()));
  // Progress reports are passed over until the final result; the channel closes when the body ends,
  // and later items of the stream are dropped with it.
  for (;;) {
    auto end = next_load_step(co_await NextItem{*items});
    if (!end) continue;
    if (!*end) co_return raise_fault(std::move(end->error()));
    co_return empty_tuple();
  }
}

py::Async dealloc(InferenceReceiver self) noexcept {
  const InferenceModelState& model = *self;
  // Whichever comes first, this or the release of the last copy, deallocates; the other sends nothing.
  if (!model.handle->take_release()) co_return empty_tuple();
  auto result = co_await ask(model, dealloc_request(*model.handle));
  if (!result) co_return raise_request_error(std::move(result.error()));
  if (auto error = protocol::worker_result_to_request_result(std::move(*result)))
    co_return raise_request_error(std::move(*error));
  co_return empty_tuple();
}

py::Async save(py::Shared<TrainingModelClass> self, std::string model_name, bool inference_only,
               std::optional<std::string> draft_target,
               std::optional<std::uint32_t> num_draft_steps) noexcept {
  const InferenceModelState& model = self->inference;
  auto saved = co_await ask(model, save_request(model, project_of(model), std::move(model_name),
                                                inference_only, std::move(draft_target), num_draft_steps));
  if (!saved) co_return raise_request_error(std::move(saved.error()));
  co_return py::str(saved->final_model_key);
}

py::Async clone_inf(py::Shared<TrainingModelClass> self) noexcept {
  const InferenceModelState& model = self->inference;
  CloneCall clone = clone_inf_request(model);  // takes the clone's number, used up even if the call fails
  auto result = co_await ask(model, std::move(clone.call));
  if (!result) co_return raise_request_error(std::move(result.error()));
  if (auto error = protocol::worker_result_to_request_result(std::move(*result)))
    co_return raise_request_error(std::move(*error));
  co_return py::Ref::steal(
      new_inference_model_object(cloned_model_state(model, std::move(clone.target_tag))));
}

}  // namespace velmora
