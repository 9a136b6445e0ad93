// Enumeration texts of the platform's GraphQL records: the grader configuration's type names (a closed
// set) and the open kinds, whose texts the platform may extend and which keep an unknown text as `Other`.
#pragma once

#include "codec/api.hpp"
#include "codec/codec_decl.hpp"
#include "codec/declare.hpp"

#include <boost/system/result.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace velmora::platform {

using codec::Case;

/// The variant of a grader configuration, chosen by its "__typename".
enum class GraderConfigKind : std::uint8_t {
  JudgeConfigOutput,
  PrebuiltConfigOutput,
  RemoteConfigOutput,
  CustomConfigOutput,
  FunctionConfigOutput,
};

/// The kind of a dataset.
struct DatasetKind : std::variant<Case<"PROMPT">, Case<"PROMPT_COMPLETION">, Case<"PROMPT_COMPLETION_SCORE">,
                                  Case<"PREFERENCE">, Case<"Other", std::string>> {
  using variant::variant;
};

/// The kind of an artifact, read from the platform and sent when an artifact is registered.
struct ArtifactKind : std::variant<Case<"EVALUATION">, Case<"CUSTOM">, Case<"DATASET">, Case<"MODEL">,
                                   Case<"CHECKPOINT">, Case<"Other", std::string>> {
  using variant::variant;
};

/// When the platform processes a registered artifact.
struct ProcessingMode
    : std::variant<Case<"ON_REGISTRATION">, Case<"ON_COMPLETION">, Case<"Other", std::string>> {
  using variant::variant;
};

/// The kind of a grader.
struct GraderType : std::variant<Case<"JUDGE">, Case<"PREBUILT">, Case<"REMOTE">, Case<"CUSTOM">,
                                 Case<"FUNCTION">, Case<"Other", std::string>> {
  using variant::variant;
};

/// The metric of a prebuilt grader.
struct PrebuiltCriteriaKey : std::variant<Case<"FAITHFULNESS">, Case<"ANSWER_RELEVANCY">,
                                          Case<"CONTEXT_RELEVANCY">, Case<"Other", std::string>> {
  using variant::variant;
};

/// The grader configuration kind named by `typename_text` (whole, case-sensitive), or the
/// unknown-variant message naming the five texts.
boost::system::result<GraderConfigKind, std::string> match_grader_config_typename(
    std::string_view typename_text);

/// Reads the string value of "__typename" and matches it; false with the error kept in `reader`.
bool read_grader_field_identifier(codec::JsonReader& reader, GraderConfigKind& out);

/// Reads one JSON string as a kind; a text outside the table becomes `Other` holding it as it came.
bool parse_dataset_kind(codec::JsonReader& reader, DatasetKind& out);
bool parse_artifact_kind(codec::JsonReader& reader, ArtifactKind& out);

/// The platform's text of a kind: the case's name, or the text held by `Other`.
std::string_view wire_text(const DatasetKind& kind);
std::string_view wire_text(const ArtifactKind& kind);
std::string_view wire_text(const ProcessingMode& mode);
std::string_view wire_text(const GraderType& type);
std::string_view wire_text(const PrebuiltCriteriaKey& key);

/// A kind as the system shows it: the name, or Other("text") with the text quoted and escaped.
std::string kind_text(const DatasetKind& kind);
std::string kind_text(const ArtifactKind& kind);

/// Open kinds travel as plain JSON strings, not as tagged enumerations; their diagnostic form is the
/// kind text.
template <class V>
struct OpenKindCodec {
  static void write_json(codec::JsonWriter& w, const V& v);
  static bool read_json(codec::JsonReader& r, V& v);
  static void write_compact(codec::CompactWriter& w, const V& v);
  static bool read_compact(codec::CompactReader& r, V& v);
  static void write_debug(codec::DebugWriter& w, const V& v);
};

}  // namespace velmora::platform

namespace velmora::codec {
template <>
struct Codec<platform::DatasetKind> : platform::OpenKindCodec<platform::DatasetKind> {};
template <>
struct Codec<platform::ArtifactKind> : platform::OpenKindCodec<platform::ArtifactKind> {};
template <>
struct Codec<platform::ProcessingMode> : platform::OpenKindCodec<platform::ProcessingMode> {};
template <>
struct Codec<platform::GraderType> : platform::OpenKindCodec<platform::GraderType> {};
template <>
struct Codec<platform::PrebuiltCriteriaKey> : platform::OpenKindCodec<platform::PrebuiltCriteriaKey> {};
}  // namespace velmora::codec

VELMORA_CODEC_EXTERN(velmora::platform::DatasetKind);
VELMORA_CODEC_EXTERN(velmora::platform::ArtifactKind);
VELMORA_CODEC_EXTERN(velmora::platform::ProcessingMode);
VELMORA_CODEC_EXTERN(velmora::platform::GraderType);
VELMORA_CODEC_EXTERN(velmora::platform::PrebuiltCriteriaKey);
