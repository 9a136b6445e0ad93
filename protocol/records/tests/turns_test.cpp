// Turns, fragments, weights, tokenized turns, image patches and images on the wire.
#include "requests_test_support.hpp"

#include <cmath>
#include <limits>
#include <random>

namespace velmora::protocol {
namespace {

using namespace testing;

// 1x1 RGB pixel (255, 0, 0): header "qoif", width 1, height 1, 3 channels, colour space 0; the
// pixel differs from the start pixel (0, 0, 0) by -1, 0, 0 (wrapping), hence one QOI_OP_DIFF with
// bias 2: 0x40 | (1 << 4) | (2 << 2) | 2 = 0x5A; then the end marker, seven 0 bytes and 1.
const std::vector<std::uint8_t> kRedPixelQoi = {0x71, 0x6F, 0x69, 0x66, 0, 0, 0, 1, 0, 0, 0, 1,
                                                3,    0,    0x5A, 0,    0, 0, 0, 0, 0, 0, 1};

// A 1x1 RGB image whose compact form is kRedPixelQoi, as the image row below expects.
Image red_pixel() { return Image::from_pixels(1, 1, PixelLayout::Rgb8, {255, 0, 0}); }

// Writes bytes as a JSON array of decimal numbers, the form the image rows expect. For example,
// {1, 255} becomes "[1,255]".
std::string byte_array_json(const std::vector<std::uint8_t>& b) {
  std::string out = "[";
  for (std::size_t i = 0; i < b.size(); ++i) out += (i ? "," : "") + std::to_string(b[i]);
  return out + "]";
}

TEST(TurnsWire, FragmentsOfEveryKind) {
  struct Row {
    TurnContentFragment fragment;
    std::string json;
    std::vector<std::uint8_t> binary;
  };
  // Each binary form is the variant's index byte followed by its fields. Strings are a length byte
  // and their UTF-8 bytes, so Text "hi" is 0, 2, 'h', 'i'. The image is 1, then 23 (the size of
  // kRedPixelQoi), then those bytes. An absent call_id is 0, a present one is 1 followed by the
  // string.
  const std::vector<Row> rows = {
      {fragment::Text{"hi"}, R"({"Text":"hi"})", bytes({0, 2, 'h', 'i'})},
      {fragment::Image{red_pixel()}, R"({"Image":)" + byte_array_json(kRedPixelQoi) + "}",
       concat(bytes({1, 23}), kRedPixelQoi)},
      {fragment::StructuredOutput{{"r", "p", "s"}},
       R"({"StructuredOutput":{"raw_text":"r","parsed_json":"p","schema":"s"}})",
       bytes({2, 1, 'r', 1, 'p', 1, 's'})},
      {fragment::Reasoning{"\xC3\xA9"}, "{\"Reasoning\":\"\xC3\xA9\"}", bytes({3, 2, 0xC3, 0xA9})},
      {fragment::FunctionCall{{"c", "f", "{}"}},
       R"({"FunctionCall":{"call_id":"c","name":"f","arguments":"{}"}})",
       bytes({4, 1, 'c', 1, 'f', 2, '{', '}'})},
      {fragment::ToolResponse{{std::nullopt, "c"}}, R"({"ToolResponse":{"call_id":null,"content":"c"}})",
       bytes({5, 0, 1, 'c'})},
      {fragment::ToolResponse{{"id", ""}}, R"({"ToolResponse":{"call_id":"id","content":""}})",
       bytes({5, 1, 2, 'i', 'd', 0})},
  };
  // Each row is checked against both encodings and then passed to expect_round_trip.
  for (const Row& row : rows) {
    EXPECT_EQ(json(row.fragment), row.json);
    EXPECT_EQ(binary(row.fragment), row.binary) << row.json;
    expect_round_trip(row.fragment);
  }
}

TEST(TurnsWire, TurnsWeightsAndTokenizedTurns) {
  EXPECT_EQ(json(Turn{"user", {}}), R"({"role":"user","content":[]})");
  // A turn is its role as a length-prefixed string followed by the fragment count. With no
  // fragments, that count is the trailing 0.
  EXPECT_EQ(binary(Turn{"user", {}}), bytes({4, 'u', 's', 'e', 'r', 0}));
  EXPECT_EQ(json(user_turn("a\"\\\t\x01")), R"({"role":"user","content":[{"Text":"a\"\\\t\u0001"}]})");

  EXPECT_EQ(json(per_token_weight(1.0f)), R"({"flavor":"PerToken","mult":1.0})");
  // A weight is the flavor's index (PerToken is 1) followed by the f32 in little-endian order.
  // Since 1.0f is 0x3F800000, the bytes are 0, 0, 0x80, 0x3F.
  EXPECT_EQ(binary(per_token_weight(1.0f)), bytes({1, 0, 0, 0x80, 0x3F}));
  // NaN has no JSON number, so mult is written as null. The binary form keeps the quiet NaN bits
  // 0x7FC00000 after Normalized's index 2.
  TurnWeight nan{weight_flavor::Normalized{}, std::numeric_limits<float>::quiet_NaN()};
  EXPECT_EQ(json(nan), R"({"flavor":"Normalized","mult":null})");
  EXPECT_EQ(binary(nan), bytes({2, 0, 0, 0xC0, 0x7F}));

  TokenizedTurn built = assistant_tokenized_turn({1, 2});
  EXPECT_EQ(json(built), R"({"role":"assistant","content":[1,2],"image_patches":[],"fragment_ranges":[]})");
  TokenizedTurn t{"u", {0, 127, 128, 4294967295u}, {{7, ImagePatch({1, 2, 3})}}, {{5, 300}}};
  EXPECT_EQ(json(t), R"({"role":"u","content":[0,127,128,4294967295],"image_patches":[[7,[1,2,3]]],)"
                     R"("fragment_ranges":[{"start":5,"end":300}]})");
  // Integers are variable-length, seven bits per byte, with the high bit marking that more follow.
  // So 127 is 0x7F, 128 is 0x80, 0x01, and 4294967295 takes five bytes ending in 0x0F. 300 (2 *
  // 128 + 44) is 0xAC, 0x02. The whole sequence reads: role length 1 and 'u', 4 tokens, 1 patch
  // with index 7 and 3 bytes, then 1 range from 5 to 300.
  EXPECT_EQ(binary(t), bytes({1,    'u', 4, 0, 0x7F, 0x80, 0x01, 0xFF, 0xFF, 0xFF, 0xFF,
                              0x0F, 1,   7, 3, 1,    2,    3,    1,    5,    0xAC, 0x02}));

  // A thread's turns are turn/weight pairs written as two-element JSON arrays. An absent uuid is
  // written as null rather than left out.
  StringThread thread{{{user_turn("hi"), per_token_weight(0.0f)}}, std::nullopt};
  EXPECT_EQ(
      json(thread),
      R"({"turns":[[{"role":"user","content":[{"Text":"hi"}]},{"flavor":"PerToken","mult":0.0}]],"uuid":null})");
}

TEST(TurnsWire, ImagesAreConvertedAndRefused) {
  // Grey returns as RGBA with alpha 255; RGB stays RGB; 16-bit RGBA returns as 8-bit RGBA.
  Image grey = Image::from_pixels(2, 1, PixelLayout::L8, {10, 200});
  // The grey image goes through the compact form, and each grey value comes back repeated into R,
  // G and B with alpha 255.
  auto back = codec::from_compact<TurnContentFragment>(binary(TurnContentFragment{fragment::Image{grey}}));
  ASSERT_TRUE(back.has_value());
  const Image& g = std::get<fragment::Image>(*back).value;
  EXPECT_EQ(g.layout(), PixelLayout::Rgba8);
  EXPECT_EQ(std::vector<std::uint8_t>(g.pixels().begin(), g.pixels().end()),
            bytes({10, 10, 10, 255, 200, 200, 200, 255}));

  Image rgb = test_image(3, 2, PixelLayout::Rgb8);
  // RGB goes through JSON and back and is compared as a whole image.
  auto rgb_back = codec::from_json<TurnContentFragment>(json(TurnContentFragment{fragment::Image{rgb}}));
  ASSERT_TRUE(rgb_back.has_value());
  EXPECT_EQ(std::get<fragment::Image>(*rgb_back).value, rgb);

  Image wide = test_image(2, 2, PixelLayout::Rgba16);
  auto wide_back =
      codec::from_compact<TurnContentFragment>(binary(TurnContentFragment{fragment::Image{wide}}));
  ASSERT_TRUE(wide_back.has_value());
  // Only the layout is checked, because the 16-bit samples come back as 8-bit ones.
  EXPECT_EQ(std::get<fragment::Image>(*wide_back).value.layout(), PixelLayout::Rgba8);

  // A default Image cannot be encoded, and both encoders report this as an error result, even
  // though a valid fragment comes before it.
  Turn empty_image{"user", {fragment::Text{"x"}, fragment::Image{Image()}}};
  auto j = codec::to_json(empty_image);
  ASSERT_FALSE(j.has_value());
  EXPECT_EQ(j.error().message, "Failed writing image to buffer");
  auto b = codec::to_compact(empty_image);
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(b.error().kind, codec::CompactErrorKind::EncodeFailed);
}

TEST(TurnsWire, UndecodableImageBytesAreAnError) {
  // A PNG signature is not accepted on the wire: the format is fixed to QOI.
  auto j = codec::from_json<TurnContentFragment>(R"({"Image":[137,80,78,71,13,10,26,10]})");
  EXPECT_FALSE(j.has_value());
  // Here 'abc' holds the full length its prefix announces, yet the bytes are rejected as a value.
  // The next case announces 30 bytes but holds only 2, so it ends at UnexpectedEnd instead.
  auto b = codec::from_compact<TurnContentFragment>(bytes({1, 3, 'a', 'b', 'c'}));
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(b.error().kind, codec::CompactErrorKind::ValueRejected);
  auto cut = codec::from_compact<TurnContentFragment>(bytes({1, 30, 'q', 'o'}));
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error().kind, codec::CompactErrorKind::UnexpectedEnd);
}

TEST(TurnsRead, ThreadRecordFixtures) {
  struct Row {
    const char* text;
    const char* outcome;
  };
  // The rows show the reader's rules. "uuid" may be absent or null, but "turns" may not. Variant
  // names match case-sensitively. A flavor may be a plain string or an object with a null value.
  // An integer mult reads as f32, but null does not. Each thread entry must be a two-element
  // array, the array form of StringThread needs both fields, and anything after the value is an
  // error.
  const Row rows[] = {
      {R"({"turns":[]})", "ok"},
      {R"({"turns":[],"uuid":null})", "ok"},
      {R"({"uuid":null})", "missing field `turns` at line 1 column 12"},
      {R"({"turns":[[{"role":"narrator","content":[]},{"flavor":"PerToken","mult":2}]],"uuid":"{67E55044-10B1-426F-9247-BB680E5FE0C8}"})",
       "ok"},
      {R"({"turns":[[{"role":"u","content":[]},{"flavor":{"PerToken":null},"mult":1}]]})", "ok"},
      {R"({"turns":[[{"role":"u","content":[]},{"flavor":"pertoken","mult":1}]]})",
       "unknown variant `pertoken`, expected one of `LastToken`, `PerToken`, `Normalized` at line 1 column "
       "57"},
      {R"({"turns":[[{"role":"u","content":[]},{"flavor":"PerToken","mult":null}]]})",
       "invalid type: null, expected f32 at line 1 column 69"},
      {R"({"turns":[{"role":"u","content":[]}]})",
       "invalid type: map, expected a tuple of size 2 at line 1 column 10"},
      {R"([[]])", "invalid length 1, expected struct StringThread with 2 elements at line 1 column 3"},
      {R"({"turns":[]} {})", "trailing characters at line 1 column 14"},
  };
  for (const Row& row : rows) {
    auto r = codec::from_json<StringThread>(row.text);
    EXPECT_EQ(r ? std::string("ok") : r.error().text(), row.outcome) << row.text;
  }
  // A URN-form uuid is accepted, as is the braced upper-case form above, and uuid_text prints it
  // back lower-case and hyphenated.
  auto uuid = codec::from_json<StringThread>(
      R"({"turns":[],"uuid":"urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8"})");
  ASSERT_TRUE(uuid.has_value());
  EXPECT_EQ(codec::uuid_text(*uuid->uuid), "67e55044-10b1-426f-9247-bb680e5fe0c8");

  // Variants that carry data cannot be given as a bare string. ToolResponse may leave out call_id,
  // but not content, and FunctionCall requires call_id.
  const Row fragments[] = {
      {R"("Text")", "invalid type: unit variant, expected newtype variant at line 1 column 6"},
      {R"("ToolResponse")", "invalid type: unit variant, expected struct variant at line 1 column 14"},
      {R"({"ToolResponse":{"content":"c"}})", "ok"},
      {R"({"ToolResponse":{"call_id":"x"}})", "missing field `content` at line 1 column 30"},
      {R"({"FunctionCall":{"name":"n","arguments":"a"}})", "missing field `call_id` at line 1 column 43"},
      {R"({"Picture":"x"})",
       "unknown variant `Picture`, expected one of `Text`, `Image`, `StructuredOutput`, `Reasoning`, "
       "`FunctionCall`, "
       "`ToolResponse` at line 1 column 10"},
  };
  for (const Row& row : fragments) {
    auto r = codec::from_json<TurnContentFragment>(row.text);
    EXPECT_EQ(r ? std::string("ok") : r.error().text(), row.outcome) << row.text;
  }

  // The array form of a TokenizedTurn may stop after image_patches, leaving fragment_ranges empty.
  // The object form fails without content or image_patches.
  auto three = codec::from_json<TokenizedTurn>(R"(["assistant",[1],[[2,[9]]]])");
  ASSERT_TRUE(three.has_value()) << three.error().text();
  EXPECT_TRUE(three->fragment_ranges.empty());
  EXPECT_EQ(three->image_patches.at(0).second, ImagePatch({9}));
  EXPECT_EQ(codec::from_json<TokenizedTurn>(R"({"role":"a"})").error().message, "missing field `content`");
  EXPECT_EQ(codec::from_json<TokenizedTurn>(R"({"role":"a","content":[]})").error().message,
            "missing field `image_patches`");
}

TEST(TurnsDebug, Forms) {
  Turn t{"user",
         {fragment::Text{"hi"}, fragment::Image{test_image(64, 64, PixelLayout::Rgba8)},
          fragment::ToolResponse{{std::nullopt, "c"}}}};
  // The debug form names an image fragment without its pixels and shows an absent call_id as None.
  EXPECT_EQ(
      codec::debug_form(t),
      R"(Turn { role: "user", content: [Text("hi"), Image, ToolResponse { call_id: None, content: "c" }] })");
  // Patches inside a turn are shown only by their count, a lone patch by its byte size, and a
  // range as start..end.
  TokenizedTurn tt{
      "a", {1, 2}, {{0, ImagePatch(std::vector<std::uint8_t>(1024))}, {1, ImagePatch()}}, {{3, 7}}};
  EXPECT_EQ(
      codec::debug_form(tt),
      R"(TokenizedTurn { role: "a", content: [1, 2], image_patches: 2 image patches, fragment_ranges: [3..7] })");
  EXPECT_EQ(codec::debug_form(ImagePatch(std::vector<std::uint8_t>(1024))), "ImagePatch(1024B)");
  EXPECT_EQ(codec::debug_form(ImagePatch()), "ImagePatch(0B)");
  EXPECT_EQ(codec::debug_form(per_token_weight(1.0f)), "TurnWeight { flavor: PerToken, mult: 1.0 }");
}

TEST(TurnsConstructors, Turns) {
  EXPECT_EQ(system_turn("s").role, "system");
  EXPECT_EQ(assistant_turn("a").content.at(0), TurnContentFragment{fragment::Text{"a"}});
  Turn tool = tool_turn("out", "id");
  EXPECT_EQ(tool.role, "tool");
  EXPECT_EQ(tool.content.at(0), TurnContentFragment(fragment::ToolResponse{{"id", "out"}}));

  // Copies share pixels and patch bytes.
  Turn with_image{"user", {fragment::Image{test_image(256, 256, PixelLayout::Rgba8)}}};
  // Copying a turn or a patch shares the pixel and byte buffers instead of duplicating them, as
  // shares_pixels_with and shares_bytes_with confirm.
  Turn copy = with_image;
  EXPECT_TRUE(std::get<fragment::Image>(copy.content[0])
                  .value.shares_pixels_with(std::get<fragment::Image>(with_image.content[0]).value));
  ImagePatch patch({1, 2});
  ImagePatch patch_copy = patch;
  EXPECT_TRUE(patch_copy.shares_bytes_with(patch));
}

TEST(TurnsRoundTrip, GeneratedRecords) {
  // A fixed seed makes the 150 generated rounds identical on every run, so a failing record can be
  // reproduced.
  std::mt19937 rng(11);
  auto text = [&] {
    std::string s(rng() % 6, 'a');
    for (char& c : s) c = static_cast<char>('a' + rng() % 26);
    // About a quarter of the strings get a three-byte UTF-8 character, a newline and a quote, to
    // exercise escaping and multi-byte text.
    if (rng() % 4 == 0) s += "\xE2\x82\xAC\n\"";
    return s;
  };
  auto ids = [&] {
    std::vector<std::uint32_t> v(rng() % 12);
    for (auto& x : v) x = static_cast<std::uint32_t>(rng());
    return v;
  };
  auto patches = [&] {
    std::vector<ImagePatchEntry> v(rng() % 3);
    for (auto& [n, p] : v) {
      n = static_cast<std::uint32_t>(rng());
      p = ImagePatch(std::vector<std::uint8_t>(rng() % 5, static_cast<std::uint8_t>(rng())));
    }
    return v;
  };
  auto fragment = [&]() -> TurnContentFragment {
    switch (rng() % 6) {
      case 0:
        return fragment::Text{text()};
      case 1:
        return fragment::Image{test_image(1 + rng() % 4, 1 + rng() % 4,
                                          rng() % 2 ? PixelLayout::Rgb8 : PixelLayout::Rgba8,
                                          static_cast<std::uint8_t>(rng()))};
      case 2:
        return fragment::StructuredOutput{{text(), text(), text()}};
      case 3:
        return fragment::Reasoning{text()};
      case 4:
        return fragment::FunctionCall{{text(), text(), text()}};
      default:
        return fragment::ToolResponse{
            {rng() % 2 ? std::optional<std::string>(text()) : std::nullopt, text()}};
    }
  };
  auto turn = [&] {
    Turn t{text(), {}};
    for (int i = rng() % 4; i > 0; --i) t.content.push_back(fragment());
    return t;
  };
  auto weight = [&] {
    TurnWeightEnum flavors[] = {weight_flavor::LastToken{}, weight_flavor::PerToken{},
                                weight_flavor::Normalized{}};
    // Weights are whole multiples of 1/8 from -125 to 125, all exact in f32, so decoded values can
    // compare equal. For example, rng() % 2001 giving 1003 yields 3 / 8 = 0.375.
    return TurnWeight{flavors[rng() % 3], static_cast<float>(static_cast<int>(rng() % 2001) - 1000) / 8.0f};
  };
  for (int i = 0; i < 150; ++i) {
    Turn t = turn();
    expect_round_trip(t);
    expect_round_trip(weight());
    TokenizedTurn tt{
        text(), ids(), patches(), {{static_cast<std::uint32_t>(rng()), static_cast<std::uint32_t>(rng())}}};
    expect_round_trip(tt);
    SerializedThread st{ids(), {0.5f, -2.0f}, patches(), {{}, {{1, 2}, {2, 9}}}};
    expect_round_trip(st);
    StringThread thread{{{t, weight()}, {turn(), weight()}}, std::nullopt};
    // Odd rounds set a uuid whose first byte is the round number, so both the null and the present
    // form are round-tripped.
    if (i % 2)
      thread.uuid =
          codec::Uuid{{static_cast<std::uint8_t>(i), 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}};
    expect_round_trip(thread);
  }
}

}  // namespace
}  // namespace velmora::protocol
