// Small text forms shared by representations and error texts.
#pragma once

#include <string>
#include <string_view>

namespace velmora {

/// The text in double quotes with the diagnostic escapes: \" \\ \t \r \n \0, other
/// control characters as \u{…} in lowercase hexadecimal.
std::string debug_quoted(std::string_view text);

}  // namespace velmora
