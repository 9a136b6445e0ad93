// Text renderings of turns and fragments shared by the thread classes.
#pragma once

#include <bit>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "protocol/turns.hpp"

namespace velmora {

/// Text, "<|image|>" for an image, the parsed JSON of structured output; nothing for
/// reasoning, calls and tool responses.
std::optional<std::string> render_fragment_text(const protocol::TurnContentFragment& fragment);

/// The plain content of a turn: its rendered fragments run together.
std::string plain_content(const protocol::Turn& turn);

/// The text form of any fragment (reasoning in <thinking>, calls and responses as tags).
std::string format_fragment(const protocol::TurnContentFragment& fragment);

/// One item of a turn in the evaluation listing: an image's PNG data URL, or a text.
struct TurnEntryItem {
  enum class Kind { image, text } kind;
  std::string content;
  bool operator==(const TurnEntryItem&) const = default;
};

/// Per turn, in order, its role and items: text, structured output's parsed JSON,
/// reasoning, "name(arguments)" for calls, a tool response's content, images as PNG
/// data URLs. Weights are dropped.
std::vector<std::pair<std::string, std::vector<TurnEntryItem>>> collect_turn_entries(
    const codec::SharedList<protocol::WeightedTurn>& entries);

/// Whether a role is the assistant's: exact, case-sensitive.
inline bool is_assistant(const std::string& role) { return role == "assistant"; }

/// Gives entry i the weight `weight_for(i, entry)`. An entry whose weight stays the same, bit for
/// bit, stays shared with the threads it came from; the others are replaced by edited copies.
template <class Entry, class WeightOf, class WeightFor>
void set_weights(codec::SharedList<Entry>& entries, WeightOf weight_of, WeightFor weight_for) {
  // Each entry's new weight, worked out once, in order.
  std::size_t index = 0;
  protocol::TurnWeight next;
  entries.edit_each(
      [&](const Entry& entry) {
        next = weight_for(index++, entry);
        const protocol::TurnWeight& now = weight_of(entry);
        return next.flavor.index() != now.flavor.index() ||
               std::bit_cast<std::uint32_t>(next.mult) != std::bit_cast<std::uint32_t>(now.mult);
      },
      [&](Entry& edited) { weight_of(edited) = next; });
}

}  // namespace velmora
