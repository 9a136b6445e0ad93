// Classifies a refused URL: ada says only that parsing failed, error texts say why.
//
// The standard's parser fails at few places: a reference without a usable base, a missing host, a host
// the host parser refuses, a bad port, and an input too long to index. The walk below splits the input
// as the parser's states do and asks ada itself which part fails, so a kind is never guessed from a part
// that ada accepts.
#include "url/parse_failure.hpp"

#include <algorithm>
#include <cctype>
#include <optional>
#include <string>

#include "ada.h"
#include "text/ascii.hpp"

namespace velmora::url::detail {
namespace {

using Kind = ParseErrorKind;

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

/// The input as the parser reads it: C0 controls and spaces trimmed at both ends, tabs and newlines
/// removed everywhere.
std::string prepare(std::string_view input) {
  auto is_c0_or_space = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
  while (!input.empty() && is_c0_or_space(input.front())) input.remove_prefix(1);
  while (!input.empty() && is_c0_or_space(input.back())) input.remove_suffix(1);
  std::string out;
  out.reserve(input.size());
  for (char c : input)
    if (c != '\t' && c != '\n' && c != '\r') out += c;
  return out;
}

/// The lower-cased scheme at the start of `input`, and `input` moved past its ":"; none without a scheme.
std::optional<std::string> take_scheme(std::string_view& input) {
  if (input.empty() || !is_ascii_alpha(input.front())) return std::nullopt;
  size_t end = 1;
  while (end < input.size() && (is_ascii_alpha(input[end]) || is_ascii_digit(input[end]) ||
                                input[end] == '+' || input[end] == '-' || input[end] == '.'))
    ++end;
  if (end == input.size() || input[end] != ':') return std::nullopt;
  std::string scheme = text::ascii_lowercase(input.substr(0, end));
  input.remove_prefix(end + 1);
  return scheme;
}

bool starts_with_two_slashes(std::string_view s, bool special) {
  auto slash = [&](char c) { return c == '/' || (special && c == '\\'); };
  return s.size() >= 2 && slash(s[0]) && slash(s[1]);
}

/// The standard's "ends in a number": a domain whose last label is a number goes to the IPv4 parser.
bool ends_in_a_number(std::string_view domain) {
  if (domain.ends_with('.')) {
    if (domain.size() == 1) return false;
    domain.remove_suffix(1);
  }
  std::string_view last = domain.substr(domain.rfind('.') + 1);
  if (!last.empty() && std::ranges::all_of(last, is_ascii_digit)) return true;
  if (!(last.starts_with("0x") || last.starts_with("0X"))) return false;
  last.remove_prefix(2);
  return std::ranges::all_of(last, [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
}

/// Whether ada accepts `host` alone as the host of a URL of `scheme` ("http", "file" or "x": special hosts
/// are all parsed alike, file's adds only its ban on a port).
bool host_parses(std::string_view host, std::string_view scheme) {
  std::string probe(scheme);
  probe.append("://").append(host).append("/");
  return ada::can_parse(probe);
}

/// The host parser's checks in its order, for a host that it refuses.
Kind host_failure(std::string_view host, bool special) {
  if (host.starts_with('[')) return Kind::InvalidIpv6Address;
  // An opaque host fails only on a forbidden host code point.
  if (!special) return Kind::InvalidDomainCharacter;
  std::string ascii;
  if (!ada::idna::to_ascii(ada::unicode::percent_decode(host, host.find('%')), ascii) || ascii.empty())
    return Kind::IdnaError;
  if (ada::idna::contains_forbidden_domain_code_point(ascii)) return Kind::InvalidDomainCharacter;
  if (ends_in_a_number(ascii)) return Kind::InvalidIpv4Address;
  // What is left is the validity of the labels, which the URL parser's domain-to-ASCII checks.
  return Kind::IdnaError;
}

/// The port parser's refusals: a character that is no digit, or a number above 65535.
bool port_fails(std::string_view port) {
  unsigned long value = 0;
  for (char c : port) {
    if (!is_ascii_digit(c)) return true;
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > 65535) return true;
  }
  return false;
}

/// The failure inside an authority ("user:pass@host:port"), or none when every part parses.
std::optional<Kind> authority_failure(std::string_view authority, bool special) {
  const size_t at = authority.rfind('@');
  const std::string_view host_and_port = at == std::string_view::npos ? authority : authority.substr(at + 1);
  if (at != std::string_view::npos && host_and_port.empty()) return Kind::EmptyHost;
  size_t colon = std::string_view::npos;
  bool in_brackets = false;
  for (size_t i = 0; i < host_and_port.size() && colon == std::string_view::npos; ++i) {
    const char c = host_and_port[i];
    if (c == '[') in_brackets = true;
    if (c == ']') in_brackets = false;
    if (c == ':' && !in_brackets) colon = i;
  }
  const std::string_view host = host_and_port.substr(0, colon);
  if (host.empty()) {
    if (colon != std::string_view::npos || special) return Kind::EmptyHost;
  } else if (!host_parses(host, special ? "http" : "x")) {
    return host_failure(host, special);
  }
  if (colon != std::string_view::npos && port_fails(host_and_port.substr(colon + 1)))
    return Kind::InvalidPort;
  return std::nullopt;
}

/// The failure inside a file URL's host ("file://host/…"), or none.
std::optional<Kind> file_host_failure(std::string_view rest) {
  if (!starts_with_two_slashes(rest, true)) return std::nullopt;
  rest.remove_prefix(2);
  const std::string_view host = rest.substr(0, rest.find_first_of("/\\?#"));
  if (host.empty() || ada::checkers::is_windows_drive_letter(host) || host_parses(host, "file"))
    return std::nullopt;
  return host_failure(host, true);
}

}  // namespace

ParseErrorKind classify_parse_failure(std::string_view raw, const ada::url_aggregator* base) {
  const size_t limit = ada::get_max_input_length();
  if (raw.size() > limit) return Kind::Overflow;
  const std::string prepared = prepare(raw);
  std::string_view rest = prepared;

  std::optional<std::string> scheme = take_scheme(rest);
  const bool relative = !scheme;
  if (relative) {
    if (!base) return Kind::RelativeUrlWithoutBase;
    if (base->has_opaque_path && !rest.starts_with('#')) return Kind::RelativeUrlWithCannotBeABaseBase;
    std::string_view protocol = base->get_protocol();
    protocol.remove_suffix(1);
    scheme = std::string(protocol);
  }
  const bool special = ada::scheme::is_special(*scheme);

  std::optional<Kind> found;
  if (*scheme == "file") {
    found = file_host_failure(rest);
  } else if (special) {
    // A reference, or a URL of the base's own scheme, reaches an authority only through two slashes;
    // any other special URL has one after however many slashes follow the scheme.
    const bool needs_slashes =
        relative || (base && base->get_protocol().substr(0, base->get_protocol().size() - 1) == *scheme);
    if (!needs_slashes || starts_with_two_slashes(rest, true)) {
      rest.remove_prefix(std::min(rest.find_first_not_of("/\\"), rest.size()));
      found = authority_failure(rest.substr(0, rest.find_first_of("/\\?#")), true);
    }
  } else if (starts_with_two_slashes(rest, false)) {
    rest.remove_prefix(2);
    found = authority_failure(rest.substr(0, rest.find_first_of("/?#")), false);
  }
  if (found) return *found;
  // Every part parses on its own: the serialisation outgrew the parser's length limit.
  return Kind::Overflow;
}

}  // namespace velmora::url::detail
