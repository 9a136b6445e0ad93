// Codecs of the transport frames, instantiated once.
#include "protocol/frames.hpp"

#include "codec/codec.hpp"

namespace velmora::protocol {

// Parses the whole text as one ServerFrame through the shared JSON codec, so the error is the
// codec's own JSON failure.
boost::system::result<ServerFrame, codec::JsonError> read_frame_json(std::string_view text) {
  return codec::from_json<ServerFrame>(text);
}

boost::system::result<ServerFrame, codec::CompactError> read_frame_binary(
    std::span<const std::uint8_t> bytes) {
  return codec::from_compact<ServerFrame>(bytes);
}

boost::system::result<void, codec::CompactError> write_frame_binary(const ClientFrame& frame,
                                                                    std::vector<std::uint8_t>& out) {
  // Nothing of a refused frame stays in the caller's buffer.
  std::size_t size = out.size();
  // append_compact writes directly onto the end of `out`, so a failure partway through would leave
  // a partial frame behind; the saved length is what the resize goes back to.
  auto r = codec::append_compact(frame, out);
  if (!r) out.resize(size);
  return r;
}

boost::system::result<void, codec::WriteError> write_frame_json(const ClientFrame& frame, std::string& out) {
  // The JSON writer uses the same rollback. For example, a string holding 10 bytes still holds
  // exactly those 10 bytes after a failed append.
  std::size_t size = out.size();
  auto r = codec::append_json(frame, out);
  if (!r) out.resize(size);
  return r;
}

}  // namespace velmora::protocol

// These lines match the VELMORA_CODEC_EXTERN declarations in the header, so the codecs for these
// frame and body types are compiled in this one translation unit.
VELMORA_CODEC_INSTANTIATE(velmora::protocol::Ack);
VELMORA_CODEC_INSTANTIATE(velmora::protocol::ClientMessage);
VELMORA_CODEC_INSTANTIATE(velmora::protocol::ServerMessage);
VELMORA_CODEC_INSTANTIATE(velmora::protocol::ClientFrame);
VELMORA_CODEC_INSTANTIATE(velmora::protocol::ServerFrame);
VELMORA_CODEC_INSTANTIATE(velmora::protocol::BodyWithSeq<velmora::protocol::ResponseWithId>);
VELMORA_CODEC_INSTANTIATE(velmora::protocol::BodyWithSeq<velmora::protocol::StreamResponse>);
VELMORA_CODEC_INSTANTIATE(velmora::protocol::BodyWithSeq<velmora::protocol::SSE>);
VELMORA_CODEC_INSTANTIATE(velmora::protocol::BodyWithSeq<velmora::protocol::NoBody>);
