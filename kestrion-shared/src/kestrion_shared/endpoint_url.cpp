// Session endpoint URLs for the special schemes ws and wss: scheme and host lower-cased, the default
// port dropped, query pairs form-urlencoded.
#include "kestrion_shared/endpoint_url.hpp"

#include <cctype>

namespace velmora::protocol {
namespace {

// Each byte goes through `unsigned char`, so bytes above 127 never reach `tolower` as negative
// values.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

// Keeps letters, digits and `*-._`, turns a space into `+`, and writes every other byte as `%`
// plus two uppercase hex digits: "a b&c" gives "a+b%26c", since '&' is 0x26, with high nibble 2
// and low nibble 6.
std::string form_urlencode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '*' || c == '-' || c == '.' || c == '_') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

boost::system::result<EndpointUrl, UrlError> parse_endpoint_url(std::string_view text) {
  auto colon = text.find(':');
  // A missing colon or an empty scheme, as in ":x", is reported as a relative URL.
  if (colon == std::string_view::npos || colon == 0) return UrlError{"relative URL without a base"};
  std::string scheme = lower(text.substr(0, colon));
  for (unsigned char c : scheme)
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return UrlError{"relative URL without a base"};
  std::string_view rest = text.substr(colon + 1);
  while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
  auto end = rest.find_first_of("/?#\\");
  std::string_view authority = rest.substr(0, end);
  std::string_view tail = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  // The last '@' splits off the userinfo, which is kept with its '@' and not lower-cased.
  auto at = authority.rfind('@');
  std::string userinfo = at == std::string_view::npos ? "" : std::string(authority.substr(0, at + 1));
  std::string_view host_port = at == std::string_view::npos ? authority : authority.substr(at + 1);
  std::string_view host = host_port, port;
  // A bracketed IPv6 host keeps its brackets, and a port may follow only as "]:port"; any other
  // character after ']' is rejected.
  if (!host_port.empty() && host_port.front() == '[') {
    auto close = host_port.find(']');
    if (close == std::string_view::npos) return UrlError{"invalid IPv6 address"};
    host = host_port.substr(0, close + 1);
    if (close + 1 < host_port.size()) {
      if (host_port[close + 1] != ':') return UrlError{"invalid IPv6 address"};
      port = host_port.substr(close + 2);
    }
  } else if (auto c = host_port.rfind(':'); c != std::string_view::npos) {
    host = host_port.substr(0, c);
    port = host_port.substr(c + 1);
  }
  if (host.empty()) return UrlError{"empty host"};
  for (unsigned char c : host)
    if (c <= 32 || c == '%' || c == '<' || c == '>' || c == '^' || c == '|' || c == '"' || c == '`')
      return UrlError{"invalid domain character"};
  std::string port_text;
  if (!port.empty()) {
    unsigned long value = 0;
    for (unsigned char c : port) {
      if (!std::isdigit(c)) return UrlError{"invalid port number"};
      // The range is checked after each digit, so an overlong port fails before it can overflow;
      // "65536" fails on its last digit.
      value = value * 10 + (c - '0');
      if (value > 65535) return UrlError{"invalid port number"};
    }
    bool is_default = (scheme == "ws" && value == 80) || (scheme == "wss" && value == 443);
    if (!is_default) port_text = ":" + std::to_string(value);
  }
  std::string path(tail);
  for (char& c : path)
    if (c == '\\') c = '/';
  if (path.empty() || path.front() == '?' || path.front() == '#') path.insert(0, "/");
  EndpointUrl url;
  url.href = scheme + "://" + userinfo + lower(host) + port_text;
  // Only spaces in the path, query and fragment are escaped, as %20; every other byte is copied as
  // it is.
  for (unsigned char c : path) {
    if (c == ' ') {
      url.href += "%20";
    } else {
      url.href += static_cast<char>(c);
    }
  }
  return url;
}

void append_query_pairs(EndpointUrl& url, const std::vector<std::pair<std::string, std::string>>& pairs) {
  if (pairs.empty()) return;
  std::string fragment;
  // The fragment is cut off first and put back at the end, so the new pairs go into the query
  // ahead of it.
  if (auto hash = url.href.find('#'); hash != std::string::npos) {
    fragment = url.href.substr(hash);
    url.href.resize(hash);
  }
  auto q = url.href.find('?');
  if (q == std::string::npos) {
    url.href += '?';
  } else if (q + 1 < url.href.size()) {
    url.href += '&';
  }
  bool first = true;
  for (const auto& [name, value] : pairs) {
    if (!first) url.href += '&';
    first = false;
    url.href += form_urlencode(name) + "=" + form_urlencode(value);
  }
  url.href += fragment;
}

}  // namespace velmora::protocol
