// Model handles and states.
#include "models/model_state.hpp"

#include <utility>

#include "models/session.hpp"

namespace velmora {

ModelHandle::ModelHandle(std::string model_tag, ModelBuilderRecord settings)
    : model_tag(std::move(model_tag)), settings(std::move(settings)), client(this->settings.client) {}

ModelHandle::~ModelHandle() {
  // The last holder let go: the worker-side model goes too, unless `dealloc` came first. A handle
  // without a session (made by tests) has nothing to deallocate, nor has one in a forked child: the
  // worker-side model is the parent's.
  if (take_release() && client && !client->inherited()) deallocate_on_drop(*client, *this);
}

bool ModelHandle::take_release() noexcept {
  bool expected = false;
  return released_.compare_exchange_strong(expected, true, std::memory_order_acq_rel);
}

std::shared_ptr<ModelHandle> new_model_handle(std::string model_tag, ModelBuilderRecord settings) {
  return std::make_shared<ModelHandle>(std::move(model_tag), std::move(settings));
}

InferenceModelState spawned_model_state(const protocol::GenerateParameters& create_params, bool scalar_head,
                                        std::shared_ptr<ModelHandle> handle) {
  return InferenceModelState{create_params, std::nullopt, scalar_head, std::move(handle)};
}

InferenceModelState cloned_model_state(const InferenceModelState& source, std::string target_tag) {
  return InferenceModelState{source.create_params, std::nullopt, source.is_scalar,
                             new_model_handle(std::move(target_tag), source.handle->settings)};
}

TrainingModelState spawned_training_state(InferenceModelState inference) {
  return TrainingModelState{std::move(inference), std::make_shared<std::atomic<std::uint64_t>>(1)};
}

}  // namespace velmora
