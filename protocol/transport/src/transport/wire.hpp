// The bytes of client frames, built around request bodies encoded when the request was submitted,
// and the reading of server frames from websocket messages.
#pragma once

#include <boost/system/result.hpp>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "protocol/frames.hpp"
#include "transport/config.hpp"
#include "transport/errors.hpp"

namespace velmora::vurek {

/// A request's body in the session's wire format, ready to be framed under any number.
struct EncodedBody {
  std::vector<std::uint8_t> bytes;
};

/// Kinds of client data messages.
enum class ClientKind : std::uint8_t { Request = 0, StreamRequest = 1, Event = 2, Closed = 3 };

/// Encodes a request's body; fails when an image inside cannot be encoded.
boost::system::result<EncodedBody, CodecError> encode_request_body(const protocol::Request& request,
                                                                   WireFormat format);

/// A client frame as it goes on the wire: the bytes before a request's body, the body, and the bytes
/// after it, written one after the other as one message. The body is moved in, never copied: a long
/// request is held once. A frame without a body is all head.
struct Frame {
  std::vector<std::uint8_t> head;
  std::vector<std::uint8_t> body;
  std::vector<std::uint8_t> tail;

  std::size_t size() const { return head.size() + body.size() + tail.size(); }
};

/// A data frame around an encoded request body.
Frame encode_request_frame(ClientKind kind, std::uint64_t seq, EncodedBody body, WireFormat format);
std::vector<std::uint8_t> encode_event_frame(std::uint64_t seq, const protocol::CSE& event,
                                             WireFormat format);
std::vector<std::uint8_t> encode_closed_frame(std::uint64_t seq, WireFormat format);
std::vector<std::uint8_t> encode_ack_frame(const protocol::Ack& ack, WireFormat format);
/// The same bytes appended to `out`.
void encode_ack_frame(const protocol::Ack& ack, WireFormat format, std::vector<std::uint8_t>& out);

/// A text message: a JSON frame, or else the whole text as `Raw` (in either format).
protocol::ServerFrame read_text_message(std::string_view text);
/// A binary message in the session's format.
boost::system::result<protocol::ServerFrame, CodecError> read_binary_message(
    std::span<const std::uint8_t> bytes, WireFormat format);

}  // namespace velmora::vurek
