// Transport frames: the client frames the write task sends and the server frames the read task
// decodes, in both encodings, with the envelope readers' error texts.
#include "protocol/frames.hpp"

#include "responses_test_support.hpp"

namespace velmora::protocol::testing {
namespace {

using Data = ClientFrame::Data;
using ServerData = ServerFrame::Data;
using AckCase = Case<"Ack", Ack>;

// The same 16 bytes as in the events tests, used wherever a frame carries a SessionId.
const std::vector<std::uint8_t> kUuidBytes =
    bytes({0x67, 0xe5, 0x50, 0x44, 0x10, 0xb1, 0x42, 0x6f, 0x92, 0x47, 0xbb, 0x68, 0x0e, 0x5f, 0xe0, 0xc8});

// Copies the raw bytes into the UUID the SessionId rows compare against.
codec::Uuid test_uuid() {
  codec::Uuid u;
  std::copy(kUuidBytes.begin(), kUuidBytes.end(), u.bytes.begin());
  return u;
}

// A request of the GetLogs case with the given model tag, kept small so its bytes can be written
// out by hand.
Request get_logs(std::string tag) { return Request{request::GetLogs{GetLogsRequest{std::move(tag)}}}; }

// In the binary rows the first byte picks Data (0x00) or Ack (0x01); an Ack is rx_contig, then the
// count of missing entries and the entries themselves; a data message is its case index then seq
// as a varint, and NoBody adds no bytes but is written as null in JSON.
TEST(ClientFrames, GoldenBytesAndJson) {
  struct Row {
    const char* what;
    ClientFrame frame;
    std::vector<std::uint8_t> wire;
    const char* json;
  };
  // Seq 41 is 0x29 and GetLogs is 0x12; the largest seq takes ten bytes because 64 bits need nine
  // full groups of seven plus one last bit, hence nine 0xFF and a closing 0x01.
  const Row rows[] = {
      {"empty ack", ClientFrame{AckCase{{0, {}}}}, bytes({0x01, 0x00, 0x00}),
       R"({"Ack":{"rx_contig":0,"missing":[]}})"},
      {"ack with gaps", ClientFrame{AckCase{{7, {4, 6}}}}, bytes({0x01, 0x07, 0x02, 0x04, 0x06}),
       R"({"Ack":{"rx_contig":7,"missing":[4,6]}})"},
      {"closed", ClientFrame{Data{ClientMessage{client_message::Closed{{300, {}}}}}},
       bytes({0x00, 0x03, 0xAC, 0x02}), R"({"Data":{"Closed":{"seq":300,"body":null}}})"},
      {"job request",
       ClientFrame{Data{ClientMessage{client_message::Event{{3, CSE{Case<"JobRequest", JobRequest>{{8}}}}}}}},
       bytes({0x00, 0x02, 0x03, 0x00, 0x08}),
       R"({"Data":{"Event":{"seq":3,"body":{"JobRequest":{"num_gpus":8}}}}})"},
      // GetLogs is request index 18.
      {"request", ClientFrame{Data{ClientMessage{client_message::Request{{41, get_logs("m")}}}}},
       bytes({0x00, 0x00, 0x29, 0x12, 0x01, 'm'}),
       R"({"Data":{"Request":{"seq":41,"body":{"GetLogs":{"model_tag":"m"}}}}})"},
      {"stream request", ClientFrame{Data{ClientMessage{client_message::StreamRequest{{41, get_logs("m")}}}}},
       bytes({0x00, 0x01, 0x29, 0x12, 0x01, 'm'}),
       R"({"Data":{"StreamRequest":{"seq":41,"body":{"GetLogs":{"model_tag":"m"}}}}})"},
      {"largest seq", ClientFrame{Data{ClientMessage{client_message::Closed{{UINT64_MAX, {}}}}}},
       bytes({0x00, 0x03, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}),
       R"({"Data":{"Closed":{"seq":18446744073709551615,"body":null}}})"},
  };
  // Each frame is written in both encodings and read back from the expected bytes and text, so a
  // row pins both directions.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    std::vector<std::uint8_t> wire{0xEE};  // appended after what the buffer already holds
    ASSERT_TRUE(write_frame_binary(r.frame, wire));
    EXPECT_EQ(wire, concat(bytes({0xEE}), r.wire));
    std::string json;
    ASSERT_TRUE(write_frame_json(r.frame, json));
    EXPECT_EQ(json, r.json);
    // The fake worker reads what the client wrote.
    EXPECT_EQ(compact_value_of<ClientFrame>(r.wire), r.frame);
    EXPECT_EQ(json_value_of<ClientFrame>(r.json), r.frame);
  }
}

// Both writers report failure and leave the buffer exactly as it was before the call; only the
// JSON path carries a message.
TEST(ClientFrames, RefusedImageLeavesNothingInTheBuffer) {
  // An image without pixels cannot be QOI-encoded: the whole frame is refused.
  Request embed{request::EmbedImageRequest{EmbedImageRequest{}}};
  ClientFrame frame{Data{ClientMessage{client_message::Request{{1, embed}}}}};
  std::vector<std::uint8_t> wire{0xEE};
  EXPECT_FALSE(write_frame_binary(frame, wire));
  EXPECT_EQ(wire, bytes({0xEE}));
  std::string json = "x";
  auto r = write_frame_json(frame, json);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Failed writing image to buffer");
  EXPECT_EQ(json, "x");
}

// In the response row, after Data, Response and seq 5, come 0x00 for Ok, 0x0C as the Stats case
// index, the three stats, and the final 0x0C as req_id 12; Finish is stream item case 1 and Item
// case 0; Raw is case 3 and carries only its text, with no seq.
TEST(ServerFrames, BinaryGoldenBytes) {
  struct Row {
    const char* what;
    std::vector<std::uint8_t> wire;
    ServerFrame frame;
  };
  // Wraps a server message in the Data frame case.
  auto data = [](ServerMessage m) { return ServerFrame{ServerData{std::move(m)}}; };
  ResponseResult stats{Case<"Ok", Response>{reply::Stats{{1, 2, 3}}}};
  ResponseResult no{Case<"Err", std::string>{"no"}};
  const Row rows[] = {
      {"response", bytes({0x00, 0x00, 0x05, 0x00, 0x0C, 0x01, 0x02, 0x03, 0x0C}),
       data(server_message::Response{{5, {stats, 12}}})},
      {"stream finish", bytes({0x00, 0x01, 0x09, 0x01, 0x03}),
       data(server_message::StreamResponse{{9, {StreamItem{Case<"Finish">{}}, 3}}})},
      {"stream item", bytes({0x00, 0x01, 0x09, 0x00, 0x01, 0x02, 'n', 'o', 0x03}),
       data(server_message::StreamResponse{{9, {StreamItem{Case<"Item", ResponseResult>{no}}, 3}}})},
      {"session id", concat(bytes({0x00, 0x02, 0x04, 0x01, 0x10}), kUuidBytes),
       data(server_message::Event{{4, SSE{Case<"SessionId", codec::Uuid>{test_uuid()}}}})},
      {"raw text has no seq", bytes({0x00, 0x03, 0x02, 'h', 'i'}), data(server_message::Raw{"hi"})},
      {"closed", bytes({0x00, 0x04, 0x28}), data(server_message::Closed{{40, {}}})},
      {"ack", bytes({0x01, 0x07, 0x02, 0x09, 0x0A}), ServerFrame{AckCase{{7, {9, 10}}}}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    // A byte past the end of the frame is appended and must not disturb reading.
    auto decoded = read_frame_binary(concat(r.wire, bytes({0x42})));  // trailing bytes are ignored
    ASSERT_TRUE(decoded) << decoded.error().name();
    EXPECT_EQ(*decoded, r.frame);
    // Writing each decoded frame must give back its bytes without the trailing byte.
    EXPECT_EQ(compact_of(r.frame), r.wire);
  }

  struct Bad {
    std::vector<std::uint8_t> wire;
    const char* kind;
  };
  // Frame tag 2 and server message index 5 lie past their cases; stream item index 2 likewise; the
  // Ack row declares a missing count of 0x80 0x94 0xEB 0xDC 0x03 = one billion with a single
  // element after it and ends as UnexpectedEnd; the last row's tenth varint byte sets a bit past
  // 64 and fails where the 0x01 of the largest seq does not.
  const Bad bad[] = {
      {bytes({0x02}), "ValueRejected"},
      {bytes({0x00}), "UnexpectedEnd"},
      {bytes({0x00, 0x05, 0x01}), "ValueRejected"},
      {bytes({0x00, 0x01, 0x09, 0x02, 0x03}), "ValueRejected"},
      {bytes({0x00, 0x03, 0x02, 0xC3, 0x28}), "BadUtf8"},
      {bytes({0x01, 0x07, 0x80, 0x94, 0xEB, 0xDC, 0x03, 0x01}), "UnexpectedEnd"},
      {bytes({0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02}), "BadVarint"},
  };
  for (const Bad& b : bad) EXPECT_EQ(compact_outcome<ServerFrame>(b.wire), b.kind);
}

TEST(ServerFrames, JsonFixtures) {
  auto data = [](ServerMessage m) { return ServerFrame{ServerData{std::move(m)}}; };
  // Keys are matched by name, so unknown keys anywhere and any key order are accepted, as is a
  // trailing line feed.
  ResponseResult saved{Case<"Ok", Response>{reply::SaveResponse{{"k"}}}};
  EXPECT_EQ(
      *read_frame_json(
          R"({"Data":{"Response":{"seq":5,"body":{"resp":{"Ok":{"SaveResponse":{"final_model_key":"k"}}},"req_id":12}}}})"),
      data(server_message::Response{{5, {saved, 12}}}));
  EXPECT_EQ(*read_frame_json(R"({"Ack":{"rx_contig":7,"missing":[9,10]}})"),
            (ServerFrame{AckCase{{7, {9, 10}}}}));
  EXPECT_EQ(*read_frame_json(R"({"Ack":{"missing":[],"x":{"y":[1]},"rx_contig":7}})"
                             "\n"),
            (ServerFrame{AckCase{{7, {}}}}));
  // The same Finish item is accepted as an object with keys in either order, as a positional
  // array, and with Finish written as a string or as {"Finish":null}.
  const ServerFrame finish = data(server_message::StreamResponse{{9, {StreamItem{Case<"Finish">{}}, 3}}});
  EXPECT_EQ(*read_frame_json(R"({"Data":{"StreamResponse":{"body":{"item":"Finish","req_id":3},"seq":9}}})"),
            finish);
  EXPECT_EQ(*read_frame_json(R"({"Data":{"StreamResponse":[9,["Finish",3]]}})"), finish);
  EXPECT_EQ(
      *read_frame_json(R"({"Data":{"StreamResponse":{"seq":9,"body":{"item":{"Finish":null},"req_id":3}}}})"),
      finish);
  EXPECT_EQ(
      *read_frame_json(
          R"({"Data":{"Event":{"seq":1,"body":{"SessionId":"67e55044-10b1-426f-9247-bb680e5fe0c8"}}}})"),
      (data(server_message::Event{{1, SSE{Case<"SessionId", codec::Uuid>{test_uuid()}}}})));
  // Raw's JSON form is the text alone, with no seq or body envelope.
  EXPECT_EQ(*read_frame_json(R"({"Data":{"Raw":"text"}})"), data(server_message::Raw{"text"}));
  EXPECT_EQ(*read_frame_json(R"({"Data":{"Closed":{"seq":9,"body":null}}})"),
            (data(server_message::Closed{{9, {}}})));

  // A value nested 200 levels deep under a key nobody knows is skipped, not counted.
  std::string deep =
      R"({"Ack":{"rx_contig":7,"missing":[],"x":)" + std::string(200, '[') + std::string(200, ']') + "}}";
  EXPECT_EQ(*read_frame_json(deep), (ServerFrame{AckCase{{7, {}}}}));
}

TEST(ServerFrames, JsonErrorTexts) {
  struct Row {
    std::string (*read)(std::string_view);
    const char* input;
    const char* text;
  };
  // Columns show where the reader stopped; a swapped positional pair fails because the first
  // element must be the item, and a negative rx_contig is refused as not a u64.
  const Row rows[] = {
      {json_outcome<ServerFrame>, R"({"Datum":1})",
       "unknown variant `Datum`, expected `Data` or `Ack` at line 1 column 8"},
      {json_outcome<ServerFrame>, R"({"Data":{"Reply":1}})",
       "unknown variant `Reply`, expected one of `Response`, `StreamResponse`, `Event`, `Raw`, `Closed` at "
       "line 1 column 16"},
      {json_outcome<ServerFrame>, R"("Data")",
       "invalid type: unit variant, expected newtype variant at line 1 column 6"},
      {json_outcome<ServerFrame>, R"({"Ack":{"rx_contig":7}})",
       "missing field `missing` at line 1 column 21"},
      {json_outcome<ServerFrame>, R"({"Data":{"Closed":{"seq":9}}})",
       "missing field `body` at line 1 column 26"},
      {json_outcome<ServerFrame>, R"({"Data":{"Closed":{"seq":9,"body":{}}}})",
       "invalid type: map, expected unit at line 1 column 34"},
      {json_outcome<ServerFrame>, R"({"Ack":{"rx_contig":7,"missing":[]}}{})",
       "trailing characters at line 1 column 37"},
      {json_outcome<ServerFrame>, R"({"Data":{"StreamResponse":[9,[3,"Finish"]]}})",
       "expected value at line 1 column 31"},
      {json_outcome<ServerFrame>, R"({"Ack":[7]})",
       "invalid length 1, expected struct Ack with 2 elements at line 1 column 9"},
      {json_outcome<ServerFrame>, R"({"Ack":{"rx_contig":-7,"missing":[]}})",
       "invalid value: integer `-7`, expected u64 at line 1 column 22"},
      // The envelope of every data message.
      {json_outcome<BodyWithSeq<NoBody>>, R"({"seq":5,"body":null,"extra":[1,2]})", "ok"},
      {json_outcome<BodyWithSeq<NoBody>>, "[5,null]", "ok"},
      {json_outcome<BodyWithSeq<NoBody>>, "[5]",
       "invalid length 1, expected struct BodyWithSeq with 2 elements at line 1 column 2"},
      {json_outcome<BodyWithSeq<NoBody>>, "[5,null,1]", "trailing characters at line 1 column 9"},
      {json_outcome<BodyWithSeq<NoBody>>, "[5,null,]", "trailing comma at line 1 column 9"},
      {json_outcome<BodyWithSeq<NoBody>>, R"({"seq":5,"seq":6,"body":null})",
       "duplicate field `seq` at line 1 column 14"},
      {json_outcome<BodyWithSeq<NoBody>>, R"({"body":null})", "missing field `seq` at line 1 column 12"},
      {json_outcome<BodyWithSeq<NoBody>>, "{}", "missing field `seq` at line 1 column 1"},
      {json_outcome<BodyWithSeq<NoBody>>, "7",
       "invalid type: integer `7`, expected struct BodyWithSeq at line 1 column 1"},
  };
  // Each row names its reader because the envelope rows test BodyWithSeq<NoBody> directly rather
  // than through a frame.
  for (const Row& r : rows) EXPECT_EQ(r.read(r.input), r.text) << r.input;
}

TEST(ServerFrames, WrittenByTheFakeWorker) {
  // The JSON a test worker produces uses the object form with keys in declared order: seq before
  // body, resp before req_id.
  ServerFrame f{
      ServerData{server_message::Response{{5, {ResponseResult{Case<"Err", std::string>{"e"}}, 12}}}}};
  EXPECT_EQ(json_of(f), R"({"Data":{"Response":{"seq":5,"body":{"resp":{"Err":"e"},"req_id":12}}}})");
  ServerFrame raw{ServerData{server_message::Raw{"protocol text"}}};
  // Raw is written as the text alone, unlike every other data message.
  EXPECT_EQ(json_of(raw), R"({"Data":{"Raw":"protocol text"}})");
}

}  // namespace
}  // namespace velmora::protocol::testing
