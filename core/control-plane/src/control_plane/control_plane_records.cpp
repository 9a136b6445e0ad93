// Control-plane records built from the platform's replies.
#include "control_plane/control_plane_records.hpp"

#include <fmt/format.h>

#include <limits>
#include <utility>

namespace velmora {
namespace {

/// The serving size narrowed to its field, or the refusal naming the wire field.
bool narrow(std::string_view model_key, std::string_view field, int64_t value, std::optional<uint32_t>& out,
            std::string& fault) {
  // Both bounds are checked on the signed 64-bit value before the cast, so nothing is cut to its
  // low bits: -1 and 4294967296 are refused, while 4294967295 is stored unchanged.
  if (value < 0 || value > std::numeric_limits<uint32_t>::max()) {
    fault = fmt::format(
        "Invalid model config for '{}': computeConfig.{} {} does not fit in an unsigned 32-bit integer",
        model_key, field, value);
    return false;
  }
  out = static_cast<uint32_t>(value);
  return true;
}

}  // namespace

// When `compute` is absent, tp, kv_cache_len and max_seq_len all stay empty and the record cannot
// be refused.
boost::system::result<ModelConfigResponseRecord, std::string> model_config_response(
    std::string_view model_key, const codec::Uuid& id, std::string key, std::string velmora_url,
    const std::optional<ComputeSizes>& compute, std::optional<std::string> extra_params) {
  // The three empty braces are tp, kv_cache_len and max_seq_len, in that order; only the checks
  // below fill them.
  ModelConfigResponseRecord record{codec::uuid_text(id),   std::move(key), std::move(velmora_url), {}, {}, {},
                                   std::move(extra_params)};
  if (compute) {
    std::string fault;
    // The `||` chain stops at the first size that does not fit, so `fault` names only that field.
    if (!narrow(model_key, "tp", compute->tp, record.tp, fault) ||
        !narrow(model_key, "maxSeqLen", compute->max_seq_len, record.max_seq_len, fault) ||
        !narrow(model_key, "kvCacheLen", compute->kv_cache_len, record.kv_cache_len, fault))
      return {boost::system::in_place_error, std::move(fault)};
  }
  return record;
}

}  // namespace velmora
