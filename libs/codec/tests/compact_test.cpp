// The compact binary encoding: exact bytes, every limit and error kind.
#include <gtest/gtest.h>

#include <random>

#include "codec_testing/test_support.hpp"
#include "records.hpp"

namespace velmora::codec::testing {
namespace {

// Unwraps the result, so each case here assumes encoding succeeds.
template <class T>
std::vector<std::uint8_t> encode(const T& v) {
  return to_compact(v).value();
}

// Turns a decode into "ok" or the error kind's name, so the error table can compare plain strings.
template <class T>
std::string decode_outcome(std::vector<std::uint8_t> data) {
  auto r = from_compact<T>(data);
  return r ? std::string("ok") : std::string(r.error().name());
}

TEST(CompactWrite, ExactBytes) {
  // Varints put the low seven bits first: 128 is 0x80 0x01, and the top u32 value takes five bytes
  // ending in 0x0F.
  EXPECT_EQ(encode(std::vector<std::uint32_t>{0, 127, 128, 4294967295u}),
            bytes({0x04, 0x00, 0x7F, 0x80, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F}));
  // Floats are four little-endian bytes; -0.0f keeps its sign bit, so 0x80 is the last byte.
  EXPECT_EQ(encode(std::vector<float>{1.0f, -0.0f}),
            bytes({0x02, 0x00, 0x00, 0x80, 0x3F, 0x00, 0x00, 0x00, 0x80}));
  EXPECT_EQ(encode(std::optional<std::int64_t>{}), bytes({0x00}));
  // Signed values are zigzag-encoded after the option tag: -1 becomes 1, and 64 becomes 128, which
  // needs two bytes.
  EXPECT_EQ(encode(std::optional<std::int64_t>{-1}), bytes({0x01, 0x01}));
  EXPECT_EQ(encode(std::optional<std::int64_t>{64}), bytes({0x01, 0x80, 0x01}));
  EXPECT_EQ(encode(std::string()), bytes({0x00}));
  EXPECT_EQ(encode(std::string("\xC3\xA9")), bytes({0x02, 0xC3, 0xA9}));
  EXPECT_EQ(encode(std::string("abc")), bytes({0x03, 0x61, 0x62, 0x63}));
  EXPECT_EQ(encode(TurnWeight{Case<"PerToken">{}, 1.0f}), bytes({0x01, 0x00, 0x00, 0x80, 0x3F}));
  // 300 is 0b1'0010'1100: the low seven bits with the continuation bit give 0xAC, and the rest
  // give 0x02.
  EXPECT_EQ(encode(TokenRange{5, 300}), bytes({0x05, 0xAC, 0x02}));
  // A count of 200 needs two varint bytes (0xC8 0x01), plus 200 one-byte values, 202 in all.
  EXPECT_EQ(encode(std::vector<std::uint32_t>(200, 1)).size(), 202u);
  EXPECT_EQ(encode(std::vector<std::uint32_t>(200, 1))[0], 0xC8);
  EXPECT_EQ(encode(std::vector<std::uint32_t>(200, 1))[1], 0x01);
  EXPECT_EQ(encode(std::optional<std::uint32_t>{300}), bytes({0x01, 0xAC, 0x02}));
  EXPECT_EQ(encode(std::int32_t{-3}), bytes({0x05}));
  EXPECT_EQ(encode(Duration{1, 500'000'000}), bytes({0x01, 0x80, 0xCA, 0xB5, 0xEE, 0x01}));
  // Zigzag maps INT64_MIN to the largest u64, which takes ten varint bytes.
  EXPECT_EQ(encode(std::int64_t{INT64_MIN}),
            bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}));
  EXPECT_EQ(encode(std::int32_t{INT32_MIN}), bytes({0xFF, 0xFF, 0xFF, 0xFF, 0x0F}));
  // A UUID is written as a length of 16 followed by its bytes in text order.
  Uuid u = *parse_uuid("67e55044-10b1-426f-9247-bb680e5fe0c8");
  auto ub = encode(u);
  ASSERT_EQ(ub.size(), 17u);
  EXPECT_EQ(ub[0], 16);
  EXPECT_EQ(ub[1], 0x67);
  EXPECT_EQ(ub[16], 0xc8);
  // Enumeration index, then the payload; struct cases write their fields in place.
  EXPECT_EQ(encode(Response{StructCase<"CommandCompleted", CommandCompleted>{{"m", 300}}}),
            bytes({0x01, 0x01, 'm', 0xAC, 0x02}));
  EXPECT_EQ(encode(FinishReason{Case<"timeout">{}}), bytes({0x03}));
  // A record with no fields writes nothing, and a pair writes its two members in order with no
  // tag.
  EXPECT_EQ(encode(SpawnedModelsRequest{}), bytes({}));
  EXPECT_EQ(encode(std::pair<std::uint32_t, std::vector<std::uint8_t>>{7, {1, 2, 3}}),
            bytes({7, 3, 1, 2, 3}));
}

TEST(CompactWrite, TokenListsAreWrittenIntoExactlyTheirSize) {
  const std::vector<std::uint32_t> ids{0,       127,     128,       16383,     16384,
                                       2097151, 2097152, 268435455, 268435456, 4294967295u};
  // Counts of one and two varint bytes, and values of every varint length.
  for (std::size_t n : {0u, 1u, 10u, 127u, 128u, 20000u}) {
    SCOPED_TRACE(n);
    std::vector<std::uint32_t> values(n);
    // Stepping by 7 through ten ids visits all of them, since 7 and 10 share no factor.
    for (std::size_t i = 0; i < n; ++i) values[i] = ids[(i * 7) % ids.size()];
    std::vector<std::uint8_t> out{0xAB};  // written after what the buffer already holds
    out.reserve(1 + u32_list_bytes(values));
    const std::uint8_t* buffer = out.data();
    // Reserving exactly the predicted size and then checking that the buffer did not move shows
    // the writer never needed more room than u32_list_bytes reports.
    CompactWriter(out).u32_list(values);
    EXPECT_EQ(out.size(), 1 + u32_list_bytes(values));
    EXPECT_EQ(out.data(), buffer);
    CompactReader reader(std::span<const std::uint8_t>(out).subspan(1));
    std::vector<std::uint32_t> back;
    EXPECT_TRUE(reader.u32_list(back));
    EXPECT_EQ(back, values);
    EXPECT_EQ(reader.remaining(), 0u);
  }
}

/// A list read the plain way, one varint at a time: the values, or the error's kind, and the bytes
/// left after it.
std::string plain_u32_list(std::span<const std::uint8_t> data, std::vector<std::uint32_t>& values) {
  // Reference reader: a count larger than the bytes left fails as UnexpectedEnd even though
  // length() itself succeeded, because each value takes at least one byte; the loop stops at the
  // first varint that fails.
  CompactReader reader(data);
  std::uint64_t n = 0;
  values.clear();
  if (reader.length(n) && n <= reader.remaining())
    for (std::uint64_t i = 0; i < n && reader.varint32(values.emplace_back()); ++i) {
    }
  else if (!reader.failed())
    reader.fail(CompactErrorKind::UnexpectedEnd);
  if (reader.failed()) return std::string(reader.error().name());
  return "ok, " + std::to_string(reader.remaining()) + " left";
}

// Token lists of mixed varint lengths (mostly one to three bytes, as token ids are) read exactly as
// one varint at a time reads them: the same values, the bytes after the list left alone, and the
// same error for any byte changed anywhere in the list.
TEST(CompactRead, TokenListsAgreeWithPlainReading) {
  // A fixed seed keeps each run the same; 1 << 21 appears three times in limits, so most values
  // take three varint bytes or fewer.
  std::mt19937 rng(11);
  const std::uint32_t limits[] = {1u << 7, 1u << 14, 1u << 21, 1u << 21, 1u << 21, 1u << 28, 4294967295u};
  for (std::size_t n : {1u, 3u, 4u, 5u, 9u, 17u, 64u, 1000u}) {
    for (int round = 0; round < 8; ++round) {
      std::vector<std::uint32_t> values(n);
      for (auto& v : values) v = rng() % limits[rng() % std::size(limits)];
      std::vector<std::uint8_t> data;
      CompactWriter writer(data);
      writer.u32_list(values);
      // 300 takes two bytes, which is why exactly 2 must remain after the list.
      writer.varint(300);  // the next value, which the list must not read
      std::vector<std::uint32_t> read, plain;
      {
        CompactReader reader(data);
        ASSERT_TRUE(reader.u32_list(read));
        EXPECT_EQ(read, values);
        EXPECT_EQ(reader.remaining(), 2u);
      }
      // Each byte position is tried with six values, so larger lists are skipped to keep the run
      // short.
      if (n > 64) continue;
      for (std::size_t at = 0; at < data.size(); ++at) {
        // Half of these set the continuation bit and half clear it, so a change can lengthen,
        // shorten, cut short or corrupt a varint, including the count.
        for (std::uint8_t b : {0x00, 0x10, 0x7F, 0x80, 0x8F, 0xFF}) {
          std::vector<std::uint8_t> changed = data;
          changed[at] = b;
          CompactReader reader(changed);
          const bool ok = reader.u32_list(read);
          const std::string outcome =
              ok ? "ok, " + std::to_string(reader.remaining()) + " left" : std::string(reader.error().name());
          ASSERT_EQ(outcome, plain_u32_list(changed, plain))
              << "n " << n << " at " << at << " byte " << int(b);
          if (ok) ASSERT_EQ(read, plain);
        }
      }
    }
  }
}

TEST(CompactRead, Varints) {
  // In a u32 varint the fifth byte may hold only four bits, so 0x0F passes and 0x10 fails, as does
  // a fifth continuation byte.
  EXPECT_EQ(from_compact<std::uint32_t>(bytes({0xFF, 0xFF, 0xFF, 0xFF, 0x0F})).value(), 4294967295u);
  EXPECT_EQ(decode_outcome<std::uint32_t>(bytes({0xFF, 0xFF, 0xFF, 0xFF, 0x10})), "BadVarint");
  EXPECT_EQ(decode_outcome<std::uint32_t>(bytes({0x80, 0x80, 0x80, 0x80, 0x80})), "BadVarint");
  EXPECT_EQ(from_compact<std::uint64_t>(bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}))
                .value(),
            UINT64_MAX);
  EXPECT_EQ(
      decode_outcome<std::uint64_t>(bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02})),
      "BadVarint");
  // A non-minimal zero (0x80 0x00) is accepted.
  EXPECT_EQ(from_compact<std::uint32_t>(bytes({0x80, 0x00})).value(), 0u);
  EXPECT_EQ(from_compact<std::uint64_t>(bytes({0x80, 0x00})).value(), 0u);
  EXPECT_EQ(
      from_compact<std::int64_t>(bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01})).value(),
      INT64_MIN);
  EXPECT_EQ(from_compact<std::int32_t>(bytes({0x05})).value(), -3);
  // The list fast path applies the same limits.
  EXPECT_EQ(decode_outcome<std::vector<std::uint32_t>>(bytes({0x02, 0xFF, 0xFF, 0xFF, 0xFF, 0x10, 0x00})),
            "BadVarint");
  // The list path also accepts the top u32 value and a non-minimal zero as elements.
  EXPECT_EQ(from_compact<std::vector<std::uint32_t>>(bytes({0x02, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0x80, 0x00}))
                .value(),
            (std::vector<std::uint32_t>{4294967295u, 0}));
}

// decode fixes the type being read; expected is "ok" or an error kind's name.
struct ErrorCase {
  const char* what;
  std::string (*decode)(std::vector<std::uint8_t>);
  std::vector<std::uint8_t> input;
  const char* expected;
};

class CompactErrorTable : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(CompactErrorTable, GivesTheKind) {
  const ErrorCase& c = GetParam();
  EXPECT_EQ(c.decode(c.input), c.expected) << c.what;
}

const ErrorCase kErrorCases[] = {
    {"empty input", decode_outcome<std::uint32_t>, {}, "UnexpectedEnd"},
    {"empty input for a record", decode_outcome<GenerateResponse>, {}, "UnexpectedEnd"},
    {"string longer than the data", decode_outcome<std::string>, bytes({5, 'a', 'b', 'c'}), "UnexpectedEnd"},
    {"bad utf-8", decode_outcome<std::string>, bytes({0x02, 0xC3, 0x28}), "BadUtf8"},
    {"option tag 2", decode_outcome<std::optional<std::uint32_t>>, bytes({0x02}), "BadOption"},
    {"bool 2", decode_outcome<bool>, bytes({0x02}), "BadBool"},
    {"uuid length 15", decode_outcome<Uuid>,
     [] {
       // Length 15 followed by enough bytes, so the failure comes from the length value and not
       // from a short read.
       auto b = bytes({15});
       b.resize(17);
       return b;
     }(),
     "ValueRejected"},
    {"uuid cut short", decode_outcome<Uuid>, bytes({16, 1, 2}), "UnexpectedEnd"},
    {"duration overflow", decode_outcome<Duration>,
     bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x80, 0x94, 0xEB, 0xDC, 0x03}),
     "ValueRejected"},
    {"duration carry", decode_outcome<Duration>, bytes({0x01, 0x80, 0xDE, 0xA0, 0xCB, 0x05}), "ok"},
    {"huge count", decode_outcome<std::vector<std::uint32_t>>,
     bytes({0x80, 0x94, 0xEB, 0xDC, 0x03, 1, 2, 3, 4, 5}), "UnexpectedEnd"},
    {"huge count of records", decode_outcome<std::vector<Usage>>,
     bytes({0x80, 0x94, 0xEB, 0xDC, 0x03, 1, 2, 0, 4, 5}), "UnexpectedEnd"},
    {"huge float count", decode_outcome<std::vector<float>>,
     bytes({0x80, 0x94, 0xEB, 0xDC, 0x03, 1, 2, 3, 4, 5}), "UnexpectedEnd"},
    {"variant index out of range", decode_outcome<FinishReason>, bytes({0x04}), "ValueRejected"},
    {"trailing bytes ignored", decode_outcome<std::uint32_t>, bytes({0x05, 0xFF, 0xFF}), "ok"},
    {"nested failure", decode_outcome<SerializedThread>,
     bytes({0x01, 0x05, 0x01, 0, 0, 0x80, 0x3F, 0x01, 0x07, 0x05, 1}), "UnexpectedEnd"},
};
// Cases are named by their index in the table.
INSTANTIATE_TEST_SUITE_P(Kinds, CompactErrorTable, ::testing::ValuesIn(kErrorCases),
                         [](const auto& info) { return std::to_string(info.index); });

TEST(CompactRead, ErrorTexts) {
  EXPECT_EQ(CompactError{CompactErrorKind::UnexpectedEnd}.text(),
            "Hit the end of buffer, expected more data");
  EXPECT_EQ(CompactError{CompactErrorKind::BadBool}.text(), "Found a bool that wasn't 0 or 1");
  EXPECT_EQ(CompactError{CompactErrorKind::BadUtf8}.text(), "Tried to parse invalid utf-8");
  EXPECT_EQ(CompactError{CompactErrorKind::BadOption}.text(),
            "Found an Option discriminant that wasn't 0 or 1");
}

TEST(CompactRead, ReserveStaysWithinTheCap) {
  // The expectations: a count beyond the 3 bytes gives 0, a count of 3 gives 3, and with 10
  // million bytes a request of 5 million 64-byte elements is cut to 1 MiB / 64 = 16384.
  CompactReader r(bytes({1, 2, 3}));
  EXPECT_EQ(r.reserve_hint(1'000'000'000, 4), 0u);
  EXPECT_EQ(r.reserve_hint(3, 4), 3u);
  std::vector<std::uint8_t> big(10'000'000, 0);
  CompactReader r2(big);
  EXPECT_EQ(r2.reserve_hint(5'000'000, 64), (1u << 20) / 64);
}

// Each record survives encoding and decoding unchanged, across fragments, optionals, UUIDs and
// durations.
TEST(Compact, RoundTripsRecords) {
  GenerateResponse g;
  g.fragments.push_back(Case<"Text", std::string>{"héllo"});
  g.fragments.push_back(Case<"FunctionCall", FunctionCallData>{{"id", "f", "{}"}});
  g.raw_completion = "raw";
  g.finish_reason = Case<"length">{};
  g.usage = Usage{3, 4, parse_uuid("67e55044-10b1-426f-9247-bb680e5fe0c8")};
  g.timings = Timings{std::nullopt, {1, 2}, Duration{0, 5}, std::nullopt, 0.25f};
  EXPECT_EQ(from_compact<GenerateResponse>(encode(g)).value(), g);

  // Covers token ids of one, two and three varint bytes alongside floats and nested pairs.
  SerializedThread t{{1, 300, 70000}, {0.5f, -1.0f, 2.0f}, {{7, {1, 2, 3}}}, {{{0, 1}, {1, 3}}}};
  EXPECT_EQ(from_compact<SerializedThread>(encode(t)).value(), t);

  // Covers zigzag extremes, a map whose values are enumeration cases, and a free JSON value.
  Mixed m;
  m.small = -5;
  m.big = INT64_MIN;
  m.maybe = 7;
  m.byte = 255;
  m.wide = 0.1;
  m.loss_args["a"] = Case<"Floats", std::vector<float>>{{0.5f}};
  m.loss_args["b"] = Case<"Int", std::int64_t>{-2};
  JsonObject o;
  o.insert("k", JsonValue(1));
  m.free = JsonValue(std::move(o));
  EXPECT_EQ(from_compact<Mixed>(encode(m)).value(), m);
}

}  // namespace
}  // namespace velmora::codec::testing
