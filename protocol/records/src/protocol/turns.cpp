// Encodings of turns, fragments, weights, tokenized turns and images; the turn constructors.
#include "protocol/turns.hpp"

#include "codec/codec.hpp"

namespace velmora::protocol {

// Builds a turn holding exactly one Text fragment, the case FragmentList keeps in place without a
// heap list; the text is moved into the fragment's shared text.
Turn text_turn(std::string role, std::string text) {
  Turn t;
  t.role = std::move(role);
  t.content.emplace_back(fragment::Text{std::move(text)});
  return t;
}

// These three helpers differ only in the role string they pass to text_turn.
Turn user_turn(std::string text) { return text_turn("user", std::move(text)); }
Turn system_turn(std::string text) { return text_turn("system", std::move(text)); }
Turn assistant_turn(std::string text) { return text_turn("assistant", std::move(text)); }

// Gives a turn with role "tool" and one ToolResponse fragment; an absent call_id stays empty in
// the record rather than becoming an empty string.
Turn tool_turn(std::string content, std::optional<std::string> call_id) {
  Turn t;
  t.role = "tool";
  t.content.emplace_back(fragment::ToolResponse{{std::move(call_id), std::move(content)}});
  return t;
}

// The ids vector is moved in, so the caller's vector is left moved-from.
TokenizedTurn assistant_tokenized_turn(std::vector<std::uint32_t> ids) {
  TokenizedTurn t;
  t.role = "assistant";
  t.content = std::move(ids);
  return t;
}

}  // namespace velmora::protocol

namespace velmora::codec {

using protocol::Image;
using protocol::ImagePatch;
using protocol::TokenizedTurn;
using protocol::TurnContentFragment;

// ------------------------------------------------------------------ Image

void Codec<Image>::write_json(JsonWriter& w, const Image& image) {
  // Encoding can be refused, as for an image with no pixels; the writer is then failed with the
  // image error and no bytes of this value are written.
  auto encoded = protocol::encode_qoi_for_wire(image);
  if (!encoded) return w.fail(protocol::image_write_error());
  w.u8_list(*encoded);
}

// The JSON form is a list of byte values; they are read in full first and then QOI-decoded, so a
// malformed image is reported at the reader's current position with the decoder's own error text.
bool Codec<Image>::read_json(JsonReader& r, Image& image) {
  std::vector<std::uint8_t> bytes;
  if (!Codec<std::vector<std::uint8_t>>::read_json(r, bytes)) return false;
  auto decoded = protocol::decode_qoi(bytes);
  if (!decoded) {
    return r.fail_here(decoded.error().display());
  }
  image = std::move(*decoded);
  return true;
}

// Unlike the JSON path, the binary writer's failure carries no message.
void Codec<Image>::write_compact(CompactWriter& w, const Image& image) {
  auto encoded = protocol::encode_qoi_for_wire(image);
  if (!encoded) return w.fail();
  w.bytes(*encoded);
}

// Bytes that read as a byte string but fail QOI decoding become ValueRejected rather than a
// decoder message.
bool Codec<Image>::read_compact(CompactReader& r, Image& image) {
  std::vector<std::uint8_t> bytes;
  if (!r.bytes(bytes)) return false;
  auto decoded = protocol::decode_qoi(bytes);
  if (!decoded) return r.fail(CompactErrorKind::ValueRejected);
  image = std::move(*decoded);
  return true;
}

// The placeholder never shows pixels, whatever the image's size.
void Codec<Image>::write_debug(DebugWriter& w, const Image&) { w.raw("Image"); }

// ------------------------------------------------------------------ ImagePatch

void Codec<ImagePatch>::write_json(JsonWriter& w, const ImagePatch& p) { w.u8_list(p.bytes()); }

// Patch bytes are taken as they are, with no check of their content; each read gives the patch a
// new buffer of its own.
bool Codec<ImagePatch>::read_json(JsonReader& r, ImagePatch& p) {
  std::vector<std::uint8_t> bytes;
  if (!Codec<std::vector<std::uint8_t>>::read_json(r, bytes)) return false;
  p = ImagePatch(std::move(bytes));
  return true;
}

// Written as a plain byte string, the same length-prefixed form the binary image path uses.
void Codec<ImagePatch>::write_compact(CompactWriter& w, const ImagePatch& p) { w.bytes(p.bytes()); }

bool Codec<ImagePatch>::read_compact(CompactReader& r, ImagePatch& p) {
  std::vector<std::uint8_t> bytes;
  if (!r.bytes(bytes)) return false;
  p = ImagePatch(std::move(bytes));
  return true;
}

// Only the byte count is shown: a 3-byte patch prints as ImagePatch(3B).
void Codec<ImagePatch>::write_debug(DebugWriter& w, const ImagePatch& p) {
  w.raw("ImagePatch(");
  w.u64(p.size());
  w.raw("B)");
}

// ------------------------------------------------------------------ TurnContentFragment

void OwnForms<TurnContentFragment>::write_debug(DebugWriter& w, const TurnContentFragment& f) {
  // An Image fragment prints as the bare case name, so no pixel data reaches the diagnostic form;
  // every other case goes through the enum's usual form.
  if (std::holds_alternative<protocol::fragment::Image>(f)) return w.raw("Image");
  EnumCodec<TurnContentFragment>::write_debug(w, f);
}

// ------------------------------------------------------------------ TokenizedTurn

// Token ids in full, image patches as their count.
void OwnForms<TokenizedTurn>::write_debug(DebugWriter& w, const TokenizedTurn& t) {
  // With two entries in image_patches, this part reads "image_patches: 2 image patches".
  w.raw("TokenizedTurn { role: ");
  w.text(t.role);
  w.raw(", content: ");
  Codec<std::vector<std::uint32_t>>::write_debug(w, t.content);
  w.raw(", image_patches: ");
  w.u64(t.image_patches.size());
  w.raw(" image patches, fragment_ranges: ");
  Codec<std::vector<TokenRange>>::write_debug(w, t.fragment_ranges);
  w.raw(" }");
}

}  // namespace velmora::codec

// The same seven types are listed in turns.hpp with VELMORA_CODEC_EXTERN; keep the two lists
// matched when a type is added or removed.
VELMORA_CODEC_INSTANTIATE(velmora::protocol::ImagePatch);
VELMORA_CODEC_INSTANTIATE(velmora::protocol::TurnContentFragment);
VELMORA_CODEC_INSTANTIATE(velmora::protocol::TurnWeight);
VELMORA_CODEC_INSTANTIATE(velmora::protocol::Turn);
VELMORA_CODEC_INSTANTIATE(velmora::protocol::TokenizedTurn);
VELMORA_CODEC_INSTANTIATE(velmora::protocol::SerializedThread);
VELMORA_CODEC_INSTANTIATE(velmora::protocol::StringThread);
