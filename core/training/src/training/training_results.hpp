// What `optim_step` makes of the worker's answers: whether the call goes on after the step, and the
// step logs read from the logs answer. No Python here.
#pragma once

#include <boost/system/result.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "protocol/responses.hpp"
#include "worker_client/client.hpp"

namespace velmora {

/// The step logs: one value per statistic the worker names; a name given twice keeps its last value.
using StepLogs = std::unordered_map<std::string, float>;

inline constexpr std::string_view kSkippingOptimStep = "Skipping optimizer step due to NaN gradients";
/// The message of a logs answer of another kind than a text.
inline constexpr std::string_view kUnparsableLogsResponse = "Could not parse response";

/// The step's answer judged: success goes on to the logs request. A worker error goes on too when
/// `skip_nan_gradients` is set, after a WARN event on `velmora_client::model` with the fixed text and
/// the worker's messages (a real failure stays visible in the log); otherwise it ends the call with the
/// request error ClientError holding the messages joined by ", ". Other request errors pass unchanged.
boost::system::result<void, protocol::RequestError> judge_optim_step(
    boost::system::result<protocol::UnitResult, protocol::RequestError> reply, bool skip_nan_gradients);

/// Reads the step logs: one JSON object, whitespace around it allowed, whose member values are all
/// numbers, each rounded to 32 bits (integers straight, numbers with a fraction or an exponent through
/// 64 bits). Nothing for any other text.
std::optional<StepLogs> parse_step_logs(std::string_view text);

/// The logs answer read: the logs of a text answer, or the request error ClientError naming the
/// unreadable text, or "Could not parse response" for an answer of another kind; request errors pass
/// unchanged.
boost::system::result<StepLogs, protocol::RequestError> read_step_logs_reply(
    boost::system::result<protocol::Response, protocol::RequestError> reply);

}  // namespace velmora
