// Texts and names of the URL parsing failure kinds.
#include "url/error.hpp"

#include "fatal/panic.hpp"

namespace velmora::url {

std::string_view parse_error_text(ParseErrorKind kind) noexcept {
  switch (kind) {
    case ParseErrorKind::EmptyHost:
      return "empty host";
    case ParseErrorKind::IdnaError:
      return "invalid international domain name";
    case ParseErrorKind::InvalidPort:
      return "invalid port number";
    case ParseErrorKind::InvalidIpv4Address:
      return "invalid IPv4 address";
    case ParseErrorKind::InvalidIpv6Address:
      return "invalid IPv6 address";
    case ParseErrorKind::InvalidDomainCharacter:
      return "invalid domain character";
    case ParseErrorKind::RelativeUrlWithoutBase:
      return "relative URL without a base";
    case ParseErrorKind::RelativeUrlWithCannotBeABaseBase:
      return "relative URL with a cannot-be-a-base base";
    case ParseErrorKind::SetHostOnCannotBeABaseUrl:
      return "a cannot-be-a-base URL doesn\u2019t have a host to set";
    case ParseErrorKind::Overflow:
      return "URLs more than 4 GB are not supported";
  }
  velmora::panic("unknown URL parse error kind");
}

std::string_view parse_error_name(ParseErrorKind kind) noexcept {
  switch (kind) {
    case ParseErrorKind::EmptyHost:
      return "EmptyHost";
    case ParseErrorKind::IdnaError:
      return "IdnaError";
    case ParseErrorKind::InvalidPort:
      return "InvalidPort";
    case ParseErrorKind::InvalidIpv4Address:
      return "InvalidIpv4Address";
    case ParseErrorKind::InvalidIpv6Address:
      return "InvalidIpv6Address";
    case ParseErrorKind::InvalidDomainCharacter:
      return "InvalidDomainCharacter";
    case ParseErrorKind::RelativeUrlWithoutBase:
      return "RelativeUrlWithoutBase";
    case ParseErrorKind::RelativeUrlWithCannotBeABaseBase:
      return "RelativeUrlWithCannotBeABaseBase";
    case ParseErrorKind::SetHostOnCannotBeABaseUrl:
      return "SetHostOnCannotBeABaseUrl";
    case ParseErrorKind::Overflow:
      return "Overflow";
  }
  velmora::panic("unknown URL parse error kind");
}

}  // namespace velmora::url
