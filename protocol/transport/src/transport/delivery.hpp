// Handing what the server sends to whoever waits for it: reply slots, item channels, session events and
// the reliable-delivery bookkeeping. Shared by the read task and a caller's thread that reads the socket
// itself (`read_here`). No Asio here.
#pragma once

#include <optional>

#include "transport/transport.hpp"

namespace velmora::vurek {

VurekError lock_error();

/// Handles one frame from the server, of `bytes` on the wire: an acknowledgement (resends queued), or a data
/// message, released in sequence order and delivered, its acknowledgement offered. An error ends the read
/// task; `done` ends it with success (the server's close).
std::optional<VurekError> handle_frame(TransportState& state, protocol::ServerFrame& frame, std::size_t bytes,
                                       bool& done);

}  // namespace velmora::vurek
