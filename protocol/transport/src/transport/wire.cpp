// Client frame bytes and server frame reading.
#include "transport/wire.hpp"

#include "codec/compact.hpp"
#include "protocol/protocol_helpers.hpp"

namespace velmora::vurek {
namespace {

constexpr std::string_view kKindNames[] = {"Request", "StreamRequest", "Event", "Closed"};

/// A binary data message's bytes before its body: 00, the kind and the number's varint.
constexpr std::size_t kCompactPrefixMax = 12;
/// A binary body up to this size takes its prefix in front of it, in its own buffer (reserved for it):
/// moving a few hundred bytes costs less than a buffer of its own for the prefix. A larger body goes into
/// its frame as it is.
constexpr std::size_t kPrefixInFrontUpTo = 4096;

void append(std::vector<std::uint8_t>& out, std::string_view text) {
  out.insert(out.end(), text.begin(), text.end());
}

/// The bytes before a data message's body: binary 00 kind seq, JSON {"Data":{"<kind>":{"seq":N,"body":
/// (with room for a body of `body_size` after them).
std::vector<std::uint8_t> data_prefix(ClientKind kind, std::uint64_t seq, WireFormat format,
                                      std::size_t body_size) {
  std::vector<std::uint8_t> out;
  if (format == WireFormat::CompactBinary) {
    out.reserve(12 + body_size);
    codec::CompactWriter w(out);
    w.u8(0);
    w.u8(static_cast<std::uint8_t>(kind));
    w.varint(seq);
  } else {
    out.reserve(48 + body_size);
    append(out, R"({"Data":{")");
    append(out, kKindNames[static_cast<int>(kind)]);
    append(out, R"(":{"seq":)");
    append(out, std::to_string(seq));
    append(out, R"(,"body":)");
  }
  return out;
}

void data_suffix(std::vector<std::uint8_t>& out, WireFormat format) {
  if (format == WireFormat::Json) append(out, "}}}");
}

}  // namespace

boost::system::result<EncodedBody, CodecError> encode_request_body(const protocol::Request& request,
                                                                   WireFormat format) {
  EncodedBody body;
  if (format == WireFormat::CompactBinary) {
    // A long training request would otherwise grow its body several times over, copying it each time.
    const std::size_t hint = protocol::compact_body_size_hint(request);
    body.bytes.reserve(hint <= kPrefixInFrontUpTo ? hint + kCompactPrefixMax : hint);
    auto r = protocol::write_request_binary(request, body.bytes);
    if (!r) return CodecError{CodecError::Binary{r.error()}};
  } else {
    std::string json;
    auto r = protocol::write_request_json(request, json);
    if (!r) return CodecError{CodecError::Json{r.error().message}};
    body.bytes.assign(json.begin(), json.end());
  }
  return body;
}

Frame encode_request_frame(ClientKind kind, std::uint64_t seq, EncodedBody body, WireFormat format) {
  if (format == WireFormat::CompactBinary && body.bytes.size() <= kPrefixInFrontUpTo) {
    std::uint8_t prefix[kCompactPrefixMax] = {0, static_cast<std::uint8_t>(kind)};
    std::size_t n = 2;
    for (; seq >= 0x80; seq >>= 7) prefix[n++] = static_cast<std::uint8_t>(seq | 0x80);
    prefix[n++] = static_cast<std::uint8_t>(seq);
    body.bytes.insert(body.bytes.begin(), prefix, prefix + n);
    return Frame{{}, std::move(body.bytes), {}};
  }
  Frame frame{data_prefix(kind, seq, format, 0), std::move(body.bytes), {}};
  data_suffix(frame.tail, format);
  return frame;
}

std::vector<std::uint8_t> encode_event_frame(std::uint64_t seq, const protocol::CSE& event,
                                             WireFormat format) {
  auto out = data_prefix(ClientKind::Event, seq, format, 8);
  if (format == WireFormat::CompactBinary) {
    protocol::write_cse_binary(event, out);
  } else {
    std::string json;
    protocol::write_cse_json(event, json);
    append(out, json);
  }
  data_suffix(out, format);
  return out;
}

std::vector<std::uint8_t> encode_closed_frame(std::uint64_t seq, WireFormat format) {
  auto out = data_prefix(ClientKind::Closed, seq, format, 4);
  if (format == WireFormat::Json) append(out, "null");
  data_suffix(out, format);
  return out;
}

void encode_ack_frame(const protocol::Ack& ack, WireFormat format, std::vector<std::uint8_t>& out) {
  if (format == WireFormat::CompactBinary) {
    // The kind, the count's varint, and the room the list's writer asks for (ten bytes a number and for
    // its length): a smaller reserve would grow the vector once per acknowledgement.
    out.reserve(out.size() + 21 + 10 * ack.missing.size());
    codec::CompactWriter w(out);
    w.u8(1);
    w.varint(ack.rx_contig);
    w.u64_list(ack.missing);
  } else {
    append(out, R"({"Ack":{"rx_contig":)");
    append(out, std::to_string(ack.rx_contig));
    append(out, R"(,"missing":[)");
    for (std::size_t i = 0; i < ack.missing.size(); ++i) {
      if (i) out.push_back(',');
      append(out, std::to_string(ack.missing[i]));
    }
    append(out, "]}}");
  }
}

std::vector<std::uint8_t> encode_ack_frame(const protocol::Ack& ack, WireFormat format) {
  std::vector<std::uint8_t> out;
  encode_ack_frame(ack, format, out);
  return out;
}

protocol::ServerFrame read_text_message(std::string_view text) {
  auto frame = protocol::read_frame_json(text);
  if (frame) return std::move(*frame);
  return protocol::ServerFrame{
      protocol::ServerFrame::Data{protocol::ServerMessage{protocol::server_message::Raw{std::string(text)}}}};
}

boost::system::result<protocol::ServerFrame, CodecError> read_binary_message(
    std::span<const std::uint8_t> bytes, WireFormat format) {
  if (format == WireFormat::CompactBinary) {
    auto frame = protocol::read_frame_binary(bytes);
    if (!frame) return CodecError{CodecError::Binary{frame.error()}};
    return std::move(*frame);
  }
  std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (auto failure = codec::check_utf8(text)) return CodecError{CodecError::Utf8{*failure}};
  auto frame = protocol::read_frame_json(text);
  if (!frame) return CodecError{CodecError::Json{frame.error().text()}};
  return std::move(*frame);
}

}  // namespace velmora::vurek
