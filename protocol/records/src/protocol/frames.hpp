// The transport's framing records: numbered data messages, acknowledgements, and the client and
// server message kinds with the bodies they carry.
#pragma once

#include "codec/api.hpp"
#include "codec/declare.hpp"
#include "protocol/events.hpp"
#include "protocol/requests.hpp"
#include "protocol/responses.hpp"

#include <boost/describe.hpp>
#include <boost/system/result.hpp>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace velmora::protocol {

/// A data message: the sender's sequence number and the message itself.
template <class Body>
struct BodyWithSeq {
  std::uint64_t seq = 0;
  Body body{};
  bool operator==(const BodyWithSeq&) const = default;
  BOOST_DESCRIBE_CLASS(BodyWithSeq, (), (seq, body), (), ())
};

/// The body of a `Closed` message: null in JSON, nothing in binary.
using NoBody = std::monostate;

/// Acknowledgement: everything up to `rx_contig` arrived; `missing` lists the known gaps above it.
struct Ack {
  std::uint64_t rx_contig = 0;
  std::vector<std::uint64_t> missing;
  bool operator==(const Ack&) const = default;
};
BOOST_DESCRIBE_STRUCT(Ack, (), (rx_contig, missing))

/// Message kinds the client sends, by name.
namespace client_message {
using Request = Case<"Request", BodyWithSeq<protocol::Request>>;
using StreamRequest = Case<"StreamRequest", BodyWithSeq<protocol::Request>>;
using Event = Case<"Event", BodyWithSeq<CSE>>;
using Closed = Case<"Closed", BodyWithSeq<NoBody>>;
}  // namespace client_message

struct ClientMessage : std::variant<client_message::Request, client_message::StreamRequest,
                                    client_message::Event, client_message::Closed> {
  using variant::variant;
};

/// Message kinds the server sends, by name; `Raw` is a text without a sequence number.
namespace server_message {
using Response = Case<"Response", BodyWithSeq<ResponseWithId>>;
using StreamResponse = Case<"StreamResponse", BodyWithSeq<protocol::StreamResponse>>;
using Event = Case<"Event", BodyWithSeq<SSE>>;
using Raw = Case<"Raw", std::string>;
using Closed = Case<"Closed", BodyWithSeq<NoBody>>;
}  // namespace server_message

struct ServerMessage : std::variant<server_message::Response, server_message::StreamResponse,
                                    server_message::Event, server_message::Raw, server_message::Closed> {
  using variant::variant;
};

/// One websocket message of the transport: `Data` carrying a message, or `Ack`.
template <class Message>
struct Frame : std::variant<Case<"Data", Message>, Case<"Ack", Ack>> {
  using Data = Case<"Data", Message>;
  using AckCase = Case<"Ack", Ack>;
  using std::variant<Case<"Data", Message>, Case<"Ack", Ack>>::variant;
};

using ClientFrame = Frame<ClientMessage>;
using ServerFrame = Frame<ServerMessage>;

/// Reads one server frame from a whole text frame; only whitespace may follow it.
boost::system::result<ServerFrame, codec::JsonError> read_frame_json(std::string_view text);
/// Reads one server frame from the front of a binary frame; bytes after it are ignored.
boost::system::result<ServerFrame, codec::CompactError> read_frame_binary(
    std::span<const std::uint8_t> bytes);

/// Appends a client frame's compact binary form; fails only when an image inside cannot be encoded.
boost::system::result<void, codec::CompactError> write_frame_binary(const ClientFrame& frame,
                                                                    std::vector<std::uint8_t>& out);
/// Appends a client frame's worker JSON; fails only when an image inside cannot be encoded.
boost::system::result<void, codec::WriteError> write_frame_json(const ClientFrame& frame, std::string& out);

}  // namespace velmora::protocol

template <class Body>
struct velmora::codec::RecordOptions<velmora::protocol::BodyWithSeq<Body>> {
  static constexpr std::string_view name = "BodyWithSeq";
};

VELMORA_CODEC_EXTERN(velmora::protocol::Ack);
VELMORA_CODEC_EXTERN(velmora::protocol::ClientMessage);
VELMORA_CODEC_EXTERN(velmora::protocol::ServerMessage);
VELMORA_CODEC_EXTERN(velmora::protocol::ClientFrame);
VELMORA_CODEC_EXTERN(velmora::protocol::ServerFrame);
VELMORA_CODEC_EXTERN(velmora::protocol::BodyWithSeq<velmora::protocol::ResponseWithId>);
VELMORA_CODEC_EXTERN(velmora::protocol::BodyWithSeq<velmora::protocol::StreamResponse>);
VELMORA_CODEC_EXTERN(velmora::protocol::BodyWithSeq<velmora::protocol::SSE>);
VELMORA_CODEC_EXTERN(velmora::protocol::BodyWithSeq<velmora::protocol::NoBody>);
