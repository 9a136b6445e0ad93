// Text renderings of fragments and the evaluation listing of a thread.
#include <gtest/gtest.h>

#include "thread_text/thread_text.hpp"

namespace velmora {
namespace {

using namespace protocol;

// Builds a FunctionCall fragment from its three strings in struct order, moving each one in.
TurnContentFragment call(std::string id, std::string name, std::string args) {
  return fragment::FunctionCall{{std::move(id), std::move(name), std::move(args)}};
}
// A nullopt id makes a response with no call_id, which is not the same as an empty id.
TurnContentFragment response(std::optional<std::string> id, std::string content) {
  return fragment::ToolResponse{{std::move(id), std::move(content)}};
}

// Each case checks both renderings of one fragment. `render_fragment_text` is nullopt exactly
// where `format_fragment` adds tags that plain text leaves out.
TEST(FormatFragment, EveryKind) {
  struct Case {
    TurnContentFragment fragment;
    std::string formatted;
    std::optional<std::string> rendered;
  };
  // The quote and angle brackets in the first case pass through both functions unchanged. A
  // default `Image()` renders as "<|image|>" without being encoded. An empty call id, an empty
  // response id and a nullopt response id all give tags without a call_id.
  const Case cases[] = {
      {fragment::Text{"a \"q\" <b>"}, "a \"q\" <b>", "a \"q\" <b>"},
      {fragment::Image{Image()}, "<|image|>", "<|image|>"},
      {fragment::StructuredOutput{{"raw", "{}", "s"}}, "{}", "{}"},
      {fragment::Reasoning{"r"}, "<thinking>r</thinking>", std::nullopt},
      {call("7", "f", "{1}"), "<function_call name=\"f\" call_id=\"7\">{1}</function_call>", std::nullopt},
      {call("", "f", ""), "<function_call name=\"f\"></function_call>", std::nullopt},
      {response("c", "ok"), "<tool_response call_id=\"c\">ok</tool_response>", std::nullopt},
      {response("", "ok"), "<tool_response>ok</tool_response>", std::nullopt},
      {response(std::nullopt, "ok"), "<tool_response>ok</tool_response>", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_fragment(c.fragment), c.formatted);
    EXPECT_EQ(render_fragment_text(c.fragment), c.rendered);
  }
}

// The Reasoning "x" is skipped, and the other fragments are joined with no separator.
TEST(PlainContent, RunsRenderedFragmentsTogether) {
  Turn turn{"user",
            {fragment::Text{"a"}, fragment::Image{Image()}, fragment::Reasoning{"x"}, fragment::Text{"b"}}};
  EXPECT_EQ(plain_content(turn), "a<|image|>b");
}

// The weights 0 and 1 leave no trace in the listing. Only roles and items are compared.
TEST(CollectTurnEntries, ListsItemsPerTurnAndDropsWeights) {
  Image pixel = Image::from_pixels(1, 1, PixelLayout::Rgba8, {1, 2, 3, 255});
  std::vector<WeightedTurn> entries = {
      {Turn{"user", {fragment::Text{"t"}, fragment::Image{pixel}}}, per_token_weight(0)},
      {Turn{"assistant",
            {fragment::StructuredOutput{{"raw", "{\"a\":1}", "s"}}, fragment::Reasoning{"why"},
             call("1", "search", "{\"q\":2}"), response("1", "found")}},
       per_token_weight(1)},
  };
  auto listing = collect_turn_entries(std::move(entries));
  ASSERT_EQ(listing.size(), 2u);
  EXPECT_EQ(listing[0].first, "user");
  ASSERT_EQ(listing[0].second.size(), 2u);
  EXPECT_EQ(listing[0].second[0], (TurnEntryItem{TurnEntryItem::Kind::text, "t"}));
  EXPECT_EQ(listing[0].second[1].kind, TurnEntryItem::Kind::image);
  // Only the PNG data-URL prefix is checked, not the encoded bytes of the RGBA pixel.
  EXPECT_EQ(listing[0].second[1].content.rfind("data:image/png;base64,", 0), 0u);
  using K = TurnEntryItem::Kind;
  // Structured output lists its parsed JSON, not its raw text. Reasoning is bare. The call shows
  // as `name(arguments)` without its id "1", and the response shows as its content only.
  const std::vector<TurnEntryItem> expected = {
      {K::text, "{\"a\":1}"}, {K::text, "why"}, {K::text, "search({\"q\":2})"}, {K::text, "found"}};
  EXPECT_EQ(listing[1].first, "assistant");
  EXPECT_EQ(listing[1].second, expected);
}

}  // namespace
}  // namespace velmora
