// Session events: the client's job request and the server's log lines, session id and errors.
#pragma once

#include "codec/api.hpp"
#include "codec/codec_decl.hpp"
#include "codec/declare.hpp"
#include "codec/values.hpp"

#include <boost/describe.hpp>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace velmora::protocol {

using codec::Case;

/// The resources a session asks for when it opens.
struct JobRequest {
  codec::Size num_gpus;
  bool operator==(const JobRequest&) const = default;
};
BOOST_DESCRIBE_STRUCT(JobRequest, (), (num_gpus))

/// The event cases by name: `sse::SessionId{uuid}`, `std::get_if<sse::Log>(&event)`.
namespace cse {
using JobRequest = Case<"JobRequest", protocol::JobRequest>;
}  // namespace cse
namespace sse {
using Log = Case<"Log", std::string>;
using SessionId = Case<"SessionId", codec::Uuid>;
using Error = Case<"Error", std::string>;
}  // namespace sse

/// Client-sent session event.
struct CSE : std::variant<cse::JobRequest> {
  using variant::variant;
};

/// Server-sent session event.
struct SSE : std::variant<sse::Log, sse::SessionId, sse::Error> {
  using variant::variant;
};

/// Appends the compact binary form of a client event (it cannot fail).
void write_cse_binary(const CSE& event, std::vector<std::uint8_t>& out);
/// Appends the worker JSON of a client event ({"JobRequest":{"num_gpus":N}}).
void write_cse_json(const CSE& event, std::string& out);

/// Reads one server event from a whole JSON text.
boost::system::result<SSE, codec::JsonError> read_sse_json(std::string_view text);
/// Reads one server event from the front of `bytes`; bytes after it are ignored.
boost::system::result<SSE, codec::CompactError> read_sse_binary(std::span<const std::uint8_t> bytes);

}  // namespace velmora::protocol

/// Compiled once, in events.cpp; the frames call them there.
VELMORA_CODEC_DECLARE(velmora::protocol::CSE);
VELMORA_CODEC_DECLARE(velmora::protocol::SSE);

VELMORA_CODEC_EXTERN(velmora::protocol::JobRequest);
VELMORA_CODEC_EXTERN(velmora::protocol::CSE);
VELMORA_CODEC_EXTERN(velmora::protocol::SSE);
