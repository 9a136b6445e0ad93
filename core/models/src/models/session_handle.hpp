// The session that builders and model objects send their requests through.
#pragma once

#include <memory>

namespace velmora {

/// The state of one open worker session, shared by its `VelmoraClient`, the builders it made and every
/// model spawned from them; the worker-side models live while some holder needs the session.
struct Session;
using SessionHandle = std::shared_ptr<Session>;

}  // namespace velmora
