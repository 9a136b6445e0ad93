// Transport configuration and the transport URI.
#include "transport/config.hpp"

#include <cctype>

namespace velmora::vurek {
namespace {

// Accepts letters, digits and the punctuation below, including '%' for escapes. Space, '"', '<',
// '>', '\\', '^', '`', '{', '|', '}' and control bytes are refused, which parse_uri reports as
// InvalidUriChar.
bool is_uri_char(unsigned char c) {
  if (std::isalnum(c)) return true;
  switch (c) {
    case '-':
    case '.':
    case '_':
    case '~':
    case ':':
    case '/':
    case '?':
    case '#':
    case '[':
    case ']':
    case '@':
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
    case '%':
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string wire_content_type(WireFormat format) {
  return format == WireFormat::Json ? "application/json" : "application/postcard";
}

std::string Uri::text() const { return scheme + "://" + authority + path_and_query; }

std::string Uri::display() const {
  // The user-info is what stands before the last "@" of the authority, its password what follows the
  // first ":" in it (as URLs show theirs: an empty one is not masked).
  const auto at = authority.rfind('@');
  // For example, authority "u:pw@h:80" has at = 4 and colon = 1, giving "u:***@h:80". An empty
  // password ("u:@h"), a first colon after the '@' ("u@h:80"), or no '@' at all leaves the text
  // unmasked.
  const auto colon = authority.find(':');
  if (at == std::string::npos || colon >= at || colon + 1 == at) return text();
  return scheme + "://" + authority.substr(0, colon + 1) + "***" + authority.substr(at) + path_and_query;
}

std::string_view UriError::text() const {
  switch (kind) {
    case Kind::InvalidUriChar:
      return "invalid uri character";
    case Kind::InvalidScheme:
      return "invalid scheme";
    case Kind::InvalidAuthority:
      return "invalid authority";
    case Kind::InvalidPort:
      return "invalid port";
    case Kind::InvalidFormat:
      return "invalid format";
    case Kind::SchemeMissing:
      return "scheme missing";
    case Kind::AuthorityMissing:
      return "authority missing";
    case Kind::PathAndQueryMissing:
      return "path missing";
    case Kind::TooLong:
      return "uri too long";
    case Kind::Empty:
      return "empty string";
    case Kind::SchemeTooLong:
      return "scheme too long";
  }
  // Reached only for a kind value outside the listed enumerators.
  return "invalid format";
}

boost::system::result<Uri, UriError> parse_uri(std::string_view text) {
  using K = UriError::Kind;
  // The length and character checks run on the whole input, before the fragment is cut off at the
  // first '#'.
  if (text.empty()) return UriError{K::Empty};
  if (text.size() > 65534) return UriError{K::TooLong};
  for (unsigned char c : text)
    if (!is_uri_char(c)) return UriError{K::InvalidUriChar};
  if (auto hash = text.find('#'); hash != std::string_view::npos) text = text.substr(0, hash);

  Uri uri;
  auto sep = text.find("://");
  // Without "://", a text starting with '/' counts as a bare path and is reported as
  // SchemeMissing; anything else is InvalidFormat.
  if (sep == std::string_view::npos)
    return UriError{text.front() == '/' ? K::SchemeMissing : K::InvalidFormat};
  std::string_view scheme = text.substr(0, sep);
  if (scheme.empty()) return UriError{K::SchemeMissing};
  if (scheme.size() > 64) return UriError{K::SchemeTooLong};
  // The scheme must start with a letter and continue with letters, digits, '+', '-' or '.'.
  if (!std::isalpha(static_cast<unsigned char>(scheme.front()))) return UriError{K::InvalidScheme};
  for (unsigned char c : scheme)
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return UriError{K::InvalidScheme};
  uri.scheme = std::string(scheme);

  std::string_view rest = text.substr(sep + 3);
  auto end = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, end);
  if (authority.empty()) return UriError{K::AuthorityMissing};
  uri.authority = std::string(authority);
  uri.path_and_query = end == std::string_view::npos ? "/" : std::string(rest.substr(end));
  if (uri.path_and_query.front() == '?') uri.path_and_query.insert(0, "/");

  // Host and port are taken only from what follows the last '@', so user-info containing ':' never
  // reaches port parsing.
  std::string_view host_port =
      authority.substr(authority.rfind('@') == std::string_view::npos ? 0 : authority.rfind('@') + 1);
  std::string_view host = host_port;
  std::string_view port;
  // A bracketed IPv6 literal is split at its first ']' so its inner colons are not read as a port.
  // "[::1]:8080" gives host "::1" and port 8080, and anything after ']' other than ":port" is
  // InvalidAuthority.
  if (!host_port.empty() && host_port.front() == '[') {
    auto close = host_port.find(']');
    if (close == std::string_view::npos) return UriError{K::InvalidAuthority};
    host = host_port.substr(1, close - 1);
    std::string_view after = host_port.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return UriError{K::InvalidAuthority};
      port = after.substr(1);
    }
  } else if (auto colon = host_port.rfind(':'); colon != std::string_view::npos) {
    host = host_port.substr(0, colon);
    port = host_port.substr(colon + 1);
  }
  // A bracket anywhere else in the host, such as "a[b" or text after a second ']', is
  // InvalidAuthority.
  if (host.find_first_of("[]") != std::string_view::npos) return UriError{K::InvalidAuthority};
  uri.host = std::string(host);
  if (!port.empty()) {
    std::uint32_t value = 0;
    // The value is checked after each digit, so it never goes past 65535 * 10 + 9 and cannot
    // overflow. Leading zeros are accepted.
    for (unsigned char c : port) {
      if (!std::isdigit(c)) return UriError{K::InvalidPort};
      value = value * 10 + (c - '0');
      if (value > 65535) return UriError{K::InvalidPort};
    }
    uri.port = static_cast<std::uint16_t>(value);
  }
  return uri;
}

HandshakeRequest build_handshake_request(const VurekConfig& config) {
  // The only subprotocol offered is the content type of the configured wire format.
  return HandshakeRequest{config.uri, config.headers, {wire_content_type(config.wire_format)}};
}

}  // namespace velmora::vurek
