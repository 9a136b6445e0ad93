// Why a URL could not be parsed: the failure kinds and the texts every error message shows.
#pragma once

#include <string_view>

namespace velmora::url {

/// The kinds of URL parsing failure, in the order of their texts.
enum class ParseErrorKind {
  EmptyHost,
  IdnaError,
  InvalidPort,
  InvalidIpv4Address,
  InvalidIpv6Address,
  InvalidDomainCharacter,
  RelativeUrlWithoutBase,
  RelativeUrlWithCannotBeABaseBase,
  SetHostOnCannotBeABaseUrl,
  Overflow,
};

/// The kind's description as error texts show it: "empty host", "invalid port number", …
std::string_view parse_error_text(ParseErrorKind kind) noexcept;

/// The kind's name as diagnostic forms show it: "EmptyHost", "InvalidPort", …
std::string_view parse_error_name(ParseErrorKind kind) noexcept;

}  // namespace velmora::url
