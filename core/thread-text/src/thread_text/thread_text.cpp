// Text renderings of turns and fragments.
#include "thread_text/thread_text.hpp"

#include "images/image.hpp"

namespace velmora {

using namespace protocol;

// Only text, images and structured output yield a string; reasoning, function calls and tool
// responses fall through to nullopt, which is how `plain_content` drops them.
std::optional<std::string> render_fragment_text(const TurnContentFragment& f) {
  if (auto* text = std::get_if<fragment::Text>(&f)) return text->value.str();
  if (std::holds_alternative<fragment::Image>(f)) return std::string("<|image|>");
  if (auto* structured = std::get_if<fragment::StructuredOutput>(&f)) return structured->value->parsed_json;
  return std::nullopt;
}

// Fragments are joined with no separator. For example, Text "a", an image, Reasoning "x" and Text
// "b" give "a<|image|>b".
std::string plain_content(const Turn& turn) {
  std::string out;
  for (const auto& f : turn.content)
    if (auto text = render_fragment_text(f)) out += *text;
  return out;
}

// The first three branches give the same strings as `render_fragment_text`. Text is returned as
// stored, with no escaping of quotes or angle brackets.
std::string format_fragment(const TurnContentFragment& f) {
  if (auto* text = std::get_if<fragment::Text>(&f)) return text->value.str();
  if (std::holds_alternative<fragment::Image>(f)) return "<|image|>";
  if (auto* structured = std::get_if<fragment::StructuredOutput>(&f)) return structured->value->parsed_json;
  if (auto* reasoning = std::get_if<fragment::Reasoning>(&f))
    return "<thinking>" + reasoning->value + "</thinking>";
  if (auto* call = std::get_if<fragment::FunctionCall>(&f)) {
    const auto& c = *call->value;
    std::string out = "<function_call name=\"" + c.name + "\"";
    if (!c.call_id.empty()) out += " call_id=\"" + c.call_id + "\"";
    return out + ">" + c.arguments + "</function_call>";
  }
  // Only fragments of none of the five kinds above reach this line, and `std::get` requires that
  // fragment to hold a ToolResponse.
  const auto& response = *std::get<fragment::ToolResponse>(f).value;
  // An absent call_id and an empty one both give the bare `<tool_response>` tag.
  if (response.call_id && !response.call_id->empty())
    return "<tool_response call_id=\"" + *response.call_id + "\">" + response.content + "</tool_response>";
  return "<tool_response>" + response.content + "</tool_response>";
}

// Unlike `format_fragment`, reasoning here is bare text with no `<thinking>` tags, and a call's
// call_id is dropped.
std::vector<std::pair<std::string, std::vector<TurnEntryItem>>> collect_turn_entries(
    const codec::SharedList<WeightedTurn>& entries) {
  std::vector<std::pair<std::string, std::vector<TurnEntryItem>>> listing;
  listing.reserve(entries.size());
  // The weight is bound but never read, so two threads that differ only in weights list the same.
  for (const auto& [turn, weight] : entries) {
    std::vector<TurnEntryItem> items;
    items.reserve(turn.content.size());
    for (const auto& f : turn.content) {
      using Kind = TurnEntryItem::Kind;
      if (auto* text = std::get_if<fragment::Text>(&f)) {
        items.push_back({Kind::text, text->value.str()});
      } else if (auto* image = std::get_if<fragment::Image>(&f)) {
        // Images are the only non-text items. Their content is the data URL from
        // `image_to_data_url`.
        items.push_back({Kind::image, image_to_data_url(image->value)});
      } else if (auto* structured = std::get_if<fragment::StructuredOutput>(&f)) {
        items.push_back({Kind::text, structured->value->parsed_json});
      } else if (auto* reasoning = std::get_if<fragment::Reasoning>(&f)) {
        items.push_back({Kind::text, reasoning->value});
      } else if (auto* call = std::get_if<fragment::FunctionCall>(&f)) {
        items.push_back({Kind::text, call->value->name + "(" + call->value->arguments + ")"});
      } else {
        items.push_back({Kind::text, std::get<fragment::ToolResponse>(f).value->content});
      }
    }
    // The role is copied from the turn as given; `listing` keeps the order of `entries`.
    listing.emplace_back(turn.role, std::move(items));
  }
  return listing;
}

}  // namespace velmora
