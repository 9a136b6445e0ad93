// GraphQL documents, the request body writer and the error records' codecs.
#include "platform_api_client/graphql.hpp"

#include "codec/codec.hpp"

namespace velmora::platform {

namespace operations {

// Documents as the platform's schema tooling writes them: CR LF line ends, four spaces per level.
const GraphQLOperation kUpdateJobProgress{
    "UpdateJobProgress",
    "mutation UpdateJobProgress($jobId: UUID!, $event: JobProgressEventInput!) {\r\n"
    "    updateJobProgress(jobId: $jobId, event: $event) {\r\n"
    "        success\r\n"
    "        message\r\n"
    "    }\r\n"
    "}\r\n"};

// The query takes one `IdOrKey!` variable named idOrKey and selects the model's scalar members
// plus two nested objects, computeConfig and externalProviderData; by GraphQL rules the reply
// carries only the members named in this selection set.
const GraphQLOperation kGetModelConfig{"GetModelConfig",
                                       "query GetModelConfig($idOrKey: IdOrKey!) {\r\n"
                                       "    model(idOrKey: $idOrKey) {\r\n"
                                       "        id\r\n"
                                       "        key\r\n"
                                       "        velmoraUrl\r\n"
                                       "        computeConfig {\r\n"
                                       "            tp\r\n"
                                       "            maxSeqLen\r\n"
                                       "            kvCacheLen\r\n"
                                       "        }\r\n"
                                       "        externalProviderData {\r\n"
                                       "            provider\r\n"
                                       "            extraParams\r\n"
                                       "        }\r\n"
                                       "    }\r\n"
                                       "}\r\n"};

// The fragment type names match the case names of GetGraderGraderGraderConfig and the texts of
// kGraderTypenames in kinds.cpp. `__typename` is selected so the reply can say which fragment
// applied. A type name outside kGraderTypenames is rejected by match_grader_config_typename, so a
// fragment added here also needs a case there and in the union.
const GraphQLOperation kGetGrader{"GetGrader",
                                  "query GetGrader($id: IdOrKey!, $project: IdOrKey!) {\r\n"
                                  "    grader(id: $id, project: $project) {\r\n"
                                  "        id\r\n"
                                  "        key\r\n"
                                  "        name\r\n"
                                  "        graderType\r\n"
                                  "        graderConfig {\r\n"
                                  "            __typename\r\n"
                                  "            ... on JudgeConfigOutput {\r\n"
                                  "                model {\r\n"
                                  "                    key\r\n"
                                  "                    velmoraUrl\r\n"
                                  "                }\r\n"
                                  "                criteria\r\n"
                                  "                userTemplate\r\n"
                                  "                systemTemplate\r\n"
                                  "                examples {\r\n"
                                  "                    input {\r\n"
                                  "                        role\r\n"
                                  "                        content\r\n"
                                  "                    }\r\n"
                                  "                    output\r\n"
                                  "                    pass\r\n"
                                  "                    reasoning\r\n"
                                  "                }\r\n"
                                  "            }\r\n"
                                  "            ... on PrebuiltConfigOutput {\r\n"
                                  "                model {\r\n"
                                  "                    key\r\n"
                                  "                    velmoraUrl\r\n"
                                  "                }\r\n"
                                  "                criteria {\r\n"
                                  "                    key\r\n"
                                  "                }\r\n"
                                  "            }\r\n"
                                  "            ... on RemoteConfigOutput {\r\n"
                                  "                url\r\n"
                                  "                version\r\n"
                                  "                description\r\n"
                                  "            }\r\n"
                                  "            ... on CustomConfigOutput {\r\n"
                                  "                description\r\n"
                                  "            }\r\n"
                                  "            ... on FunctionConfigOutput {\r\n"
                                  "                sourceCode\r\n"
                                  "                description\r\n"
                                  "            }\r\n"
                                  "        }\r\n"
                                  "    }\r\n"
                                  "}\r\n"};

// Arguments come in the order idOrKey, project, the reverse of GetRecipe. Variables are bound by
// name, so the order of members in the variables JSON does not matter.
const GraphQLOperation kGetDataset{"GetDataset",
                                   "query GetDataset($idOrKey: IdOrKey!, $project: IdOrKey!) {\r\n"
                                   "    dataset(idOrKey: $idOrKey, project: $project) {\r\n"
                                   "        id\r\n"
                                   "        key\r\n"
                                   "        name\r\n"
                                   "        kind\r\n"
                                   "        downloadUrl\r\n"
                                   "    }\r\n"
                                   "}\r\n"};

// The root field is customRecipe, not recipe; jsonSchema is selected alongside the download URL.
const GraphQLOperation kGetRecipe{"GetRecipe",
                                  "query GetRecipe($project: IdOrKey!, $idOrKey: IdOrKey!) {\r\n"
                                  "    customRecipe(project: $project, idOrKey: $idOrKey) {\r\n"
                                  "        id\r\n"
                                  "        key\r\n"
                                  "        name\r\n"
                                  "        jsonSchema\r\n"
                                  "        downloadUrl\r\n"
                                  "    }\r\n"
                                  "}\r\n"};

// `$id` is declared `UUID!` rather than `IdOrKey!`, so a GraphQL server validating variables
// against this declaration accepts only an id here, not a key.
const GraphQLOperation kGetArtifact{"GetArtifact",
                                    "query GetArtifact($project: IdOrKey!, $id: UUID!) {\r\n"
                                    "    artifact(project: $project, id: $id) {\r\n"
                                    "        id\r\n"
                                    "        jobId\r\n"
                                    "        kind\r\n"
                                    "        metadata\r\n"
                                    "        downloadUrl\r\n"
                                    "    }\r\n"
                                    "}\r\n"};

}  // namespace operations

// Appends to `out` without clearing it. Members are written in the order variables, query,
// operationName. For kGetDataset with variables_json `{"idOrKey":"d","project":"p"}`, the body
// begins `{"variables":{"idOrKey":"d","project":"p"},"query":"query GetDataset(`.
void write_query_body(std::string& out, std::string_view variables_json, const GraphQLOperation& operation) {
  codec::JsonWriter w(out);
  // The fixed punctuation and member names are already JSON, so they are written raw.
  w.raw(R"({"variables":)");
  // Copied verbatim with no check, so the caller must pass one complete JSON value, normally an
  // object; otherwise the body is not JSON.
  w.raw(variables_json);
  w.raw(R"(,"query":)");
  // Written as a JSON string, so the document's CR LF line ends and any quotes go out escaped
  // rather than as raw bytes.
  w.string(operation.document);
  w.raw(R"(,"operationName":)");
  w.string(operation.name);
  // Closes the object; nothing follows it, not even a newline.
  w.raw('}');
}

// The whole vector is rendered through the codec's debug form, with the record name "Error" taken
// from RecordOptions.
std::string graphql_errors_text(const std::vector<GraphQLError>& errors) { return codec::debug_form(errors); }

}  // namespace velmora::platform

namespace velmora::codec {

using platform::PathFragment;

// Untagged output: no `{"Key":…}` wrapper is written. A key goes out as a bare JSON string and an
// index as a bare integer, the same shapes read_json accepts.
void OwnForms<PathFragment>::write_json(JsonWriter& w, const PathFragment& v) {
  if (const auto* key = std::get_if<0>(&v)) {
    w.string(key->value);
  } else {
    // The int32 index is widened to 64 bits, which always holds it.
    w.i64(std::get<1>(v).value);
  }
}

bool OwnForms<PathFragment>::read_json(JsonReader& r, PathFragment& v) {
  // The value is taken whole first, then tried as a key, then as an index.
  JsonValue value;
  // A streaming reader cannot rewind, so the value is consumed into a JsonValue once. That lets it
  // be tested against both cases without re-reading.
  if (!read_json_value(r, value)) return false;
  // A string is always a Key, even text such as "3" that looks like a number.
  if (const std::string* key = value.as_string()) {
    v.emplace<0>().value = *key;
    return true;
  }
  if (const JsonNumber* n = value.as_number()) {
    // A U64 number is accepted up to INT32_MAX: 5 reads as Index(5), 2147483647 is accepted, and
    // 2147483648 falls through to the error.
    if (n->kind == JsonNumber::Kind::U64 && n->u <= static_cast<std::uint64_t>(INT32_MAX)) {
      v.emplace<1>().value = static_cast<std::int32_t>(n->u);
      return true;
    }
    // An I64 number is accepted when at or above INT32_MIN, so -1 reads as Index(-1) and
    // -2147483649 is rejected.
    if (n->kind == JsonNumber::Kind::I64 && n->i >= INT32_MIN) {
      v.emplace<1>().value = static_cast<std::int32_t>(n->i);
      return true;
    }
  }
  // Booleans, null, arrays, objects, numbers of any other kind and integers out of range all end
  // here.
  return r.fail_here("data did not match any variant of untagged enum PathFragment");
}

}  // namespace velmora::codec

// Pairs with the VELMORA_CODEC_EXTERN declaration of GraphQLError in graphql.hpp.
VELMORA_CODEC_INSTANTIATE(velmora::platform::GraphQLError);
