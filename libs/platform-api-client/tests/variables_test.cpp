// What the client sends: operation variables, the job-progress events, the GraphQL request body and the
// upload bodies, compared byte for byte.
#include "platform_api_client/variables.hpp"
#include "platform_api_client/graphql.hpp"

#include "record_support.hpp"

#include <cmath>
#include <limits>
#include <string>

namespace velmora::platform::testing {
namespace {

// The job id in its canonical form (lowercase and hyphenated), which the expected JSON below
// spells out wherever a Uuid is written, whatever form it was parsed from.
constexpr const char* kJob = "67e55044-10b1-426f-9247-bb680e5fe0c8";

// Dereferences the parse result unchecked, so callers pass only text that parses as a UUID.
codec::Uuid uuid(std::string_view text) { return *codec::parse_uuid(text); }

std::string event_json(JobProgressEventInput event) { return json_of(event); }

TEST(JobProgressEvent, EveryVariant) {
  struct Row {
    JobProgressEventInput event;
    std::string json;
  };
  // The stageId of -1 and the quoted key check that negative integers and escaped quotes come out
  // as written; a null parent is written as null, not left out.
  RegisterStagesInput stages{{{"train", 0, std::nullopt}, {"eval \"x\"", -1, "train"}}};
  // A default TrainProgressInput still writes all four of its fields, each as null, and the unused
  // eval branch is written as null too.
  UpdateProgressInput progress{"train", {TrainProgressInput{}, std::nullopt}};
  UpdateProgressInput eval_progress{"eval", {std::nullopt, EvalProgressInput{"https://m", 10, 3}}};
  // An empty checkpoints vector is written as [], distinct from the null of an absent one.
  UpdateProgressInput checkpoints{
      "train", {TrainProgressInput{std::nullopt, 1, 0, std::vector<std::string>{}}, std::nullopt}};
  // Braced uppercase input still comes out lowercase and hyphenated, as the expected
  // registerArtifact row shows.
  RegisterArtifactInput artifact{uuid("{67E55044-10B1-426F-9247-BB680E5FE0C8}"),
                                 "a",
                                 ArtifactKind{Case<"MODEL">{}},
                                 std::nullopt,
                                 std::nullopt,
                                 std::nullopt};
  // Keys are inserted z before a, and the expected output keeps that order, so objects are written
  // in insertion order, not sorted.
  codec::JsonObject names;
  names.insert("z", "first");
  names.insert("a", 2);
  ReportCheckpointInput checkpoint{uuid(kJob),
                                   7,
                                   50.0,
                                   codec::JsonValue(names),
                                   codec::from_json<codec::JsonValue>(R"({"k":[1,-2,0.5,null]})").value(),
                                   "s"};
  // A NaN percentage is written as null, the same as the two optional fields emptied below.
  ReportCheckpointInput nan_checkpoint = checkpoint;
  nan_checkpoint.completionPercentage = std::nan("");
  nan_checkpoint.userData = std::nullopt;
  nan_checkpoint.stageName = std::nullopt;
  // Each row pairs a variant with its exact expected text. In the reportError row, é is passed
  // through as raw UTF-8, while the control byte 0x01 and the newline are escaped.
  const Row rows[] = {
      {Case<"registerStages", RegisterStagesInput>{stages},
       R"({"registerStages":{"stages":[{"stageKey":"train","stageId":0,"parent":null},)"
       R"({"stageKey":"eval \"x\"","stageId":-1,"parent":"train"}]}})"},
      {Case<"registerStages", RegisterStagesInput>{}, R"({"registerStages":{"stages":[]}})"},
      {Case<"updateProgress", UpdateProgressInput>{progress},
       R"({"updateProgress":{"stageKey":"train","info":{"train":{"monitoringLink":null,"totalNumSamples":null,)"
       R"("processedNumSamples":null,"checkpoints":null},"eval":null}}})"},
      {Case<"updateProgress", UpdateProgressInput>{eval_progress},
       R"({"updateProgress":{"stageKey":"eval","info":{"train":null,"eval":{"monitoringLink":"https://m",)"
       R"("totalNumSamples":10,"processedNumSamples":3}}}})"},
      {Case<"updateProgress", UpdateProgressInput>{checkpoints},
       R"({"updateProgress":{"stageKey":"train","info":{"train":{"monitoringLink":null,"totalNumSamples":1,)"
       R"("processedNumSamples":0,"checkpoints":[]},"eval":null}}})"},
      {Case<"reportError", ReportErrorInput>{{"boom\n\u00e9\x01"}},
       "{\"reportError\":{\"error\":\"boom\\n\u00e9\\u0001\"}}"},
      {Case<"registerArtifact", RegisterArtifactInput>{artifact},
       R"({"registerArtifact":{"artifactId":"67e55044-10b1-426f-9247-bb680e5fe0c8","name":"a","kind":"MODEL",)"
       R"("metadata":null,"sessionId":null,"processingMode":null}})"},
      {Case<"reportCheckpoint", ReportCheckpointInput>{checkpoint},
       R"({"reportCheckpoint":{"artifactId":"67e55044-10b1-426f-9247-bb680e5fe0c8","step":7,)"
       R"("completionPercentage":50.0,"modelCheckpointNames":{"z":"first","a":2},"userData":{"k":[1,-2,0.5,null]},)"
       R"("stageName":"s"}})"},
      {Case<"reportCheckpoint", ReportCheckpointInput>{nan_checkpoint},
       R"({"reportCheckpoint":{"artifactId":"67e55044-10b1-426f-9247-bb680e5fe0c8","step":7,)"
       R"("completionPercentage":null,"modelCheckpointNames":{"z":"first","a":2},"userData":null,"stageName":null}})"},
      {Case<"markRunning", PlaceholderInput>{}, R"({"markRunning":{"placeholder":null}})"},
      {Case<"complete", PlaceholderInput>{}, R"({"complete":{"placeholder":null}})"},
      {Case<"heartbeat", PlaceholderInput>{}, R"({"heartbeat":{"placeholder":null}})"},
  };
  // The comparison is on the whole string, so field order, spacing and number format all count.
  for (const Row& r : rows) EXPECT_EQ(event_json(r.event), r.json);
}

// Fields come out in each struct's declared order. GetRecipeVariables writes project before
// idOrKey, while GetDatasetVariables writes idOrKey first.
TEST(Variables, EachOperationKeepsItsOwnOrder) {
  // The id is parsed from 32 hex digits without hyphens and still comes out as kJob.
  EXPECT_EQ(json_of(UpdateJobProgressVariables{uuid("67E5504410B1426F9247BB680E5FE0C8"),
                                               Case<"complete", PlaceholderInput>{}}),
            std::string(R"({"jobId":")") + kJob + R"(","event":{"complete":{"placeholder":null}}})");
  EXPECT_EQ(json_of(GetRecipeVariables{"p", "r"}), R"({"project":"p","idOrKey":"r"})");
  EXPECT_EQ(json_of(GetDatasetVariables{"d", "p"}), R"({"idOrKey":"d","project":"p"})");
  EXPECT_EQ(json_of(GetArtifactVariables{"p", uuid(kJob)}),
            std::string(R"({"project":"p","id":")") + kJob + "\"}");
  EXPECT_EQ(json_of(GetModelConfigVariables{"m/\u00e9"}), "{\"idOrKey\":\"m/\u00e9\"}");
  EXPECT_EQ(json_of(GetGraderVariables{"g", "p"}), R"({"id":"g","project":"p"})");
}

TEST(Variables, UploadBodies) {
  EXPECT_EQ(json_of(InitChunkedUploadRequest{"text/csv", std::nullopt, 3}),
            R"({"content_type":"text/csv","metadata":null,"total_parts_count":3})");
  // 18446744073709551615 is the largest 64-bit unsigned value; it must be written digit for digit,
  // with no rounding through a double.
  EXPECT_EQ(
      json_of(InitChunkedUploadRequest{"a", codec::JsonValue(codec::JsonObject{}), 18446744073709551615u}),
      R"({"content_type":"a","metadata":{},"total_parts_count":18446744073709551615})");
  EXPECT_EQ(json_of(AbortChunkedUploadRequest{"s \"1\""}), R"({"session_id":"s \"1\""})");
}

// write_query_body writes variables first, then the document as a JSON string with its CRLF line
// ends escaped, then operationName.
TEST(QueryBody, VariablesThenDocumentThenName) {
  std::string body;
  write_query_body(body, json_of(GetGraderVariables{"g", "p"}), operations::kGetGrader);
  const std::string head =
      R"({"variables":{"id":"g","project":"p"},"query":"query GetGrader($id: IdOrKey!, $project: IdOrKey!) {\r\n    grader(id: $id, project: $project) {\r\n)";
  // Only the head and tail are compared, so the middle of the document's selection set is free to
  // change.
  EXPECT_EQ(body.substr(0, head.size()), head);
  const std::string tail = R"(        }\r\n    }\r\n}\r\n","operationName":"GetGrader"})";
  EXPECT_EQ(body.substr(body.size() - tail.size()), tail);

  // Every document declares the operation under its name and reads back as the document text.
  for (const GraphQLOperation* op :
       {&operations::kUpdateJobProgress, &operations::kGetModelConfig, &operations::kGetGrader,
        &operations::kGetDataset, &operations::kGetRecipe, &operations::kGetArtifact}) {
    std::string text;
    // "{}" is spliced in as the variables text; parsing the body back below checks that the result
    // is valid JSON.
    write_query_body(text, "{}", *op);
    auto value = codec::from_json<codec::JsonValue>(text).value();
    const codec::JsonObject& o = *value.as_object();
    // Exactly three keys, with variables first, per the order checked above.
    ASSERT_EQ(o.size(), 3u);
    EXPECT_EQ(o.entries()[0].first, "variables");
    EXPECT_EQ(*o.find("query")->as_string(), op->document);
    EXPECT_EQ(*o.find("operationName")->as_string(), op->name);
    std::string_view doc = op->document;
    // The operation name must follow a space and come right before "(", as in "query GetGrader("
    // above.
    EXPECT_NE(doc.find(std::string(" ") + std::string(op->name) + "("), std::string_view::npos) << op->name;
    // The first \n must come right after the first \r. A document with no line break fails here,
    // because npos plus one wraps to 0 and can never equal npos.
    EXPECT_EQ(doc.find('\n'), doc.find("\r\n") + 1) << op->name;
    EXPECT_EQ(doc.find('\t'), std::string_view::npos);
  }
}

}  // namespace
}  // namespace velmora::platform::testing
