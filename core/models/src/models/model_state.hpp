// What a model object holds: the handle naming its worker-side model, its sampling parameters and
// tools. Shared by the inference and training models; no Python here.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "models/model_builder.hpp"
#include "protocol/generation.hpp"

namespace velmora {

/// Names one worker-side model. Every model object and spawn future descending from one spawn (or one
/// clone) shares it; the worker-side model is deallocated once, by an explicit deallocation or when
/// the last holder lets go.
struct ModelHandle {
  ModelHandle(std::string model_tag, ModelBuilderRecord settings);
  ModelHandle(const ModelHandle&) = delete;
  ModelHandle& operator=(const ModelHandle&) = delete;
  ~ModelHandle();

  const std::string model_tag;
  /// The builder as it was at spawn.
  const ModelBuilderRecord settings;
  /// The session every request of the model goes through (the builder's).
  const SessionHandle client;

  /// True for the one caller that may deallocate the worker-side model; false once it was done.
  bool take_release() noexcept;
  bool released() const noexcept { return released_.load(std::memory_order_acquire); }
  /// The number of the next clone: 0, 1, 2, … per handle, also for clones whose request fails.
  std::uint64_t take_clone_number() noexcept {
    return clone_counter_.fetch_add(1, std::memory_order_relaxed);
  }

 private:
  std::atomic<std::uint64_t> clone_counter_{0};
  std::atomic<bool> released_{false};
};

/// The state of an `InferenceModel` object, fixed when the object is made.
struct InferenceModelState {
  protocol::GenerateParameters create_params;
  /// Absent until the model is given tools; present and empty is not absent.
  std::optional<std::vector<protocol::Tool>> tools;
  bool is_scalar = false;
  std::shared_ptr<ModelHandle> handle;
};

/// The state of a `TrainingModel` object: its inference state and the optimizer-step counter that its
/// setter copies share.
struct TrainingModelState {
  InferenceModelState inference;
  std::shared_ptr<std::atomic<std::uint64_t>> step_counter;
};

/// Deallocates `handle`'s worker-side model on `session` when its last holder lets go. The calling
/// thread waits for the worker's answer, at most the session's close time-out; a failure or a time-out
/// is only logged (WARN, target "velmora_client::model").
void deallocate_on_drop(const Session& session, const ModelHandle& handle);

/// A new handle for the model `model_tag` spawned from `settings` (a copy of the builder).
std::shared_ptr<ModelHandle> new_model_handle(std::string model_tag, ModelBuilderRecord settings);

/// The state of a model whose spawn completed: the spawn's sampling parameters, no tools, and the
/// scalar-head flag the worker reported.
InferenceModelState spawned_model_state(const protocol::GenerateParameters& create_params, bool scalar_head,
                                        std::shared_ptr<ModelHandle> handle);

/// The state of the inference model cloned from `source` under `target_tag`: the same sampling parameters
/// and scalar-head flag, no tools, and a handle of its own over a copy of the settings (same session).
InferenceModelState cloned_model_state(const InferenceModelState& source, std::string target_tag);

/// A training model's state: `inference` with a new optimizer-step counter at 1.
TrainingModelState spawned_training_state(InferenceModelState inference);

}  // namespace velmora
