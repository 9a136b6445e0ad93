// Texts and names of the URL parsing failure kinds.
#include "url/error.hpp"

#include <iterator>

#include "fatal/panic.hpp"

namespace velmora::url {
namespace {

// One row per failure kind: the description error messages show and the kind's name for diagnostic
// forms.
struct KindWords {
  std::string_view text, name;
};

/// In the order of `ParseErrorKind`.
constexpr KindWords kKindWords[] = {
    {"empty host", "EmptyHost"},
    {"invalid international domain name", "IdnaError"},
    {"invalid port number", "InvalidPort"},
    {"invalid IPv4 address", "InvalidIpv4Address"},
    {"invalid IPv6 address", "InvalidIpv6Address"},
    {"invalid domain character", "InvalidDomainCharacter"},
    {"relative URL without a base", "RelativeUrlWithoutBase"},
    {"relative URL with a cannot-be-a-base base", "RelativeUrlWithCannotBeABaseBase"},
    {"a cannot-be-a-base URL doesn\u2019t have a host to set", "SetHostOnCannotBeABaseUrl"},
    {"URLs more than 4 GB are not supported", "Overflow"},
};
// Every kind up to Overflow needs its own row, so adding a kind before Overflow without a row
// stops the build. A kind placed after Overflow is not counted by this check.
static_assert(std::size(kKindWords) == static_cast<size_t>(ParseErrorKind::Overflow) + 1);

// The enum value is the row index, e.g. InvalidPort (2) reads the third row. An out-of-range
// value, such as one cast from an integer, is checked with velmora::expect before it can index
// past the table.
const KindWords& words_of(ParseErrorKind kind) noexcept {
  const auto index = static_cast<size_t>(kind);
  velmora::expect(index < std::size(kKindWords), "unknown URL parse error kind");
  return kKindWords[index];
}

}  // namespace

// Both accessors share the same lookup, so a text and a name always come from the same row.
std::string_view parse_error_text(ParseErrorKind kind) noexcept { return words_of(kind).text; }
std::string_view parse_error_name(ParseErrorKind kind) noexcept { return words_of(kind).name; }

}  // namespace velmora::url
