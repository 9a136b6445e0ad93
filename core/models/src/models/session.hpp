// The record of one open worker session, shared by its `VelmoraClient`, builders and models.
#pragma once

#include <memory>
#include <string>

#include "models/session_handle.hpp"
#include "runtime/runtime.hpp"
#include "worker_client/client.hpp"

namespace velmora {

struct Session {
  std::string project;  // as `get_client` resolved it; requests that name the project use it
  // The runtime is declared before the client so that the client goes first: releasing it cancels
  // the session's tasks, then the runtime ends its threads.
  std::shared_ptr<runtime::Runtime> runtime;
  protocol::KestrionClient client;

  /// True in a process forked from the one that opened the session: its socket and tasks are the
  /// parent's, and nothing may be sent or waited for through it here.
  bool inherited() const noexcept { return runtime && runtime->inherited(); }
};

/// Shares `session` among its holders. When the last one lets go in a forked child, the session is left
/// as it is: releasing it would cancel the parent's tasks through locks that threads the child does not
/// have may hold.
SessionHandle share_session(Session session);

}  // namespace velmora
