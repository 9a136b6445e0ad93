// Reading the platform's replies: the GraphQL envelope and its errors, each operation's records, the
// upload's open reply; exact error texts with their positions.
#include "platform_api_client/records.hpp"

#include "record_support.hpp"

#include <string>
#include <vector>

namespace velmora::platform::testing {
namespace {

// The canonical lower-case hyphenated form that uuid_text produces, used both to build inputs and
// to compare read IDs.
constexpr const char* kUuid = "67e55044-10b1-426f-9247-bb680e5fe0c8";

// One input text and the expected result of reading it, in the form json_outcome gives.
struct Row {
  std::string text;
  std::string outcome;  // "ok" or the full error text
};

// Checks every case and names the failing input text in the message.
template <class T>
void expect_outcomes(const std::vector<Row>& cases) {
  for (const Row& c : cases) EXPECT_EQ(json_outcome<T>(c.text), c.outcome) << c.text;
}

// Wraps `inner` in `depth` pairs of brackets. For example, nested(3) gives "[[[1]]]".
std::string nested(int depth, std::string_view inner = "1") {
  return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
}

// An empty object, all-null members, the positional three-null array (data, errors, extensions)
// and blank-padded text all read as an envelope with nothing set.
TEST(Envelope, AbsentMembersAndEmptyErrors) {
  for (const char* text : {"{}", R"({"data":null})", R"({"data":null,"errors":null})", "[null,null,null]",
                           " {\"extensions\":null}\r\n\t "}) {
    GetDatasetResponse r = json_value_of<GetDatasetResponse>(text);
    EXPECT_FALSE(r.data || r.errors || r.extensions) << text;
  }
  // An empty errors array is kept as a present, empty list, not as absent errors.
  GetDatasetResponse only_errors = json_value_of<GetDatasetResponse>(R"({"errors":[]})");
  ASSERT_TRUE(only_errors.errors);
  EXPECT_TRUE(only_errors.errors->empty());
  EXPECT_FALSE(only_errors.data);

  // A null root field inside data is not the same as a null data.
  GetDatasetResponse null_dataset = json_value_of<GetDatasetResponse>(R"({"data":{"dataset":null}})");
  ASSERT_TRUE(null_dataset.data);
  EXPECT_FALSE(null_dataset.data->dataset);

  // Unknown members are skipped, whether at the top level ("debug") or inside data ("__typename").
  // Data and errors can both be present in one reply.
  GetArtifactResponse both = json_value_of<GetArtifactResponse>(
      R"({"errors":[{"message":"partial"}],"debug":{"a":[1,{"b":null}]},"data":{"artifact":null,"__typename":"Q"}})");
  ASSERT_TRUE(both.data && both.errors);
  EXPECT_EQ(both.errors->at(0).message, "partial");
}

TEST(Envelope, ReadingErrors) {
  // The columns point where the reader stopped. The empty text fails at column 0, before any
  // character. Trailing characters are reported even after a complete value.
  expect_outcomes<GetDatasetResponse>({
      {R"({"data":null,"data":null})", "duplicate field `data` at line 1 column 19"},
      {R"({"errors":null,"errors":[]})", "duplicate field `errors` at line 1 column 23"},
      {R"({"extensions":{},"extensions":null})", "duplicate field `extensions` at line 1 column 29"},
      {"[null,null]", "invalid length 2, expected struct Response with 3 elements at line 1 column 10"},
      {"[null,null,null,null]", "trailing characters at line 1 column 17"},
      {"[null,null,null,]", "trailing comma at line 1 column 17"},
      {R"("body")", R"(invalid type: string "body", expected struct Response at line 1 column 6)"},
      {"{} {}", "trailing characters at line 1 column 4"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"<html>", "expected value at line 1 column 1"},
      {R"({"data":nul})", "expected ident at line 1 column 12"},
      {R"({"data":{"dataset":5}})",
       "invalid type: integer `5`, expected struct GetDatasetDataset at line 1 column 20"},
      {R"({"data":[]})", "invalid length 0, expected struct ResponseData with 1 element at line 1 column 9"},
      {R"({"data":"x"})", R"(invalid type: string "x", expected struct ResponseData at line 1 column 11)"},
      {R"({"data":{"dataset":null,"dataset":null}})", "duplicate field `dataset` at line 1 column 33"},
      // Well-formed errors do not save a malformed data, nor the other way round.
      {R"({"errors":[{"message":"m"}],"data":{"dataset":{}}})", "missing field `id` at line 1 column 47"},
      {R"({"data":{"dataset":null},"errors":[{}]})", "missing field `message` at line 1 column 36"},
  });
}

// Negative line and column numbers are accepted as i32. Path elements keep their JSON type, so the
// string "-1" stays a Key while -3 is an Index. Extensions are held as a generic JSON map.
TEST(Envelope, ErrorRecords) {
  const std::string text = R"({"errors":[
    {"message":"bad \"id\"\n","locations":[{"line":1,"column":-1}],"path":["dataset",0,"-1",-3],
     "extensions":{"code":"X","code":"Y","n":[1,2.5]}},
    {"message":"only"}]})";
  GetModelConfigResponse r = json_value_of<GetModelConfigResponse>(text);
  ASSERT_TRUE(r.errors);
  ASSERT_EQ(r.errors->size(), 2u);
  const GraphQLError& e = r.errors->at(0);
  EXPECT_EQ(e.message, "bad \"id\"\n");
  EXPECT_EQ(e.locations, (std::vector<GraphQLErrorLocation>{{1, -1}}));
  EXPECT_EQ(e.path,
            (std::vector<PathFragment>{Case<"Key", std::string>{"dataset"}, Case<"Index", std::int32_t>{0},
                                       Case<"Key", std::string>{"-1"}, Case<"Index", std::int32_t>{-3}}));
  ASSERT_TRUE(e.extensions);
  EXPECT_EQ(e.extensions->at("code"), codec::JsonValue("Y"));  // a repeated key keeps the later value
  const GraphQLError& only = r.errors->at(1);
  // A message-only error leaves all three optional members empty.
  EXPECT_FALSE(only.locations || only.path || only.extensions);

  // The debug text shows optional members as Some(...) or None, and JSON values with their type
  // names, such as String, Number and Array. An empty list shows as "[]".
  EXPECT_EQ(graphql_errors_text(*r.errors),
            R"([Error { message: "bad \"id\"\n", locations: Some([Location { line: 1, column: -1 }]), )"
            R"(path: Some([Key("dataset"), Index(0), Key("-1"), Index(-3)]), )"
            R"(extensions: Some({"code": String("Y"), "n": Array [Number(1), Number(2.5)]}) }, )"
            R"(Error { message: "only", locations: None, path: None, extensions: None }])");
  EXPECT_EQ(graphql_errors_text({}), "[]");

  // Error records require a string message, and each location requires both line and column as
  // integers that fit i32. Extensions must be an object, and the errors member must be an array.
  expect_outcomes<GetModelConfigResponse>({
      {R"({"errors":[{}]})", "missing field `message` at line 1 column 12"},
      {R"({"errors":[{"message":null}]})", "invalid type: null, expected a string at line 1 column 26"},
      {R"({"errors":[{"message":"m","locations":[{"line":1}]}]})",
       "missing field `column` at line 1 column 48"},
      {R"({"errors":[{"message":"m","locations":[{}]}]})", "missing field `line` at line 1 column 40"},
      {R"({"errors":[{"message":"m","locations":[{"line":1.5,"column":1}]}]})",
       "invalid type: floating point `1.5`, expected i32 at line 1 column 50"},
      {R"({"errors":[{"message":"m","locations":[{"line":4294967296,"column":1}]}]})",
       "invalid value: integer `4294967296`, expected i32 at line 1 column 57"},
      {R"({"errors":[{"message":"m","extensions":[]}]})",
       "invalid type: sequence, expected a map at line 1 column 39"},
      {R"({"errors":{}})", "invalid type: map, expected a sequence at line 1 column 10"},
  });
  // Path elements must be a string or an integer that fits i32. Floats, -0, null, booleans,
  // out-of-range integers, arrays and objects are all refused. The column is the element's last
  // character: the prefix is 34 characters, so "null" fails at column 38.
  for (const char* element : {"1.0", "null", "true", "3000000000", "[]", "{}", "-0"}) {
    EXPECT_EQ(json_outcome<GetModelConfigResponse>(std::string(R"({"errors":[{"message":"m","path":[)") +
                                                   element + "]}]})"),
              "data did not match any variant of untagged enum PathFragment at line 1 column " +
                  std::to_string(34 + std::string_view(element).size()))
        << element;
  }
}

// The JSON depth count includes the envelope object and the extensions map. So 125 arrays under
// "k" make 127 levels and pass, while the 126th bracket sits at column 19 + 126 = 145 and fails.
TEST(Envelope, NestingLimitAppliesToReadValuesOnly) {
  // Skipped members may nest to any depth; read values stop at 127 levels, the envelope counting as one.
  EXPECT_EQ(json_outcome<GetDatasetResponse>(R"({"debug":)" + nested(5000) + "}"), "ok");
  EXPECT_EQ(json_outcome<GetDatasetResponse>(R"({"extensions":{"k":)" + nested(125) + "}}"), "ok");
  EXPECT_EQ(json_outcome<GetDatasetResponse>(R"({"extensions":{"k":)" + nested(126) + "}}"),
            "recursion limit exceeded at line 1 column 145");
}

// A UUID is accepted in urn, braced, hyphenated or simple form, in either case, and every form
// normalises to kUuid. A wrong length, a non-string or null is refused with the UUID reader's own
// texts.
TEST(Envelope, UuidTexts) {
  auto artifact_with_id = [](std::string id_json) {
    return R"({"data":{"artifact":{"id":)" + id_json + R"(,"jobId":"67e5504410b1426f9247bb680e5fe0c8",)" +
           R"("kind":"MODEL","metadata":null}}})";
  };
  for (const char* good :
       {R"("urn:uuid:67E55044-10B1-426F-9247-BB680E5FE0C8")", R"("{67e55044-10b1-426f-9247-bb680e5fe0c8}")",
        R"("67e5504410b1426f9247bb680e5fe0c8")"}) {
    GetArtifactResponse r = json_value_of<GetArtifactResponse>(artifact_with_id(good));
    ASSERT_TRUE(r.data && r.data->artifact) << good;
    EXPECT_EQ(codec::uuid_text(r.data->artifact->id), kUuid);
  }
  EXPECT_EQ(json_outcome<GetArtifactResponse>(artifact_with_id(R"("67e5504410b1426f9247bb680e5fe0c")")),
            "UUID parsing failed: invalid length: expected length 32 for simple format, found 31 at line 1 "
            "column 59");
  EXPECT_EQ(json_outcome<GetArtifactResponse>(artifact_with_id("5")),
            "invalid type: integer `5`, expected a formatted UUID string at line 1 column 27");
  EXPECT_EQ(json_outcome<GetArtifactResponse>(artifact_with_id("null")),
            "invalid type: null, expected a formatted UUID string at line 1 column 30");
}

// The model reply: an unknown "name" member is dropped, and computeConfig can be positional in the
// order tp, maxSeqLen, kvCacheLen. extraParams stays an unparsed string.
TEST(ModelConfig, Records) {
  const std::string model = std::string(R"({"id":")") + kUuid + R"(","key":"m","velmoraUrl":"v")";
  auto with = [&](std::string more) { return R"({"data":{"model":)" + model + more + "}}}"; };

  // A null model and an absent model both read as no model, while data itself is present.
  for (const char* text : {R"({"data":{"model":null}})", R"({"data":{}})"}) {
    GetModelConfigResponse r = json_value_of<GetModelConfigResponse>(text);
    ASSERT_TRUE(r.data);
    EXPECT_FALSE(r.data->model);
  }
  GetModelConfigResponse plain = json_value_of<GetModelConfigResponse>(with(R"(,"name":"dropped")"));
  ASSERT_TRUE(plain.data && plain.data->model);
  EXPECT_FALSE(plain.data->model->computeConfig || plain.data->model->externalProviderData);

  GetModelConfigResponse full = json_value_of<GetModelConfigResponse>(
      with(R"(,"computeConfig":[1,2,3],"externalProviderData":{"provider":"p","extraParams":"{\"t\":1}"})"));
  const GetModelConfigModel& m = *full.data->model;
  EXPECT_EQ(m.computeConfig, (GetModelConfigModelComputeConfig{1, 2, 3}));
  EXPECT_EQ(m.externalProviderData->extraParams, std::optional<std::string>(R"({"t":1})"));

  auto compute = [&](std::string tp) {
    return with(R"(,"computeConfig":{"tp":)" + tp + R"(,"maxSeqLen":2,"kvCacheLen":3})");
  };
  // tp is an i64: both of its bounds pass, and 2^63 is refused as out of range. "8.0", -0 (read as
  // -0.0), a numeric string and null are refused as the wrong type.
  for (const char* tp : {"-1", "9223372036854775807", "-9223372036854775808"}) {
    EXPECT_EQ(json_outcome<GetModelConfigResponse>(compute(tp)), "ok") << tp;
  }
  expect_outcomes<GetModelConfigResponse>({
      {compute("9223372036854775808"),
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 130"},
      {compute("8.0"), "invalid type: floating point `8.0`, expected i64 at line 1 column 114"},
      {compute("-0"), "invalid type: floating point `-0.0`, expected i64 at line 1 column 113"},
      {compute(R"("8")"), R"(invalid type: string "8", expected i64 at line 1 column 114)"},
      {compute("null"), "invalid type: null, expected i64 at line 1 column 115"},
      {with(R"(,"computeConfig":[1,2])"),
       "invalid length 2, expected struct GetModelConfigModelComputeConfig with 3 elements at line 1 column "
       "109"},
      {with(R"(,"computeConfig":null,"computeConfig":{"tp":1,"maxSeqLen":2,"kvCacheLen":3})"),
       "duplicate field `computeConfig` at line 1 column 125"},
      {with(R"(,"externalProviderData":{"provider":"p","extraParams":{}})"),
       "invalid type: map, expected a string at line 1 column 142"},
      {with(R"(,"externalProviderData":{})"), "missing field `provider` at line 1 column 113"},
      {R"({"data":{"model":{"id":")" + std::string(kUuid) + R"("}}})",
       "missing field `key` at line 1 column 61"},
      {R"({"data":{"model":{}}})", "missing field `id` at line 1 column 18"},
      {R"({"data":{"model":{"id":")" + std::string(kUuid) + R"(","key":null,"velmoraUrl":"v"}}})",
       "invalid type: null, expected a string at line 1 column 72"},
  });
}

// Grader members may come in any order, with the union first. A lower-case graderType keeps its
// text as Other (index 5). Unlike the other root fields, a null grader is refused.
TEST(GraderRecord, MembersAroundTheUnion) {
  const std::string config = R"({"__typename":"CustomConfigOutput"})";
  auto grader = [&](std::string members) { return R"({"data":{"grader":{)" + members + "}}}"; };
  const std::string id = std::string(R"("id":")") + kUuid + R"(")";

  GetGraderResponse r = json_value_of<GetGraderResponse>(grader(
      R"("graderConfig":)" + config + R"(,"name":"n","graderType":"judge","key":null,"extra":[1],)" + id));
  const GetGraderGrader& g = r.data->grader;
  EXPECT_FALSE(g.key);
  EXPECT_EQ(wire_text(g.graderType), "judge");
  EXPECT_EQ(g.graderType.index(), 5u);
  EXPECT_EQ(g.graderConfig.index(), 3u);

  expect_outcomes<GetGraderResponse>({
      {R"({"data":{"grader":null}})",
       "invalid type: null, expected struct GetGraderGrader at line 1 column 22"},
      {R"({"data":{}})", "missing field `grader` at line 1 column 9"},
      {grader(id + R"(,"name":"n","graderConfig":)" + config),
       "missing field `graderType` at line 1 column 124"},
      {grader(id + R"(,"name":"n","graderType":"JUDGE")"),
       "missing field `graderConfig` at line 1 column 94"},
      {grader(id + R"(,"name":"n","graderType":1,"graderConfig":)" + config),
       "invalid type: integer `1`, expected a string at line 1 column 88"},
      {grader(id + R"(,"name":"n","graderType":"JUDGE","graderConfig":null)"),
       "invalid type: null, expected internally tagged enum GetGraderGraderGraderConfig at line 1 column "
       "114"},
  });
}

// The progress message may be null or absent, and both read as an empty optional. success is
// required and must be a boolean.
TEST(UpdateJobProgress, Records) {
  for (const char* text : {R"({"data":{"updateJobProgress":{"success":true,"message":null}}})",
                           R"({"data":{"updateJobProgress":{"success":true}}})"}) {
    UpdateJobProgressResponse r = json_value_of<UpdateJobProgressResponse>(text);
    EXPECT_TRUE(r.data->updateJobProgress.success);
    EXPECT_FALSE(r.data->updateJobProgress.message);
  }
  expect_outcomes<UpdateJobProgressResponse>({
      {R"({"data":{"updateJobProgress":{"message":"m"}}})", "missing field `success` at line 1 column 43"},
      {R"({"data":{"updateJobProgress":null}})",
       "invalid type: null, expected struct UpdateJobProgressUpdateJobProgress at line 1 column 33"},
      {R"({"data":{"updateJobProgress":{"success":"yes"}}})",
       R"(invalid type: string "yes", expected a boolean at line 1 column 45)"},
  });
}

// The upload reply has no GraphQL envelope. Unknown members are skipped, and the positional form
// `["s2"]` fills session_id. Trailing text and a null root are refused.
TEST(UploadInit, Reply) {
  EXPECT_EQ(json_value_of<InitChunkedUploadResponse>(R"({"other":{"x":[]},"session_id":"s1"})").session_id,
            "s1");
  EXPECT_EQ(json_value_of<InitChunkedUploadResponse>(R"(["s2"])").session_id, "s2");
  expect_outcomes<InitChunkedUploadResponse>({
      {"{}", "missing field `session_id` at line 1 column 1"},
      {R"({"session_id":"s"} {})", "trailing characters at line 1 column 20"},
      {R"({"session_id":7})", "invalid type: integer `7`, expected a string at line 1 column 15"},
      {"[]", "invalid length 0, expected struct InitChunkedUploadResponse with 1 element at line 1 column 1"},
      {"ok", "expected value at line 1 column 1"},
      {"null", "invalid type: null, expected struct InitChunkedUploadResponse at line 1 column 4"},
  });
}

// A data object without an artifact, or with the artifact only nested under an unknown member,
// reads as no artifact. downloadUrl may be null or absent, but metadata is required even though
// its value may be null.
TEST(Artifact, Records) {
  const std::string head = std::string(R"({"id":")") + kUuid + R"(","jobId":")" + kUuid + R"(")";
  auto body = [](std::string artifact) { return R"({"data":{"artifact":)" + artifact + "}}"; };
  for (const char* text :
       {R"({"data":{"artifact":null}})", R"({"data":{}})", R"({"data":{"other":{"artifact":1}}})"}) {
    GetArtifactResponse r = json_value_of<GetArtifactResponse>(text);
    ASSERT_TRUE(r.data) << text;
    EXPECT_FALSE(r.data->artifact) << text;
  }
  for (const char* url : {R"(,"downloadUrl":null)", ""}) {
    GetArtifactResponse r =
        json_value_of<GetArtifactResponse>(body(head + R"(,"kind":"MODEL","metadata":null)" + url + "}"));
    EXPECT_FALSE(r.data->artifact->downloadUrl);
    EXPECT_TRUE(r.data->artifact->metadata.is_null());
  }
  struct KindCase {
    const char* json;
    std::size_t index;
  } kinds[] = {{R"("CHECKPOINT")", 4}, {R"("checkpoint")", 5}, {R"("")", 5}};
  for (const KindCase& k : kinds) {
    GetArtifactResponse r = json_value_of<GetArtifactResponse>(
        body(head + R"(,"kind":)" + k.json + R"(,"metadata":{"b":1,"a":2}})"));
    EXPECT_EQ(r.data->artifact->kind.index(), k.index) << k.json;
    EXPECT_EQ(codec::to_json(r.data->artifact->metadata).value(), R"({"b":1,"a":2})");
  }
  // The positional artifact order is id, jobId, kind, metadata, downloadUrl.
  const std::string array = std::string(R"([")") + kUuid + R"(",")" + kUuid + R"(","MODEL",[1],"/f")";
  GetArtifactResponse positional = json_value_of<GetArtifactResponse>(body(array + "]"));
  EXPECT_EQ(positional.data->artifact->downloadUrl, std::optional<std::string>("/f"));

  // Cutting at the last comma drops downloadUrl and leaves four elements, which is refused. One
  // extra element is reported as trailing characters.
  expect_outcomes<GetArtifactResponse>({
      {R"({"data":{"artifact":null,"artifact":null}})", "duplicate field `artifact` at line 1 column 35"},
      {body(head + R"(,"kind":"MODEL"})"), "missing field `metadata` at line 1 column 126"},
      {body(head + R"(,"kind":3,"metadata":1})"),
       "invalid type: integer `3`, expected a string at line 1 column 120"},
      {body(head + R"(,"kind":null,"metadata":1})"),
       "invalid type: null, expected a string at line 1 column 123"},
      {body(R"({"jobId":")" + std::string(kUuid) + R"("})"), "missing field `id` at line 1 column 67"},
      {body(R"({"id":")" + std::string(kUuid) + R"(","kind":"MODEL"})"),
       "missing field `jobId` at line 1 column 79"},
      {body(array.substr(0, array.rfind(',')) + "]"),
       "invalid length 4, expected struct GetArtifactArtifact with 5 elements at line 1 column 110"},
      {body(array + ",1]"), "trailing characters at line 1 column 117"},
  });
}

// A dataset's key may be null or absent. downloadUrl is required and must not be null, though an
// empty string is accepted. A lower-case kind is kept as Other.
TEST(Dataset, Records) {
  const std::string head = std::string(R"({"id":")") + kUuid + R"(","name":"n","kind":"PROMPT")";
  auto body = [](std::string dataset) { return R"({"data":{"dataset":)" + dataset + "}}"; };
  for (const char* key : {R"(,"key":null)", ""}) {
    GetDatasetResponse r = json_value_of<GetDatasetResponse>(body(head + key + R"(,"downloadUrl":"/d"})"));
    EXPECT_FALSE(r.data->dataset->key);
    EXPECT_EQ(r.data->dataset->downloadUrl, "/d");
  }
  GetDatasetResponse lower = json_value_of<GetDatasetResponse>(
      body(std::string(R"({"id":")") + kUuid + R"(","name":"n","kind":"prompt","downloadUrl":""})"));
  EXPECT_EQ(kind_text(lower.data->dataset->kind), R"(Other("prompt"))");
  expect_outcomes<GetDatasetResponse>({
      {body(head + R"(,"downloadUrl":null})"), "invalid type: null, expected a string at line 1 column 109"},
      {body(head + "}"), "missing field `downloadUrl` at line 1 column 90"},
      {body(R"({"kind":"PROMPT"})"), "missing field `id` at line 1 column 35"},
  });
}

// jsonSchema holds any JSON and writes back with its member order kept. A null jsonSchema is
// accepted, but the member itself is required. downloadUrl may be absent, but if present it must
// be a string.
TEST(Recipe, Records) {
  const std::string head = std::string(R"({"id":")") + kUuid + R"(","name":"r")";
  auto body = [](std::string recipe) { return R"({"data":{"customRecipe":)" + recipe + "}}"; };
  GetRecipeResponse r =
      json_value_of<GetRecipeResponse>(body(head + R"(,"jsonSchema":{"z":1,"a":{"q":[]}}})"));
  EXPECT_EQ(codec::to_json(r.data->customRecipe->jsonSchema).value(), R"({"z":1,"a":{"q":[]}})");
  EXPECT_FALSE(r.data->customRecipe->downloadUrl);
  EXPECT_TRUE(json_value_of<GetRecipeResponse>(body(head + R"(,"jsonSchema":null})"))
                  .data->customRecipe->jsonSchema.is_null());
  expect_outcomes<GetRecipeResponse>({
      {body(head + "}"), "missing field `jsonSchema` at line 1 column 79"},
      {body(head + R"(,"jsonSchema":1,"downloadUrl":2})"),
       "invalid type: integer `2`, expected a string at line 1 column 110"},
  });
}

}  // namespace
}  // namespace velmora::platform::testing
