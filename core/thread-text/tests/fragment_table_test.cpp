// Fragment dicts: listing fragments through the fragment table, and reading the listings back.
#include <gtest/gtest.h>

#include "thread_text/fragment_table.hpp"

namespace velmora {
namespace {

using namespace protocol;

/// The listing as text: "key=value" pairs joined by ';', in listing order.
std::string listed(const TurnContentFragment& f) {
  // A ';' goes before every pair except the first, so Text "a" lists as "type=text;text=a".
  std::string out;
  list_fragment(f, [&](std::string_view key, std::string_view value) {
    if (!out.empty()) out += ';';
    out.append(key).append("=").append(value);
  });
  return out;
}

// `emplace` keeps the first value of a repeated key. `list_fragment` emits "type" once and then
// each field at most once, so no value is lost here.
FragmentMap as_map(const TurnContentFragment& f) {
  FragmentMap map;
  list_fragment(f, [&](std::string_view key, std::string_view value) { map.emplace(key, value); });
  return map;
}

TEST(FragmentTable, ListsTypeFirstThenFieldsInTableOrder) {
  struct Case {
    TurnContentFragment fragment;
    std::string listing;
  };
  // ToolResponse lists content before call_id, following table order rather than struct order. An
  // absent call_id lists nothing, while an empty one lists "call_id=". Both forms still read back
  // equal to the original.
  const Case cases[] = {
      {fragment::Text{"a"}, "type=text;text=a"},
      {fragment::Reasoning{"r"}, "type=reasoning;text=r"},
      {fragment::StructuredOutput{{"r", "p", "s"}},
       "type=structured_output;raw_text=r;parsed_json=p;schema=s"},
      {fragment::FunctionCall{{"c", "n", "a"}}, "type=function_call;call_id=c;name=n;arguments=a"},
      {fragment::ToolResponse{{std::nullopt, "x"}}, "type=tool_response;content=x"},
      {fragment::ToolResponse{{"", "x"}}, "type=tool_response;content=x;call_id="},
  };
  // Each listing is read back in the fragments dialect and must equal the fragment that was
  // listed, so listing and reading are checked against each other.
  for (const auto& c : cases) {
    EXPECT_EQ(listed(c.fragment), c.listing);
    // What the listing shows reads back as the same fragment.
    ReadFragment read = read_fragment(as_map(c.fragment), Dialect::fragments);
    ASSERT_TRUE(std::holds_alternative<TurnContentFragment>(read)) << c.listing;
    EXPECT_EQ(std::get<TurnContentFragment>(read), c.fragment);
  }
  // An image does not read back as a fragment. Its type loads from its one field, so reading gives
  // an `ImageToLoad` whose source is the PNG data URL from the listing.
  Image pixel = Image::from_pixels(1, 1, PixelLayout::Rgb8, {255, 0, 0});
  std::string image = listed(fragment::Image{pixel});
  EXPECT_EQ(image.rfind("type=image;url=data:image/png;base64,", 0), 0u) << image;
  ReadFragment read = read_fragment(as_map(fragment::Image{pixel}), Dialect::fragments);
  ASSERT_TRUE(std::holds_alternative<ImageToLoad>(read));
  EXPECT_EQ(std::get<ImageToLoad>(read).source.rfind("data:image/png;base64,", 0), 0u);
}

// In dataset rows "value" stands in for "text". A function_call row without call_id reads with an
// empty call_id rather than failing.
TEST(FragmentTable, DatasetRowsTakeAliasesAndOptionalCallIds) {
  ReadFragment text = read_fragment({{"type", "text"}, {"value", "v"}}, Dialect::dataset);
  EXPECT_EQ(std::get<TurnContentFragment>(text), TurnContentFragment(fragment::Text{"v"}));
  ReadFragment call =
      read_fragment({{"type", "function_call"}, {"name", "n"}, {"arguments", "{}"}}, Dialect::dataset);
  EXPECT_EQ(std::get<TurnContentFragment>(call),
            TurnContentFragment(fragment::FunctionCall{{"", "n", "{}"}}));
  // The alias belongs to dataset rows only, and structured output to fragment lists only.
  EXPECT_EQ(
      std::get<FragmentError>(read_fragment({{"type", "text"}, {"value", "v"}}, Dialect::fragments)).message,
      "text field is required");
  // Structured output is not a dataset type, so the message is the dialect's unknown-type text
  // followed by the type name.
  EXPECT_EQ(std::get<FragmentError>(read_fragment({{"type", "structured_output"}}, Dialect::dataset)).message,
            "Unknown fragment type: structured_output");
}

}  // namespace
}  // namespace velmora
