// Generation: a conversation or a prompt extended by the model, at the text or the token level, tool
// threads and rewards spread over tokens.
#include "model_calls.hpp"
#include "model_methods.hpp"
#include "protocol/protocol_helpers.hpp"
#include "thread_common.hpp"

namespace velmora {

py::Async generate(InferenceReceiver self, StringThreadArg thread, bool return_timings) noexcept {
  const InferenceModelState& model = *self;
  // The request is built from the thread and sent before inner is moved into weighed_for_answer
  // below, so this order must be kept.
  auto asked = ask(model, chat_request(model, thread.record.inner));  // sent here
  // The answer's weights for the earlier turns, worked out while the request travels.
  protocol::StringThread weighed = weighed_for_answer(std::move(thread.record.inner));
  auto reply = co_await asked;
  // A failed request ends the body with VelmoraError raised.
  if (!reply) co_return raise_request_error(std::move(reply.error()));
  GeneratedThread made =
      generated_thread(std::move(weighed), std::move(*reply), model.create_params, return_timings);
  py::Ref object = py::Ref::steal(new_string_thread(std::move(made.thread), thread.record.metadata));
  // Without timings, or when building the thread failed, only the thread or null is returned.
  if (!return_timings || !object) co_return object;
  py::Ref timings =
      made.timings ? py::build_instance<TimingsClass>(std::move(*made.timings)) : py::Ref::borrow(Py_None);
  co_return py::build_tuple(std::move(object), std::move(timings));
}

py::Async raw_string_create(InferenceReceiver self, std::string prompt) noexcept {
  const InferenceModelState& model = *self;
  auto reply = co_await ask(model, string_create_request(model, std::move(prompt)));
  if (!reply) co_return raise_request_error(std::move(reply.error()));
  // The reply's text fragments are joined into one string.
  co_return py::str(protocol::concat_text_fragments(reply->fragments));
}

py::Async generate_tokens(InferenceReceiver self, StringThreadArg thread) noexcept {
  const InferenceModelState& model = *self;
  // Three requests, one after the other: tokenize the thread, generate, detokenize the answer.
  auto turns = co_await ask(model, tokenize_thread_request(model, thread.record.inner));
  // Each of the three requests ends the body at its first failure, and later requests are not
  // sent.
  if (!turns) co_return raise_request_error(std::move(turns.error()));
  protocol::TokenizedThread tokenized =
      paired_tokenized_thread(std::move(thread.record.inner), std::move(*turns));
  // tokenized is only read here, then moved into the answered thread together with the generated
  // tokens and their text.
  auto generated = co_await ask(model, tokenized_chat_request(model, tokenized));
  if (!generated) co_return raise_request_error(std::move(generated.error()));
  auto text = co_await ask(model, detokenize_request(model, generated->data));
  if (!text) co_return raise_request_error(std::move(text.error()));
  protocol::TokenizedThread answered =
      answered_tokenized_thread(std::move(tokenized), std::move(generated->data), std::move(*text),
                                std::move(generated->parsed_completion), model.create_params);
  co_return py::build_instance<TokenizedThreadClass>(
      TokenizedThreadRecord{std::move(answered), std::move(thread.record.metadata)});
}

py::Async raw_token_create(InferenceReceiver self, std::vector<std::uint32_t> prompt) noexcept {
  const InferenceModelState& model = *self;
  auto reply = co_await ask(model, token_create_request(model, std::move(prompt)));
  if (!reply) co_return raise_request_error(std::move(reply.error()));
  // The generated token IDs are returned as a Python list.
  co_return py::build(reply->data);
}

py::Async thread_with_tools(InferenceReceiver self, StringThreadArg thread,
                            std::vector<std::string> tool_uris) noexcept {
  const InferenceModelState& model = *self;
  auto turns =
      co_await ask(model, thread_with_tools_request(model, thread.record.inner, std::move(tool_uris)));
  if (!turns) co_return raise_request_error(std::move(turns.error()));
  // The metadata of the given thread is carried over to the thread the tools produced.
  co_return py::Ref::steal(
      new_string_thread(tool_thread(std::move(*turns)), std::move(thread.record.metadata)));
}

py::Async char_to_token_rewards(InferenceReceiver self, std::string text,
                                std::vector<float> char_rewards) noexcept {
  const InferenceModelState& model = *self;
  auto rewards =
      co_await ask(model, char_to_token_rewards_request(model, std::move(text), std::move(char_rewards)));
  if (!rewards) co_return raise_request_error(std::move(rewards.error()));
  // One reward per token, as the worker spread the character rewards over the tokens.
  co_return py::build(*rewards);
}

}  // namespace velmora
