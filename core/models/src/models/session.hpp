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
};

}  // namespace velmora
