// Enumeration texts of the platform's GraphQL records.
#include "platform_api_client/kinds.hpp"

#include "codec/codec.hpp"

#include <array>

namespace velmora::platform {
namespace {

// Order must match the GraderConfigKind enumerators, because match_grader_config_typename casts
// the matching index to the enum. "JudgeConfigOutput" at 0 gives
// GraderConfigKind::JudgeConfigOutput.
constexpr std::array<std::string_view, 5> kGraderTypenames = {
    "JudgeConfigOutput",  "PrebuiltConfigOutput", "RemoteConfigOutput",
    "CustomConfigOutput", "FunctionConfigOutput",
};

/// The text of an open kind: the case name of a known case, the held text of the last (`Other`).
template <class V>
std::string_view open_kind_text(const V& kind) {
  using Base = codec::detail::variant_base_t<V>;
  // The kind is viewed as its std::variant base so that index(), get and the variant traits apply.
  const Base& b = kind;
  constexpr std::size_t N = std::variant_size_v<Base>;
  // The last alternative is taken to be Other. Its held text is returned as is, so Other("PROMPT")
  // yields "PROMPT", the same as the known case.
  if (b.index() == N - 1) return std::get<N - 1>(b).value;
  std::string_view name;
  // Turns the runtime index into a compile-time one over the first N-1 cases so each Case's static
  // name can be read. For DatasetKind, index 1 gives "PROMPT_COMPLETION".
  boost::mp11::mp_with_index<N - 1>(b.index(),
                                    [&](auto I) { name = std::variant_alternative_t<I, Base>::name; });
  return name;
}

/// Whole, byte-for-byte comparison with the known texts; no match keeps the text as `Other`.
template <class V>
V open_kind_from_text(std::string text) {
  using Base = codec::detail::variant_base_t<V>;
  constexpr std::size_t N = std::variant_size_v<Base>;
  // Starts as the first case; every path below replaces it.
  V out;
  Base& b = out;
  bool matched = false;
  // The comparison is case-sensitive and whole, and `matched` stops later cases from overwriting
  // the first hit. For example, "prompt" matches nothing and becomes Other("prompt").
  boost::mp11::mp_for_each<boost::mp11::mp_iota_c<N - 1>>([&](auto I) {
    if (!matched && std::variant_alternative_t<I, Base>::name == text) {
      b.template emplace<I>();
      matched = true;
    }
  });
  if (!matched) b.template emplace<N - 1>().value = std::move(text);
  return out;
}

template <class V>
bool read_open_kind(codec::JsonReader& r, V& out) {
  std::string text;
  // Only a JSON string is accepted; any other value fails inside read_string with its error kept
  // in the reader.
  if (!r.read_string(text)) return false;
  out = open_kind_from_text<V>(std::move(text));
  return true;
}

template <class V>
void write_open_kind_debug(codec::DebugWriter& w, const V& kind) {
  using Base = codec::detail::variant_base_t<V>;
  constexpr std::size_t N = std::variant_size_v<Base>;
  const Base& b = kind;
  // Only Other gets the wrapper. Its text goes through `w.text`, so the result looks like
  // Other("x"), while known cases print as their bare name.
  if (b.index() == N - 1) {
    w.raw("Other(");
    w.text(std::get<N - 1>(b).value);
    w.raw(')');
  } else {
    w.raw(open_kind_text(kind));
  }
}

template <class V>
std::string open_kind_debug_text(const V& kind) {
  std::string out;
  codec::DebugWriter w(out);
  write_open_kind_debug(w, kind);
  return out;
}

}  // namespace

boost::system::result<GraderConfigKind, std::string> match_grader_config_typename(
    std::string_view typename_text) {
  // This is a linear scan over five entries, and the index found becomes the enum value.
  for (std::size_t i = 0; i < kGraderTypenames.size(); ++i) {
    if (kGraderTypenames[i] == typename_text) return static_cast<GraderConfigKind>(i);
  }
  // The fallback text of one_of applies only to an empty table, which this five-entry table never
  // is.
  return fmt::format(
      "unknown variant `{}`, expected {}", typename_text,
      codec::one_of(kGraderTypenames.data(), kGraderTypenames.size(), "there are no variants"));
}

bool read_grader_field_identifier(codec::JsonReader& reader, GraderConfigKind& out) {
  // Peeking first separates three errors before anything is consumed: end of input, a non-string
  // value, and an unknown name.
  int c = reader.peek_non_ws();
  if (c < 0) return reader.fail_peek(codec::json_syntax::kEofValue);
  if (c != '"') return reader.fail_invalid_type("variant identifier");
  // read_identifier leaves the string in reader.key(), and the match reads it from there.
  if (!reader.read_identifier("variant identifier")) return false;
  auto kind = match_grader_config_typename(reader.key());
  if (!kind) {
    // The unknown-variant message from the matcher is reported at the reader's current position.
    return reader.fail_here(kind.error());
  }
  out = *kind;
  return true;
}

bool parse_dataset_kind(codec::JsonReader& reader, DatasetKind& out) { return read_open_kind(reader, out); }
bool parse_artifact_kind(codec::JsonReader& reader, ArtifactKind& out) { return read_open_kind(reader, out); }

std::string_view wire_text(const DatasetKind& kind) { return open_kind_text(kind); }
std::string_view wire_text(const ArtifactKind& kind) { return open_kind_text(kind); }
std::string_view wire_text(const ProcessingMode& mode) { return open_kind_text(mode); }
std::string_view wire_text(const GraderType& type) { return open_kind_text(type); }
std::string_view wire_text(const PrebuiltCriteriaKey& key) { return open_kind_text(key); }

std::string kind_text(const DatasetKind& kind) { return open_kind_debug_text(kind); }
std::string kind_text(const ArtifactKind& kind) { return open_kind_debug_text(kind); }

// The members are defined here, in this file, so other files can only link to the five explicit
// instantiations listed below.
template <class V>
void OpenKindCodec<V>::write_json(codec::JsonWriter& w, const V& v) {
  w.string(open_kind_text(v));
}
template <class V>
bool OpenKindCodec<V>::read_json(codec::JsonReader& r, V& v) {
  return read_open_kind(r, v);
}
template <class V>
void OpenKindCodec<V>::write_compact(codec::CompactWriter& w, const V& v) {
  w.text(open_kind_text(v));
}
template <class V>
bool OpenKindCodec<V>::read_compact(codec::CompactReader& r, V& v) {
  // The compact form carries the same text as JSON, so an unknown text round-trips as Other
  // through both.
  std::string text;
  if (!r.text(text)) return false;
  v = open_kind_from_text<V>(std::move(text));
  return true;
}
template <class V>
void OpenKindCodec<V>::write_debug(codec::DebugWriter& w, const V& v) {
  write_open_kind_debug(w, v);
}

// These five lines must stay in step with the Codec specialisations in kinds.hpp; a new open kind
// needs a line in each.
template struct OpenKindCodec<DatasetKind>;
template struct OpenKindCodec<ArtifactKind>;
template struct OpenKindCodec<ProcessingMode>;
template struct OpenKindCodec<GraderType>;
template struct OpenKindCodec<PrebuiltCriteriaKey>;

}  // namespace velmora::platform

// Pairs with the VELMORA_CODEC_EXTERN declarations at the end of kinds.hpp.
VELMORA_CODEC_INSTANTIATE(velmora::platform::DatasetKind);
VELMORA_CODEC_INSTANTIATE(velmora::platform::ArtifactKind);
VELMORA_CODEC_INSTANTIATE(velmora::platform::ProcessingMode);
VELMORA_CODEC_INSTANTIATE(velmora::platform::GraderType);
VELMORA_CODEC_INSTANTIATE(velmora::platform::PrebuiltCriteriaKey);
