// Enumeration texts of the platform's GraphQL records: grader configuration type names, dataset
// and artifact kinds, and the processing mode of a registered artifact.
#pragma once

#include "codec/api.hpp"
#include "codec/declare.hpp"

#include <boost/system/result.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace velmora::codec {
class JsonReader;
class JsonWriter;
class CompactReader;
class CompactWriter;
class DebugWriter;
template <class T>
struct Codec;
}  // namespace velmora::codec

namespace velmora::protocol {

using codec::Case;

/// The variant of a grader configuration, chosen by its "__typename" (a closed set).
enum class GraderConfigKind : std::uint8_t {
  JudgeConfigOutput,
  PrebuiltConfigOutput,
  RemoteConfigOutput,
  CustomConfigOutput,
  FunctionConfigOutput,
};

/// The kind of a dataset; texts the platform adds later are kept as `Other`.
struct DatasetKind : std::variant<Case<"PROMPT">, Case<"PROMPT_COMPLETION">, Case<"PROMPT_COMPLETION_SCORE">,
                                  Case<"PREFERENCE">, Case<"Other", std::string>> {
  using variant::variant;
};

/// The kind of an artifact; unknown texts are kept as `Other`.
struct ArtifactKind : std::variant<Case<"EVALUATION">, Case<"CUSTOM">, Case<"DATASET">, Case<"MODEL">,
                                   Case<"CHECKPOINT">, Case<"Other", std::string>> {
  using variant::variant;
};

/// The processing mode of a registered artifact; unknown texts are kept as `Other`.
struct ProcessingMode
    : std::variant<Case<"ON_REGISTRATION">, Case<"ON_COMPLETION">, Case<"Other", std::string>> {
  using variant::variant;
};

/// Index of the grader configuration kind named by `typename_text` (whole, case-sensitive), or
/// the unknown-variant message naming the five texts.
boost::system::result<GraderConfigKind, std::string> match_grader_config_typename(
    std::string_view typename_text);

/// Reads the string value of "__typename" and matches it; false with the error kept in `reader`.
bool read_grader_field_identifier(codec::JsonReader& reader, GraderConfigKind& out);

/// Reads one JSON string as a kind; a text outside the table becomes `Other` holding it as it came.
bool parse_dataset_kind(codec::JsonReader& reader, DatasetKind& out);
bool parse_artifact_kind(codec::JsonReader& reader, ArtifactKind& out);

/// The platform's text of a kind: the table's text, or the text held by `Other`.
std::string_view dataset_kind_wire_text(const DatasetKind& kind);
std::string_view artifact_kind_wire_text(const ArtifactKind& kind);
std::string_view processing_mode_wire_text(const ProcessingMode& mode);

/// The dataset kind as the system shows it: "PROMPT" ... or Other("X") with X quoted.
std::string dataset_kind_text(const DatasetKind& kind);

/// Writes `"<key>":"<kind text>"` into an object being written (a comma first unless `first`).
void json_field_artifact_kind(codec::JsonWriter& writer, bool& first, std::string_view key,
                              const ArtifactKind& kind);

/// Writes `"processingMode":` and the mode's text, or null when absent.
void json_field_processing_mode(codec::JsonWriter& writer, bool& first,
                                const std::optional<ProcessingMode>& mode);

}  // namespace velmora::protocol

namespace velmora::codec {

/// The three kinds travel as plain JSON strings, not as tagged enumerations.
template <>
struct Codec<protocol::DatasetKind> {
  static void write_json(JsonWriter& w, const protocol::DatasetKind& v);
  static bool read_json(JsonReader& r, protocol::DatasetKind& v);
  static void write_compact(CompactWriter& w, const protocol::DatasetKind& v);
  static bool read_compact(CompactReader& r, protocol::DatasetKind& v);
  static void write_debug(DebugWriter& w, const protocol::DatasetKind& v);
};

template <>
struct Codec<protocol::ArtifactKind> {
  static void write_json(JsonWriter& w, const protocol::ArtifactKind& v);
  static bool read_json(JsonReader& r, protocol::ArtifactKind& v);
  static void write_compact(CompactWriter& w, const protocol::ArtifactKind& v);
  static bool read_compact(CompactReader& r, protocol::ArtifactKind& v);
  static void write_debug(DebugWriter& w, const protocol::ArtifactKind& v);
};

template <>
struct Codec<protocol::ProcessingMode> {
  static void write_json(JsonWriter& w, const protocol::ProcessingMode& v);
  static bool read_json(JsonReader& r, protocol::ProcessingMode& v);
  static void write_compact(CompactWriter& w, const protocol::ProcessingMode& v);
  static bool read_compact(CompactReader& r, protocol::ProcessingMode& v);
  static void write_debug(DebugWriter& w, const protocol::ProcessingMode& v);
};

}  // namespace velmora::codec

VELMORA_CODEC_EXTERN(velmora::protocol::DatasetKind);
VELMORA_CODEC_EXTERN(velmora::protocol::ArtifactKind);
VELMORA_CODEC_EXTERN(velmora::protocol::ProcessingMode);
