// Tokenization and serialisation: texts, threads and token sequences converted by the model's worker.
#include "model_calls.hpp"
#include "model_methods.hpp"
#include "protocol/protocol_helpers.hpp"
#include "thread_common.hpp"

namespace velmora {
namespace {

/// (tokens, [(number, bytes), …], weights): a serialised thread without its fragment ranges.
py::Ref serialized_tuple(protocol::SerializedThread serialized) noexcept {
  // Splits the serialisation into tokens, patches and weights; the fragment ranges are discarded
  // here.
  protocol::SerializedThreadParts parts = protocol::serialized_thread_parts(std::move(serialized));
  // Each patch becomes (number, bytes), with its bytes copied into a new Python bytes object.
  py::Ref patches = py::build_list(parts.image_patches, [](const protocol::ImagePatchEntry& patch) {
    const auto bytes = patch.second.bytes();
    return py::build_tuple(py::build(patch.first), py::Ref::steal(PyBytes_FromStringAndSize(
                                                       reinterpret_cast<const char*>(bytes.data()),
                                                       static_cast<Py_ssize_t>(bytes.size()))));
  });
  py::Ref tokens = py::build(parts.tokens), weights = py::build(parts.weights);
  // Checked only after all three are built; if any build fails, an empty Ref is returned with that
  // failure's Python exception set.
  if (!tokens || !patches || !weights) return {};
  // `PyTuple_Pack` takes its own references, so the local Refs still drop theirs when they go out
  // of scope.
  return py::Ref::steal(PyTuple_Pack(3, tokens.get(), patches.get(), weights.get()));
}

}  // namespace

py::Async tokenize(InferenceReceiver self, std::string data) noexcept {
  const InferenceModelState& model = *self;
  auto tokens = co_await ask(model, tokenize_request(model, std::move(data)));
  if (!tokens) co_return raise_request_error(std::move(tokens.error()));
  co_return py::build(*tokens);
}

py::Async detokenize(InferenceReceiver self, std::vector<std::uint32_t> data) noexcept {
  const InferenceModelState& model = *self;
  auto text = co_await ask(model, detokenize_request(model, std::move(data)));
  if (!text) co_return raise_request_error(std::move(text.error()));
  co_return py::str(*text);
}

py::Async tokenize_thread(InferenceReceiver self, StringThreadArg thread) noexcept {
  const InferenceModelState& model = *self;
  // The worker returns only per-turn tokens; `paired_tokenized_thread` combines them with the
  // moved original turns.
  auto turns = co_await ask(model, tokenize_thread_request(model, thread.record.inner));
  if (!turns) co_return raise_request_error(std::move(turns.error()));
  co_return py::build_instance<TokenizedThreadClass>(
      TokenizedThreadRecord{paired_tokenized_thread(std::move(thread.record.inner), std::move(*turns)),
                            std::move(thread.record.metadata)});
}

/// Gives back the string thread a tokenized thread was made from; the worker is not asked.
py::Async detokenize_thread(InferenceReceiver self, TokenizedThreadArg thread) noexcept {
  (void)self;  // held until the body ends, as every model operation holds its model
  // `self` is not dereferenced; the conversion is done entirely on the client.
  co_return py::Ref::steal(
      new_string_thread(detokenized_thread(thread.record.inner), thread.record.metadata));
}

py::Async serialize_thread(InferenceReceiver self, StringThreadArg thread) noexcept {
  const InferenceModelState& model = *self;
  auto serialized = co_await ask(model, serialize_string_thread_request(model, thread.record.inner));
  if (!serialized) co_return raise_request_error(std::move(serialized.error()));
  // The string and tokenized variants return the same tuple shape through `serialized_tuple`.
  co_return serialized_tuple(std::move(*serialized));
}

py::Async serialize_tokenized_thread(InferenceReceiver self, TokenizedThreadArg thread) noexcept {
  const InferenceModelState& model = *self;
  auto serialized = co_await ask(model, serialize_tokenized_thread_request(model, thread.record.inner));
  if (!serialized) co_return raise_request_error(std::move(serialized.error()));
  co_return serialized_tuple(std::move(*serialized));
}

}  // namespace velmora
