// Session events in both encodings: the job request the client writes, the server's events.
#include "protocol/events.hpp"

#include "responses_test_support.hpp"

namespace velmora::protocol::testing {
namespace {

using Log = Case<"Log", std::string>;
using Error = Case<"Error", std::string>;
using SessionId = Case<"SessionId", codec::Uuid>;

// The session UUID in the hyphenated lower-case form that the JSON and diagnostic writers produce.
constexpr std::string_view kSessionText = "67e55044-10b1-426f-9247-bb680e5fe0c8";
// The same UUID as the 16 raw bytes the binary form carries after its length byte.
const std::vector<std::uint8_t> kSessionBytes =
    bytes({0x67, 0xe5, 0x50, 0x44, 0x10, 0xb1, 0x42, 0x6f, 0x92, 0x47, 0xbb, 0x68, 0x0e, 0x5f, 0xe0, 0xc8});

// Builds the UUID straight from the raw bytes, so the binary and text expectations describe one
// value.
codec::Uuid session_uuid() {
  codec::Uuid u;
  std::copy(kSessionBytes.begin(), kSessionBytes.end(), u.bytes.begin());
  return u;
}

// A job request is its case index 0x00 followed by num_gpus as a varint: 8 fits one byte, while
// 300 splits into 44 with the continuation bit (0xAC) and then 300 / 128 = 2 (0x02).
TEST(ClientEvent, JobRequestInBothEncodings) {
  std::vector<std::uint8_t> out;
  write_cse_binary(CSE{Case<"JobRequest", JobRequest>{{8}}}, out);
  EXPECT_EQ(out, bytes({0x00, 0x08}));
  out.clear();
  write_cse_binary(CSE{Case<"JobRequest", JobRequest>{{300}}}, out);
  EXPECT_EQ(out, bytes({0x00, 0xAC, 0x02}));

  std::string text;
  write_cse_json(CSE{Case<"JobRequest", JobRequest>{{8}}}, text);
  EXPECT_EQ(text, R"({"JobRequest":{"num_gpus":8}})");
}

TEST(ServerEvent, BinaryGoldenBytes) {
  // Each server event is a case index, then for text a length and the bytes; in the second case
  // the 0xFF after "e" is trailing input the reader does not look at.
  EXPECT_EQ(*read_sse_binary(bytes({0x00, 0x02, 'h', 'i'})), SSE{Log{"hi"}});
  EXPECT_EQ(*read_sse_binary(bytes({0x02, 0x01, 'e', 0xFF})), SSE{Error{"e"}});
  // SessionId is case 1 with a length byte of 16 (0x10); writing the event gives back the exact
  // bytes read.
  EXPECT_EQ(*read_sse_binary(concat(bytes({0x01, 0x10}), kSessionBytes)), SSE{SessionId{session_uuid()}});
  EXPECT_EQ(compact_of(SSE{SessionId{session_uuid()}}), concat(bytes({0x01, 0x10}), kSessionBytes));

  struct Row {
    std::vector<std::uint8_t> input;
    const char* outcome;
  };
  // One byte short of a UUID, for the wrong-length rows below.
  std::vector<std::uint8_t> fifteen(kSessionBytes.begin(), kSessionBytes.end() - 1);
  // A declared length of 15 or 17 is refused as a value, while a correct length of 16 with too few
  // bytes runs out of input; case 3 lies past the three cases; the five-byte index sets bits past
  // the 32nd and fails as a varint; 0xC3 followed by 0x28 is not valid UTF-8; a length of 5 with
  // one byte left ends early.
  const Row rows[] = {
      {concat(bytes({0x01, 0x0F}), fifteen), "ValueRejected"},
      {concat(bytes({0x01, 0x11}), concat(kSessionBytes, bytes({0}))), "ValueRejected"},
      {concat(bytes({0x01, 0x10}), fifteen), "UnexpectedEnd"},
      {bytes({0x03}), "ValueRejected"},
      {bytes({}), "UnexpectedEnd"},
      {bytes({0x80, 0x80, 0x80, 0x80, 0x10}), "BadVarint"},
      {bytes({0x00, 0x02, 0xC3, 0x28}), "BadUtf8"},
      {bytes({0x00, 0x05, 'a'}), "UnexpectedEnd"},
  };
  // Each row is checked against the name of the error kind the compact reader returns.
  for (const Row& r : rows) EXPECT_EQ(compact_outcome<SSE>(r.input), r.outcome);
}

TEST(ServerEvent, JsonForms) {
  // Whitespace around keys, colons and braces is accepted.
  EXPECT_EQ(*read_sse_json(R"({"Log":"line"})"), SSE{Log{"line"}});
  EXPECT_EQ(*read_sse_json(R"( { "Error" : "bad" } )"), SSE{Error{"bad"}});
  const SSE session{SessionId{session_uuid()}};
  // Four spellings of the UUID are read (hyphenated, without hyphens, upper-case in braces, and
  // with the urn:uuid: prefix); writing always gives the hyphenated lower-case form.
  for (std::string_view form : {R"({"SessionId":"67e55044-10b1-426f-9247-bb680e5fe0c8"})",
                                R"({"SessionId":"67e5504410b1426f9247bb680e5fe0c8"})",
                                R"({"SessionId":"{67E55044-10B1-426F-9247-BB680E5FE0C8}"})",
                                R"({"SessionId":"urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8"})"}) {
    auto r = read_sse_json(form);
    ASSERT_TRUE(r) << form << " -> " << r.error().text();
    EXPECT_EQ(*r, session);
  }
  EXPECT_EQ(json_of(session), std::string(R"({"SessionId":")") + std::string(kSessionText) + "\"}");
}

TEST(ServerEvent, JsonErrors) {
  struct Row {
    const char* input;
    const char* text;
  };
  // A bare case name is refused because each event case carries a value; an object with a second
  // key fails at the comma after the first case's value; the UUID rows show the UUID parser's own
  // message passed through with its position.
  const Row rows[] = {
      {R"("Log")", "invalid type: unit variant, expected newtype variant at line 1 column 5"},
      {R"("SessionId")", "invalid type: unit variant, expected newtype variant at line 1 column 11"},
      {R"({"Warn":"x"})",
       "unknown variant `Warn`, expected one of `Log`, `SessionId`, `Error` at line 1 column 7"},
      {R"({"SessionId":"1234"})",
       "UUID parsing failed: invalid length: expected length 32 for simple format, found 4 at line 1 column "
       "19"},
      {R"({"SessionId":5})",
       "invalid type: integer `5`, expected a formatted UUID string at line 1 column 14"},
      {R"({"Log":"a","Error":"b"})", "expected value at line 1 column 11"},
      {R"({"Log":"a")", "EOF while parsing an object at line 1 column 10"},
      {"5", "expected value at line 1 column 1"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  // The input is streamed with the failure so a failing row can be identified.
  for (const Row& r : rows) EXPECT_EQ(json_outcome<SSE>(r.input), r.text) << r.input;
}

// The diagnostic form prints the UUID unquoted in hyphenated form but quotes and escapes text, so
// a newline shows as \n.
TEST(ServerEvent, DiagnosticForm) {
  EXPECT_EQ(codec::debug_form(SSE{SessionId{session_uuid()}}),
            std::string("SessionId(") + std::string(kSessionText) + ")");
  EXPECT_EQ(codec::debug_form(SSE{Log{"a\nb"}}), R"(Log("a\nb"))");
}

}  // namespace
}  // namespace velmora::protocol::testing
