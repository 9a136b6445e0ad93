// Text renderings of turns and fragments shared by the thread classes.
#pragma once

#include <optional>
#include <string>

#include "kestrion_shared/turns.hpp"

namespace velmora {

/// Text, "<|image|>" for an image, the parsed JSON of structured output; nothing for
/// reasoning, calls and tool responses.
std::optional<std::string> render_fragment_text(const protocol::TurnContentFragment& fragment);

/// The plain content of a turn: its rendered fragments run together.
std::string plain_content(const protocol::Turn& turn);

/// The text form of any fragment (reasoning in <thinking>, calls and responses as tags).
std::string format_fragment(const protocol::TurnContentFragment& fragment);

/// Whether a role is the assistant's: exact, case-sensitive.
inline bool is_assistant(const std::string& role) { return role == "assistant"; }

}  // namespace velmora
