// Spawning with progress: the builder's spawn methods and the two future classes, whose `get` gives
// the model once the worker has finished spawning it.
#include "bridge/task.hpp"
#include "model_calls.hpp"
#include "model_methods.hpp"
#include "model_objects.hpp"

namespace velmora {
namespace {

/// `co_await NextSpawnMessage{future}`: the next progress value of a spawn, read from its stream; 1.0 at
/// once when the spawn is complete (nothing more is read then).
class NextSpawnMessage final : public py::Awaitable {
 public:
  explicit NextSpawnMessage(SpawnFutureRecord& future) : future_(future) {}

  bool poll(const py::WakeHandle& waker) override {
    if (result_) return true;
    if (future_.progress == 1.0f) {
      result_.emplace(1.0f);
      return true;
    }
    std::optional<protocol::ResponseResult> item;
    // In a forked child the stream's sender is the parent's read task: the stream ends here, as with a
    // closed session, instead of waiting for items that never come.
    const bool inherited = future_.handle && future_.handle->client && future_.handle->client->inherited();
    if (!inherited && future_.items.poll_recv(waker, item) == runtime::PollState::pending) return false;
    result_.emplace(next_spawn_progress(future_.progress, std::move(item)));
    return true;
  }
  FaultOr<float> await_resume() { return std::move(*result_); }

 private:
  SpawnFutureRecord& future_;
  std::optional<FaultOr<float>> result_;
};

/// Sends the spawn over the builder's session and wraps its stream in a new future of class `Future`;
/// nothing waits for the worker.
template <class Future>
py::Ref start_spawn(const ModelBuilderRecord& builder, std::string name, protocol::Spawn spawn) noexcept {
  auto items =
      submit_stream(builder.client.get(), protocol::Request{protocol::request::Spawn{std::move(spawn)}});
  if (!items) return raise_request_error(std::move(items.error()));
  return py::build_instance<Future>(SpawnFutureRecord{builder.inf_info.create_params, std::move(*items), 0.0f,
                                                      new_model_handle(std::move(name), builder)});
}

template <class Future>
py::Async await_progress(py::Exclusive<Future> self) noexcept {
  auto progress = co_await NextSpawnMessage{*self};
  if (!progress) co_return raise_fault(std::move(progress.error()));
  co_return py::build(*progress);
}

/// The model of a complete spawn: reads the stream until the final result, and only then asks the
/// worker for the model's information.
template <class Future, bool Training>
py::Async get_model(py::Exclusive<Future> self) noexcept {
  SpawnFutureRecord& future = *self;
  while (future.progress != 1.0f) {
    auto progress = co_await NextSpawnMessage{future};
    if (!progress) co_return raise_fault(std::move(progress.error()));
  }
  auto info = co_await ask(*future.handle, model_info_request(*future.handle));
  if (!info) co_return raise_request_error(std::move(info.error()));
  InferenceModelState state = spawned_model_state(future.create_params, info->scalar_head, future.handle);
  if constexpr (Training)
    co_return py::Ref::steal(new_training_model_object(spawned_training_state(std::move(state))));
  else
    co_return py::Ref::steal(new_inference_model_object(std::move(state)));
}

template <class Future, bool Training>
struct FutureMethods {
  using M = py::Methods<Future>;
  static inline PyMethodDef table[] = {
      M::template def<"_await_progress", await_progress<Future>>,
      M::template def<"get", get_model<Future, Training>>,
      {},
  };
};

}  // namespace

py::Async spawn_train_with_progress(py::Shared<ModelBuilderClass> self, std::string name,
                                    std::uint32_t max_batch_size) noexcept {
  co_return start_spawn<SpawnTrainingFutureClass>(*self, name, training_spawn(*self, name, max_batch_size));
}

py::Async spawn_inference_with_progress(py::Shared<ModelBuilderClass> self, std::string name) noexcept {
  co_return start_spawn<SpawnInferenceFutureClass>(*self, name, inference_spawn(*self, name));
}

const py::ClassSpec SpawnTrainingFutureClass::spec{.methods =
                                                       FutureMethods<SpawnTrainingFutureClass, true>::table};
const py::ClassSpec SpawnInferenceFutureClass::spec{
    .methods = FutureMethods<SpawnInferenceFutureClass, false>::table};

}  // namespace velmora
