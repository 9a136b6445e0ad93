// GraphQL over HTTP: the six operation documents, the request body and the reply envelope with its
// error records.
#pragma once

#include "codec/api.hpp"
#include "codec/codec_decl.hpp"
#include "codec/declare.hpp"
#include "codec/json_value.hpp"

#include <boost/describe.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace velmora::platform {

using codec::Case;

/// One operation: its name (also the name declared in the document) and its document text, whose
/// lines end in CR LF.
struct GraphQLOperation {
  std::string_view name;
  std::string_view document;
};

namespace operations {
extern const GraphQLOperation kUpdateJobProgress;
extern const GraphQLOperation kGetModelConfig;
extern const GraphQLOperation kGetGrader;
extern const GraphQLOperation kGetDataset;
extern const GraphQLOperation kGetRecipe;
extern const GraphQLOperation kGetArtifact;
}  // namespace operations

/// Appends {"variables":…,"query":…,"operationName":…}: the variables as the compact JSON text
/// `variables_json` holds them, then the operation's document and name.
void write_query_body(std::string& out, std::string_view variables_json, const GraphQLOperation& operation);

/// Where in the document an error arose.
struct GraphQLErrorLocation {
  std::int32_t line = 0;
  std::int32_t column = 0;
  bool operator==(const GraphQLErrorLocation&) const = default;
};
BOOST_DESCRIBE_STRUCT(GraphQLErrorLocation, (), (line, column))

/// One step of an error's path: a member name or a list position. On the wire it has no tag: a JSON
/// string is a `Key`, an integer an `Index`.
struct PathFragment : std::variant<Case<"Key", std::string>, Case<"Index", std::int32_t>> {
  using variant::variant;
};

/// The free members of an `extensions` object.
using Extensions = std::map<std::string, codec::JsonValue>;

/// One entry of a reply's "errors".
struct GraphQLError {
  std::string message;
  std::optional<std::vector<GraphQLErrorLocation>> locations;
  std::optional<std::vector<PathFragment>> path;
  std::optional<Extensions> extensions;
  bool operator==(const GraphQLError&) const = default;
};
BOOST_DESCRIBE_STRUCT(GraphQLError, (), (message, locations, path, extensions))

/// The reply envelope of one operation, `Data` being its `ResponseData` record. A null member and a
/// missing one both read as absent.
template <class Data>
struct GraphQLResponse {
  std::optional<Data> data;
  std::optional<std::vector<GraphQLError>> errors;
  std::optional<Extensions> extensions;
  bool operator==(const GraphQLResponse&) const = default;
  BOOST_DESCRIBE_CLASS(GraphQLResponse, (), (data, errors, extensions), (), ())
};

/// "[Error { message: …, locations: …, path: …, extensions: … }, …]", in reply order.
std::string graphql_errors_text(const std::vector<GraphQLError>& errors);

}  // namespace velmora::platform

namespace velmora::codec {

template <>
struct RecordOptions<platform::GraphQLErrorLocation> {
  static constexpr std::string_view name = "Location";
};
template <>
struct RecordOptions<platform::GraphQLError> {
  static constexpr std::string_view name = "Error";
};
template <class Data>
struct RecordOptions<platform::GraphQLResponse<Data>> {
  static constexpr std::string_view name = "Response";
};

}  // namespace velmora::codec

// Untagged on the wire; the diagnostic form is the tagged one (Key("a"), Index(0)).
VELMORA_CODEC_OWN_JSON_FORM(velmora::platform::PathFragment);

VELMORA_CODEC_EXTERN(velmora::platform::GraphQLError);
