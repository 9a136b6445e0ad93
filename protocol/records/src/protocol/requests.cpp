// Encodings of the worker requests, the spawn constructor and the data-message body writers.
#include "protocol/requests.hpp"

#include "codec/codec.hpp"
#include "protocol/protocol_helpers.hpp"
#include "telemetry/log.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace velmora::protocol {

Spawn new_spawn(std::string model_tag, std::optional<std::string> model_config,
                std::optional<std::string> model_path, std::uint32_t tp, std::uint32_t pp, std::uint32_t dp,
                std::string tokenizer, bool tokenizer_pretrained, std::uint32_t kv_cache_len,
                std::uint32_t max_seqlen, std::uint32_t num_adapters,
                std::optional<std::uint32_t> max_tokens_in_inf_batch,
                std::optional<std::uint32_t> max_tokens_in_train_batch, bool is_trainable,
                std::optional<std::string> extra_params, std::optional<std::string> api_key,
                std::optional<SpeculativeDecodingConfig> spec_dec, std::optional<std::string> endpoint) {
  // Read once per call, before anything else, and used only when the caller gives no inference
  // batch limit.
  const std::uint32_t default_inf_batch = default_max_tokens_in_inf_batch();
  // Without an explicit training limit this equals max_seqlen, so the warning below fires only for
  // an explicit limit under it. For example, max_seqlen 8192 with a limit of 4096 warns and gives
  // max_seqlen_train 4096, while max_tokens_in_train_batch keeps 4096.
  const std::uint32_t train_batch = max_tokens_in_train_batch.value_or(max_seqlen);
  if (train_batch < max_seqlen) {
    VLOG_WARN("kestrion_shared::requests",
              fmt::format("{}: max_seqlen_train will be limited by max_tokens_in_train_batch {}<{}",
                          model_tag, train_batch, max_seqlen));
  }
  Spawn s;
  s.model_tag = std::move(model_tag);
  s.model_config = std::move(model_config);
  s.model_path = std::move(model_path);
  s.tp = tp;
  s.pp = pp;
  s.dp = dp;
  s.tokenizer = std::move(tokenizer);
  s.tokenizer_pretrained = tokenizer_pretrained;
  s.kv_cache_len = kv_cache_len;
  s.max_seqlen_train = std::min(train_batch, max_seqlen);
  // The inference sequence length never exceeds the KV cache: kv_cache_len 2048 with max_seqlen
  // 8192 gives 2048.
  s.max_seqlen_inf = std::min(kv_cache_len, max_seqlen);
  s.num_adapters = num_adapters;
  // Both a given limit and the default are capped by the KV cache. With no limit given and the
  // variable unset (4096), kv_cache_len 2048 gives 2048.
  s.max_tokens_in_inf_batch = std::min(kv_cache_len, max_tokens_in_inf_batch.value_or(default_inf_batch));
  s.max_tokens_in_train_batch = train_batch;
  // Fields that are not parameters get fixed values, so every Spawn built here has no LoRA spawn,
  // no ranks, a vocab_size of 0 and both flags false.
  s.is_bidirectional = false;
  s.is_trainable = is_trainable;
  s.spawn_lora = std::nullopt;
  s.override_with_scalar_head = false;
  s.api_key = std::move(api_key);
  s.ranks = std::nullopt;
  s.vocab_size = 0;
  s.extra_params = std::move(extra_params);
  s.spec_dec = std::move(spec_dec);
  s.endpoint = std::move(endpoint);
  s.eagle3_draft = false;
  return s;
}

boost::system::result<void, codec::WriteError> write_request_json(const Request& request, std::string& out) {
  return codec::append_json(request, out);
}

boost::system::result<void, codec::CompactError> write_request_binary(const Request& request,
                                                                      std::vector<std::uint8_t>& out) {
  return codec::append_compact(request, out);
}

boost::system::result<void, codec::WriteError> write_body_with_seq_json(std::string_view kind,
                                                                        std::uint64_t seq,
                                                                        const Request& request,
                                                                        std::string& out) {
  // The envelope is written by hand around the request codec: kind "StreamRequest" with seq 7
  // gives {"StreamRequest":{"seq":7,"body":...}}. Write failures are kept in the writer and
  // checked once at the end, so out may already hold part of the message when an error is
  // returned.
  codec::JsonWriter w(out);
  w.raw('{');
  w.string(kind);
  w.raw(":{\"seq\":");
  w.u64(seq);
  w.raw(",\"body\":");
  codec::Codec<Request>::write_json(w, request);
  w.raw("}}");
  if (w.failed()) return codec::WriteError{w.failure()};
  return {};
}

boost::system::result<void, codec::CompactError> write_body_with_seq_binary(std::uint32_t kind,
                                                                            std::uint64_t seq,
                                                                            const Request& request,
                                                                            std::vector<std::uint8_t>& out) {
  codec::CompactWriter w(out);
  // Same order as the JSON form, but the kind is a variant index, such as kStreamRequestKind 1,
  // and seq is a varint.
  w.variant_index(kind);
  w.varint(seq);
  codec::Codec<Request>::write_compact(w, request);
  // Any failure during the compact write is reported as EncodeFailed, whatever its cause.
  if (w.failed()) return codec::CompactError{codec::CompactErrorKind::EncodeFailed};
  return {};
}

}  // namespace velmora::protocol

namespace velmora::codec {

using protocol::FloatList;

void Codec<FloatList>::write_json(JsonWriter& w, const FloatList& v) {
  // An unmasked list goes out in one call; a masked one goes element by element, writing only the
  // values that for_each yields.
  if (!v.masked()) return w.f32_list(v.values());
  w.raw('[');
  bool first = true;
  v.for_each([&](float x) {
    w.element(first);
    w.f32(x);
  });
  w.raw(']');
}

bool Codec<FloatList>::read_json(JsonReader& r, FloatList& v) {
  // Both readers decode a plain float vector and rebuild the FloatList from it through its
  // constructor.
  std::vector<float> values;
  if (!Codec<std::vector<float>>::read_json(r, values)) return false;
  v = FloatList(std::move(values));
  return true;
}

void Codec<FloatList>::write_compact(CompactWriter& w, const FloatList& v) {
  if (!v.masked()) return w.f32_list(v.values());
  // Written in place into room for the whole list: the host is little-endian, as the wire.
  w.length(v.size());
  std::vector<std::uint8_t>& out = w.out();
  const std::size_t start = out.size();
  out.resize(start + v.size() * 4);
  v.copy_to(out.data() + start);
}

bool Codec<FloatList>::read_compact(CompactReader& r, FloatList& v) {
  std::vector<float> values;
  if (!r.f32_list(values)) return false;
  v = FloatList(std::move(values));
  return true;
}

void Codec<FloatList>::write_debug(DebugWriter& w, const FloatList& v) {
  // The diagnostic form is that of the equivalent vector<float>.
  Codec<std::vector<float>>::write_debug(w, v.to_vector());
}

}  // namespace velmora::codec

// Request and LossArg are compiled in this translation unit only. The header's extern declarations
// name the same two types, so the two lists must change together.
VELMORA_CODEC_DERIVE(velmora::protocol::Request)
VELMORA_CODEC_INSTANTIATE(velmora::protocol::Request);
VELMORA_CODEC_INSTANTIATE(velmora::protocol::LossArg);
