// Enumeration texts of the platform's GraphQL records.
#include "kestrion_shared/platform_texts.hpp"

#include "codec/codec.hpp"

#include <array>

namespace velmora::protocol {
namespace {

// Converts the platform's enumeration texts to and from their C++ forms. Grader kinds form a
// closed set: a text is matched against a table kept in the same order as GraderConfigKind, and
// any other text becomes an error message. Dataset kinds, artifact kinds and processing modes are
// open variants whose last alternative holds any text outside the table. The generic helpers read
// a text into such a variant and give a variant back its text. Every JSON, compact and diagnostic
// member of their codecs goes through those helpers, so a text read as Other is written back
// unchanged.
constexpr std::array<std::string_view, 5> kGraderTypenames = {
    "JudgeConfigOutput",  "PrebuiltConfigOutput", "RemoteConfigOutput",
    "CustomConfigOutput", "FunctionConfigOutput",
};

/// The text of an open kind: the case name of a known case, the held text of the last (`Other`).
template <class V>
std::string_view open_kind_text(const V& kind) {
  using Base = codec::detail::variant_base_t<V>;
  // Viewing the value as its std::variant base lets index(), std::get and variant_size apply to
  // the kind types, which only derive from a variant.
  const Base& b = kind;
  constexpr std::size_t N = std::variant_size_v<Base>;
  // The last alternative is the one that keeps unknown text in `value`. For example, an
  // ArtifactKind holding Other "NEW" has index 5, which is N - 1 with N = 6, and yields "NEW".
  if (b.index() == N - 1) return std::get<N - 1>(b).value;
  std::string_view name;
  // mp_with_index<N - 1> turns the runtime index into a compile-time one over the known cases
  // only, so Other never reaches the lambda. Each case type's static `name` is its text;
  // DatasetKind index 1 gives "PROMPT_COMPLETION".
  boost::mp11::mp_with_index<N - 1>(b.index(),
                                    [&](auto I) { name = std::variant_alternative_t<I, Base>::name; });
  return name;
}

/// Whole, byte-for-byte comparison with the known texts; no match keeps the text as `Other`.
template <class V>
V open_kind_from_text(std::string text) {
  using Base = codec::detail::variant_base_t<V>;
  constexpr std::size_t N = std::variant_size_v<Base>;
  V out;
  Base& b = out;
  bool matched = false;
  // Compile-time loop over the known cases 0 .. N-2. `matched` lets the first equal name win and
  // blocks any later emplace. The comparison is whole and case-sensitive, so "prompt" and "
  // PROMPT" both end up as Other.
  boost::mp11::mp_for_each<boost::mp11::mp_iota_c<N - 1>>([&](auto I) {
    if (!matched && std::variant_alternative_t<I, Base>::name == text) {
      b.template emplace<I>();
      matched = true;
    }
  });
  // emplace<N - 1>() returns the new Other case, whose `value` takes the text by move.
  if (!matched) b.template emplace<N - 1>().value = std::move(text);
  return out;
}

template <class V>
bool read_open_kind(codec::JsonReader& r, V& out) {
  std::string text;
  // A non-string value such as a number or null fails inside read_string, which keeps the error in
  // the reader. `out` is left untouched.
  if (!r.read_string(text)) return false;
  out = open_kind_from_text<V>(std::move(text));
  return true;
}

template <class V>
void write_open_kind_debug(codec::DebugWriter& w, const V& kind) {
  using Base = codec::detail::variant_base_t<V>;
  constexpr std::size_t N = std::variant_size_v<Base>;
  const Base& b = kind;
  // Other is written as Other(...) around the quoted, escaped text, for example Other("x\"y").
  // Known cases are written as their bare names.
  if (b.index() == N - 1) {
    w.raw("Other(");
    w.text(std::get<N - 1>(b).value);
    w.raw(')');
  } else {
    w.raw(open_kind_text(kind));
  }
}

template <class V>
bool read_open_kind_compact(codec::CompactReader& r, V& out) {
  std::string text;
  // The compact form carries the same text as JSON, so reading it mirrors read_open_kind.
  if (!r.text(text)) return false;
  out = open_kind_from_text<V>(std::move(text));
  return true;
}

}  // namespace

boost::system::result<GraderConfigKind, std::string> match_grader_config_typename(
    std::string_view typename_text) {
  for (std::size_t i = 0; i < kGraderTypenames.size(); ++i) {
    // The i-th table entry names the i-th GraderConfigKind enumerator, so the index casts straight
    // to the kind. Reordering only one of the two would map texts to the wrong kinds.
    if (kGraderTypenames[i] == typename_text) return static_cast<GraderConfigKind>(i);
  }
  // one_of lists the table as "one of `JudgeConfigOutput`, `PrebuiltConfigOutput`, ...". The
  // fallback text is only for an empty table, which this five-entry table is not.
  return fmt::format(
      "unknown variant `{}`, expected {}", typename_text,
      codec::one_of(kGraderTypenames.data(), kGraderTypenames.size(), "there are no variants"));
}

bool read_grader_field_identifier(codec::JsonReader& reader, GraderConfigKind& out) {
  int c = reader.peek_non_ws();
  // A negative peek means the input ended where a value was due.
  if (c < 0) return reader.fail_peek(codec::json_syntax::kEofValue);
  // Any value that is not a string, such as the number 3, is reported as "invalid type: integer
  // `3`, expected variant identifier".
  if (c != '"') return reader.fail_invalid_type("variant identifier");
  // read_identifier leaves the string in reader.key(), which the match reads next.
  if (!reader.read_identifier("variant identifier")) return false;
  auto kind = match_grader_config_typename(reader.key());
  if (!kind) {
    reader.fail_custom(kind.error());
    reader.fix_position();
    return false;
  }
  out = *kind;
  return true;
}

// Both parse functions are plain entry points to the shared open-kind reader.
bool parse_dataset_kind(codec::JsonReader& reader, DatasetKind& out) { return read_open_kind(reader, out); }
bool parse_artifact_kind(codec::JsonReader& reader, ArtifactKind& out) { return read_open_kind(reader, out); }

std::string_view dataset_kind_wire_text(const DatasetKind& kind) { return open_kind_text(kind); }
std::string_view artifact_kind_wire_text(const ArtifactKind& kind) { return open_kind_text(kind); }
std::string_view processing_mode_wire_text(const ProcessingMode& mode) { return open_kind_text(mode); }

// Builds the diagnostic form into a fresh string through a DebugWriter, the same path the codec's
// write_debug takes.
std::string dataset_kind_text(const DatasetKind& kind) {
  std::string out;
  codec::DebugWriter w(out);
  write_open_kind_debug(w, kind);
  return out;
}

void json_field_artifact_kind(codec::JsonWriter& writer, bool& first, std::string_view key,
                              const ArtifactKind& kind) {
  // writer.key writes the comma unless `first` and then the key, so calls can be chained inside
  // one object.
  writer.key(first, key);
  writer.string(open_kind_text(kind));
}

void json_field_processing_mode(codec::JsonWriter& writer, bool& first,
                                const std::optional<ProcessingMode>& mode) {
  writer.key(first, "processingMode");
  // An absent mode still writes the key, with null, instead of leaving the field out.
  if (mode) {
    writer.string(open_kind_text(*mode));
  } else {
    writer.null();
  }
}

}  // namespace velmora::protocol

namespace velmora::codec {

using protocol::ArtifactKind;
using protocol::DatasetKind;
using protocol::ProcessingMode;

// All three kinds write their bare text, not a tagged enumeration. This is what lets an Other text
// survive a round trip in both JSON and compact forms.
void Codec<DatasetKind>::write_json(JsonWriter& w, const DatasetKind& v) {
  w.string(protocol::open_kind_text(v));
}
bool Codec<DatasetKind>::read_json(JsonReader& r, DatasetKind& v) { return protocol::read_open_kind(r, v); }
void Codec<DatasetKind>::write_compact(CompactWriter& w, const DatasetKind& v) {
  w.text(protocol::open_kind_text(v));
}
bool Codec<DatasetKind>::read_compact(CompactReader& r, DatasetKind& v) {
  return protocol::read_open_kind_compact(r, v);
}
void Codec<DatasetKind>::write_debug(DebugWriter& w, const DatasetKind& v) {
  protocol::write_open_kind_debug(w, v);
}

void Codec<ArtifactKind>::write_json(JsonWriter& w, const ArtifactKind& v) {
  w.string(protocol::open_kind_text(v));
}
bool Codec<ArtifactKind>::read_json(JsonReader& r, ArtifactKind& v) { return protocol::read_open_kind(r, v); }
void Codec<ArtifactKind>::write_compact(CompactWriter& w, const ArtifactKind& v) {
  w.text(protocol::open_kind_text(v));
}
bool Codec<ArtifactKind>::read_compact(CompactReader& r, ArtifactKind& v) {
  return protocol::read_open_kind_compact(r, v);
}
void Codec<ArtifactKind>::write_debug(DebugWriter& w, const ArtifactKind& v) {
  protocol::write_open_kind_debug(w, v);
}

void Codec<ProcessingMode>::write_json(JsonWriter& w, const ProcessingMode& v) {
  w.string(protocol::open_kind_text(v));
}
bool Codec<ProcessingMode>::read_json(JsonReader& r, ProcessingMode& v) {
  return protocol::read_open_kind(r, v);
}
void Codec<ProcessingMode>::write_compact(CompactWriter& w, const ProcessingMode& v) {
  w.text(protocol::open_kind_text(v));
}
bool Codec<ProcessingMode>::read_compact(CompactReader& r, ProcessingMode& v) {
  return protocol::read_open_kind_compact(r, v);
}
void Codec<ProcessingMode>::write_debug(DebugWriter& w, const ProcessingMode& v) {
  protocol::write_open_kind_debug(w, v);
}

}  // namespace velmora::codec

// Instantiates the codec entry points for the three kinds here, keeping the VELMORA_CODEC_EXTERN
// promise made in the header.
VELMORA_CODEC_INSTANTIATE(velmora::protocol::DatasetKind);
VELMORA_CODEC_INSTANTIATE(velmora::protocol::ArtifactKind);
VELMORA_CODEC_INSTANTIATE(velmora::protocol::ProcessingMode);
