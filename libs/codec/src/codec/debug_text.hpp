// Quoted texts of representations and diagnostic forms.
#pragma once

#include <string>
#include <string_view>

#include "codec/debug_writer.hpp"

namespace velmora {

/// The text in double quotes with the diagnostic escapes: \" \\ \t \r \n \0, other
/// control characters as \u{…} in lowercase hexadecimal.
inline std::string debug_quoted(std::string_view text) {
  std::string out;
  codec::append_debug_quoted(out, text);
  return out;
}

}  // namespace velmora
