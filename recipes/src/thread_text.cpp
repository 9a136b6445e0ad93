// Text renderings of turns and fragments.
#include "thread_text.hpp"

namespace velmora {

using namespace protocol;

// plain_content relies on the empty result here to skip reasoning, calls and tool responses, so a
// new fragment kind that should appear in plain text needs a branch in this function.
std::optional<std::string> render_fragment_text(const TurnContentFragment& f) {
  if (auto* text = std::get_if<fragment::Text>(&f)) return text->value;
  if (std::holds_alternative<fragment::Image>(f)) return std::string("<|image|>");
  if (auto* structured = std::get_if<fragment::StructuredOutput>(&f))
    return structured->value.parsed_json;
  return std::nullopt;
}

std::string plain_content(const Turn& turn) {
  std::string out;
  for (const auto& f : turn.content)
    if (auto text = render_fragment_text(f)) out += *text;
  return out;
}

std::string format_fragment(const TurnContentFragment& f) {
  if (auto* text = std::get_if<fragment::Text>(&f)) return text->value;
  if (std::holds_alternative<fragment::Image>(f)) return "<|image|>";
  if (auto* structured = std::get_if<fragment::StructuredOutput>(&f))
    return structured->value.parsed_json;
  if (auto* reasoning = std::get_if<fragment::Reasoning>(&f))
    return "<thinking>" + reasoning->value + "</thinking>";
  if (auto* call = std::get_if<fragment::FunctionCall>(&f)) {
    const auto& c = call->value;
    std::string out = "<function_call name=\"" + c.name + "\"";
    if (!c.call_id.empty()) out += " call_id=\"" + c.call_id + "\"";
    return out + ">" + c.arguments + "</function_call>";
  }
  // Any alternative not handled above reaches this std::get, which throws std::bad_variant_access
  // unless it holds a ToolResponse, so every new fragment kind needs its own branch before this
  // line.
  const auto& response = std::get<fragment::ToolResponse>(f).value;
  // An absent call_id and an empty one both give the form without the attribute.
  if (response.call_id && !response.call_id->empty())
    return "<tool_response call_id=\"" + *response.call_id + "\">" + response.content +
           "</tool_response>";
  return "<tool_response>" + response.content + "</tool_response>";
}

}  // namespace velmora
