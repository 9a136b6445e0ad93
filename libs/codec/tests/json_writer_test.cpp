// The compact JSON writer: layout, escapes, floats and records.
#include <gtest/gtest.h>

#include "codec/float_text.hpp"
#include "codec_testing/test_support.hpp"
#include "records.hpp"

#include <cmath>
#include <limits>

namespace velmora::codec::testing {
namespace {

template <class T>
std::string json(const T& v) {
  return to_json(v).value();
}

TEST(JsonWrite, Records) {
  EXPECT_EQ(json(TurnWeight{Case<"PerToken">{}, 1.0f}), R"({"flavor":"PerToken","mult":1.0})");
  EXPECT_EQ(json(std::numeric_limits<float>::quiet_NaN()), "null");
  EXPECT_EQ(json(std::vector<float>{0.5f, std::numeric_limits<float>::infinity()}), "[0.5,null]");
  EXPECT_EQ(json(std::optional<Uuid>{}), "null");
  EXPECT_EQ(json(*parse_uuid("67E55044-10B1-426F-9247-BB680E5FE0C8")),
            R"("67e55044-10b1-426f-9247-bb680e5fe0c8")");
  EXPECT_EQ(json(std::vector<std::pair<std::uint32_t, std::vector<std::uint8_t>>>{{7, {1, 2, 3}}}),
            "[[7,[1,2,3]]]");
  EXPECT_EQ(json(std::vector<GenerateResponseFragment>{}), "[]");
  EXPECT_EQ(json(std::string()), R"("")");
  EXPECT_EQ(json(SpawnedModelsRequest{}), "{}");
  EXPECT_EQ(json(std::vector<std::vector<TokenRange>>{{{1, 2}}}), R"([[{"start":1,"end":2}]])");
  EXPECT_EQ(json(Duration{1, 5}), R"({"secs":1,"nanos":5})");
  EXPECT_EQ(json(FinishReason{Case<"stop">{}}), R"("stop")");
  EXPECT_EQ(json(Response{StructCase<"CommandCompleted", CommandCompleted>{{"m", 2}}}),
            R"({"CommandCompleted":{"model_tag":"m","dp_rank":2}})");
  EXPECT_EQ(json(ThreadWithToolsRequest{{"m", {}}}), R"({"model_tag":"m","turns":[]})");
  EXPECT_EQ(json(std::int64_t{-5}), "-5");
  EXPECT_EQ(json(std::uint64_t{18446744073709551615u}), "18446744073709551615");

  GenerateResponse g;
  g.fragments.push_back(Case<"Text", std::string>{"hi"});
  g.raw_completion = "hi";
  g.finish_reason = Case<"stop">{};
  EXPECT_EQ(
      json(g),
      R"({"fragments":[{"Text":"hi"}],"raw_completion":"hi","finish_reason":"stop","usage":null,"uuid":null,"timings":null})");
  EXPECT_EQ(from_json<GenerateResponse>(json(g)).value(), g);
}

// Numbers are written two digits at a time: every digit count, at both ends of its range.
TEST(JsonWrite, IntegersOfEveryLength) {
  std::vector<std::uint64_t> values{0, 1, UINT64_MAX};
  std::string expected = "[0,1,18446744073709551615";
  for (std::uint64_t p = 10; p <= 10000000000000000000ull; p *= 10) {
    values.push_back(p - 1);
    values.push_back(p);
    expected += "," + std::to_string(p - 1) + "," + std::to_string(p);
    if (p == 10000000000000000000ull) break;
  }
  expected += "]";
  EXPECT_EQ(json(values), expected);
  std::string one_by_one = "[";
  for (std::size_t i = 0; i < values.size(); ++i) one_by_one += (i ? "," : "") + json(values[i]);
  EXPECT_EQ(one_by_one + "]", expected);
  EXPECT_EQ(json(std::vector<std::uint32_t>{0, 9, 10, 4294967295u}), "[0,9,10,4294967295]");
  EXPECT_EQ(json(std::vector<std::uint8_t>{0, 255}), "[0,255]");
  EXPECT_EQ(json(std::int64_t{INT64_MIN}), "-9223372036854775808");
}

// Long lists go through a buffer that is flushed as it fills: nothing lost or doubled at the seams.
TEST(JsonWrite, LongNumberLists) {
  std::vector<std::uint32_t> ids(3000);
  std::vector<float> weights(3000);
  std::string ids_text = "[", weights_text = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    ids[i] = static_cast<std::uint32_t>(i * 2654435761u);
    weights[i] = static_cast<float>(i) * 0.37f - 100.0f;
    ids_text += (i ? "," : "") + std::to_string(ids[i]);
    weights_text += (i ? "," : "") + json_float_text(weights[i]);
  }
  EXPECT_EQ(json(ids), ids_text + "]");
  EXPECT_EQ(json(weights), weights_text + "]");
}

TEST(JsonWrite, StringEscapes) {
  EXPECT_EQ(json(std::string("q\"b\\t\tu\x01")), R"("q\"b\\t\tu\u0001")");
  EXPECT_EQ(json(std::string("\b\f\n\r\x1b/\x7f\xC3\xA9")), "\"\\b\\f\\n\\r\\u001b/\x7f\xC3\xA9\"");
}

// Strings are scanned many bytes at a time: every byte that needs an escape is found wherever it sits
// in a run, and read back the same, with ASCII, UTF-8 and the escaped bytes around it.
TEST(JsonWrite, EscapesAtEveryOffsetOfLongRuns) {
  const std::pair<char, std::string_view> escaped[] = {
      {'"', "\\\""}, {'\\', "\\\\"}, {'\n', "\\n"}, {'\x00', "\\u0000"}, {'\x1f', "\\u001f"}};
  // Runs shorter and longer than two of the widest blocks (64 bytes), with the bytes next to those
  // that need an escape (space, DEL, bytes from 0x80 up).
  const std::string fillers[] = {std::string(40, 'a'), std::string(150, 'a'),
                                 "\xC3\xA9\xE6\x9D\xB1\xF0\x9F\x98\x80 \x7f" + std::string(140, 'b')};
  for (const std::string& filler : fillers) {
    for (const auto& [byte, escape] : escaped) {
      for (std::size_t at = 0; at <= filler.size(); ++at) {
        if (at < filler.size() && (filler[at] & 0xC0) == 0x80) continue;  // inside a character
        std::string text = filler;
        text.insert(at, 1, byte);
        std::string expected = "\"" + filler.substr(0, at) + std::string(escape) + filler.substr(at) + "\"";
        ASSERT_EQ(json(text), expected) << at;
        ASSERT_EQ(from_json<std::string>(expected).value(), text) << at;
      }
    }
  }
}

// The writer sizes its text ahead and cuts it to what was written: after what the text held
// before, when read midway, and when escapes make a string outgrow the room sized for it.
TEST(JsonWrite, TextHoldsExactlyWhatWasWritten) {
  std::string text = "head:";
  std::string expected = text;
  {
    JsonWriter w(text);
    w.string("a");
    expected += R"("a")";
    EXPECT_EQ(w.text(), expected);
    // Control bytes past the first 4 KiB: each grows six-fold, so the string's room runs out often.
    std::string body(5000, 'x');
    for (std::size_t i = 4000; i < body.size(); i += 3) body[i] = '\x01';
    w.raw(',');
    w.string(body);
    expected += ",\"" + body.substr(0, 4000);
    for (std::size_t i = 4000; i < body.size(); ++i) expected += body[i] == '\x01' ? "\\u0001" : "x";
    expected += '"';
    w.raw(',');
    w.u32_list(std::vector<std::uint32_t>(2000, 4294967295u));
    expected += ",[4294967295";
    for (int i = 1; i < 2000; ++i) expected += ",4294967295";
    expected += ']';
  }
  EXPECT_EQ(text, expected);
  JsonWriter(text).null();  // a later writer carries on after it
  EXPECT_EQ(text, expected + "null");
}

struct FailingImage {};

}  // namespace
}  // namespace velmora::codec::testing

// A value with a wire form of its own, refusing to be written.
template <>
struct velmora::codec::Codec<velmora::codec::testing::FailingImage> {
  static void write_json(JsonWriter& w, const testing::FailingImage&) {
    w.fail("Failed writing image to buffer");
  }
  static bool read_json(JsonReader& r, testing::FailingImage&) { return r.read_unit(); }
  static void write_compact(CompactWriter& w, const testing::FailingImage&) { w.fail(); }
  static bool read_compact(CompactReader&, testing::FailingImage&) { return true; }
  static void write_debug(DebugWriter& w, const testing::FailingImage&) { w.raw("Image"); }
};

namespace velmora::codec::testing {
namespace {

TEST(JsonWrite, CustomWireFormFailureStopsTheMessage) {
  std::vector<FailingImage> images(2);
  auto j = to_json(images);
  ASSERT_FALSE(j);
  EXPECT_EQ(j.error().message, "Failed writing image to buffer");
  auto b = to_compact(images);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().kind, CompactErrorKind::EncodeFailed);
  EXPECT_EQ(debug_form(images), "[Image, Image]");
}

}  // namespace
}  // namespace velmora::codec::testing
