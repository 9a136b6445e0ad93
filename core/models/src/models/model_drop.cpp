// The deallocation of a worker-side model when the last holder of its handle lets go: the releasing
// thread waits for the worker's answer, at most until the session's blocking deadline.
#include <fmt/format.h>

#include "fatal/panic.hpp"
#include "models/model_requests.hpp"
#include "models/model_state.hpp"
#include "models/session.hpp"
#include "telemetry/log.hpp"
#include "worker_client/client.hpp"

namespace velmora {
namespace {

/// The structural form of a wait that ran out, shaped as the request errors' multi-line forms are.
std::string timeout_form(std::chrono::milliseconds limit) {
  const auto ms = limit.count();
  return fmt::format("Timeout(\n    {},\n)",
                     ms % 1000 == 0 ? fmt::format("{}s", ms / 1000) : fmt::format("{}ms", ms));
}

}  // namespace

void deallocate_on_drop(const Session& session, const ModelHandle& handle) {
  // The wait parks this thread until a runtime thread delivers the reply: never on one of those.
  if (session.runtime->on_runtime_thread())
    velmora::panic("can call blocking only when running on the multi-threaded runtime");
  // Shared with the session's other blocking waits: drops on a session that has stopped answering wait
  // one close time-out together, not one each.
  const auto deadline = protocol::blocking_deadline(session.client);
  auto call = dealloc_request(handle);
  protocol::TypedReply<protocol::reply::Result> reply(session.client, std::move(call.request));
  // The interpreter lock, when this thread holds it, stays held: the session's threads never need it.
  auto outcome = protocol::block_on_reply(reply, deadline);
  std::optional<std::string> cause;
  if (!outcome)
    cause = timeout_form(session.client.close_timeout);
  else if (!*outcome)
    cause = outcome->error().debug(true);
  else if (auto error = protocol::worker_result_to_request_result(std::move(**outcome)))
    cause = error->debug(true);
  if (cause) VLOG_WARN("velmora_client::model", "Error when deallocating model in drop: " + *cause);
}

}  // namespace velmora
