// Codecs of the session events, instantiated once.
#include "protocol/events.hpp"

#include "codec/codec.hpp"

namespace velmora::protocol {

void write_cse_binary(const CSE& event, std::vector<std::uint8_t>& out) {
  // A job request holds only integers: the writer has nothing that could refuse.
  (void)codec::append_compact(event, out);
}

void write_cse_json(const CSE& event, std::string& out) { (void)codec::append_json(event, out); }

boost::system::result<SSE, codec::JsonError> read_sse_json(std::string_view text) {
  return codec::from_json<SSE>(text);
}

boost::system::result<SSE, codec::CompactError> read_sse_binary(std::span<const std::uint8_t> bytes) {
  return codec::from_compact<SSE>(bytes);
}

}  // namespace velmora::protocol

VELMORA_CODEC_DERIVE(velmora::protocol::CSE)
VELMORA_CODEC_DERIVE(velmora::protocol::SSE)

VELMORA_CODEC_INSTANTIATE(velmora::protocol::JobRequest);
VELMORA_CODEC_INSTANTIATE(velmora::protocol::CSE);
VELMORA_CODEC_INSTANTIATE(velmora::protocol::SSE);
