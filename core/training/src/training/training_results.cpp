// What `optim_step` makes of the worker's answers.
#include "training/training_results.hpp"

#include <utility>
#include <variant>

#include "codec/debug_writer.hpp"
#include "codec/json_reader.hpp"
#include "telemetry/log.hpp"

namespace velmora {
namespace {

using namespace protocol;

// Every client-side failure in this file, both a refused step and an unreadable logs answer, is
// built through this one helper as the ClientError kind of RequestError.
RequestError client_error(std::string text) {
  return RequestError{RequestError::ClientError{std::move(text)}};
}

/// ["first", "second"]: each message quoted and escaped, so that a message holding ", " stays one.
std::string quoted_list(const std::vector<std::string>& messages) {
  std::string out = "[";
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (i) out += ", ";
    codec::append_debug_quoted(out, messages[i]);
  }
  out += ']';
  return out;
}

// The messages are joined raw, with no quoting, so ["a, b"] and ["a", "b"] give the same text.
// This is the form put into the ClientError, while quoted_list is used only for the warning.
std::string joined(const std::vector<std::string>& messages) {
  std::string out;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (i) out += ", ";
    out += messages[i];
  }
  return out;
}

/// One member after another until the closing brace; false on anything but a name and a number.
bool read_members(codec::JsonReader& reader, StepLogs& logs) {
  bool first = true;
  for (;;) {
    // A negative result means malformed input and rejects the whole object. Zero means no further
    // member, and end_map then decides whether the close is well formed.
    const int member = reader.next_key(first);
    if (member < 0) return false;
    if (member == 0) return reader.end_map();
    std::string name(reader.key());
    float value = 0;
    if (!reader.object_colon() || !reader.read_f32(value)) return false;
    // insert_or_assign lets a repeated name overwrite the earlier one, so {"a":1,"a":2} reads as a
    // = 2.
    logs.insert_or_assign(std::move(name), value);
  }
}

}  // namespace

boost::system::result<void, RequestError> judge_optim_step(
    boost::system::result<UnitResult, RequestError> reply, bool skip_nan_gradients) {
  // Transport-level request errors pass unchanged before the worker's answer is looked at,
  // whatever skip_nan_gradients says.
  if (!reply) return std::move(reply.error());
  std::optional<RequestError> failed = worker_result_to_request_result(std::move(*reply));
  if (!failed) return {};
  auto* worker = std::get_if<RequestError::WorkerError>(&failed->kind);
  // Only the WorkerError kind is open to skipping. Any other kind the conversion yields ends the
  // call as it is.
  if (!worker) return std::move(*failed);
  if (skip_nan_gradients) {
    VLOG_WARN("velmora_client::model", kSkippingOptimStep,
              telemetry::field("worker_messages", telemetry::display(quoted_list(worker->msg))));
    return {};
  }
  return client_error(joined(worker->msg));
}

std::optional<StepLogs> parse_step_logs(std::string_view text) {
  codec::JsonReader reader(text);
  if (reader.peek_non_ws() != '{' || !reader.enter()) return std::nullopt;
  reader.eat();
  StepLogs logs;
  if (!read_members(reader, logs)) return std::nullopt;
  reader.leave();
  // Anything but whitespace after the closing brace rejects the text, for example {"a":1} x or
  // {"a":1}{}. A negative peek means the input is used up.
  if (reader.peek_non_ws() >= 0) return std::nullopt;
  return logs;
}

boost::system::result<StepLogs, RequestError> read_step_logs_reply(
    boost::system::result<Response, RequestError> reply) {
  if (!reply) return std::move(reply.error());
  auto* text = std::get_if<reply::StringResponse>(&*reply);
  if (!text) return client_error(std::string(kUnparsableLogsResponse));
  if (auto logs = parse_step_logs(text->value)) return std::move(*logs);
  // The unreadable text is embedded verbatim between single quotes, so the caller sees exactly
  // what failed.
  return client_error(
      "Failed to parse Logs into HashMap<String, f32>. JSON string ... Probably there's a nan?'" +
      text->value + "'");
}

}  // namespace velmora
