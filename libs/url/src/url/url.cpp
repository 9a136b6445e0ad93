// URLs on ada, the URL Standard's parser; ada stays behind this file.
#include "url/url.hpp"

#include <charconv>

#include "ada.h"
#include "fatal/panic.hpp"
#include "url/parse_failure.hpp"

namespace velmora::url {
namespace {

// The getters include the leading "?" or "#", so "?a=1" becomes "a=1". An absent component gives
// none, and an empty getter result stays "".
std::optional<std::string_view> without_prefix(bool present, std::string_view component) {
  if (!present) return std::nullopt;
  if (!component.empty()) component.remove_prefix(1);  // "?" or "#"
  return component;
}

}  // namespace

Url::Url(std::unique_ptr<ada::url_aggregator> impl) noexcept : impl_(std::move(impl)) {}
// The copy gets its own aggregator, so changing one URL never moves the views taken from the
// other.
Url::Url(const Url& other) : impl_(std::make_unique<ada::url_aggregator>(*other.impl_)) {}
// The move leaves other.impl_ null, and every accessor dereferences impl_. That is why a
// moved-from URL may only be assigned to or destroyed.
Url::Url(Url&& other) noexcept = default;
Url& Url::operator=(const Url& other) {
  if (this != &other) impl_ = std::make_unique<ada::url_aggregator>(*other.impl_);
  return *this;
}
Url& Url::operator=(Url&& other) noexcept = default;
Url::~Url() = default;

ParseResult Url::parse(std::string_view input) { return parse(input, nullptr); }
ParseResult Url::parse(std::string_view input, const Url& base) { return parse(input, base.impl_.get()); }

// ada reports failure without a reason, so the input is walked again against the same base to name
// the kind. A successful parse is moved onto the heap behind impl_.
ParseResult Url::parse(std::string_view input, const ada::url_aggregator* base) {
  auto parsed = ada::parse<ada::url_aggregator>(input, base);
  if (!parsed) return detail::classify_parse_failure(input, base);
  return Url(std::make_unique<ada::url_aggregator>(std::move(*parsed)));
}

std::string_view Url::href() const { return impl_->get_href(); }

// The protocol keeps its colon, so "https:" becomes "https".
std::string_view Url::scheme() const {
  std::string_view protocol = impl_->get_protocol();
  protocol.remove_suffix(1);  // ":"
  return protocol;
}

std::string_view Url::username() const { return impl_->get_username(); }
std::string_view Url::password() const { return impl_->get_password(); }

std::optional<std::string_view> Url::host() const {
  if (!impl_->has_hostname()) return std::nullopt;
  return impl_->get_hostname();
}

// ada returns the port as digit text, which is read into 16 bits.
std::optional<std::uint16_t> Url::port() const {
  if (!impl_->has_port()) return std::nullopt;
  const std::string_view digits = impl_->get_port();
  std::uint16_t value = 0;
  std::from_chars(digits.data(), digits.data() + digits.size(), value);  // the parser kept it in range
  return value;
}

std::optional<std::uint16_t> Url::port_or_known_default() const {
  if (auto explicit_port = port()) return explicit_port;
  // A scheme without a known default port reports 0, so 0 falls through to none.
  if (std::uint16_t known = impl_->scheme_default_port()) return known;
  return std::nullopt;
}

std::string_view Url::path() const { return impl_->get_pathname(); }

std::optional<std::string_view> Url::query() const {
  return without_prefix(impl_->has_search(), impl_->get_search());
}

std::optional<std::string_view> Url::fragment() const {
  return without_prefix(impl_->has_hash(), impl_->get_hash());
}

std::vector<std::pair<std::string, std::string>> Url::query_pairs() const {
  // No query reads as "" and gives no pairs.
  ada::url_search_params params(query().value_or(""));
  return {params.begin(), params.end()};
}

std::optional<Origin> Url::origin() const {
  const std::string_view own = scheme();
  if (own == "http" || own == "https" || own == "ws" || own == "wss" || own == "ftp")
    return Origin{std::string(own), std::string(*host()), port()};
  // A blob URL has the origin of the http(s) URL that its path holds.
  if (own == "blob") {
    if (auto inner = parse(path()); inner && (inner->scheme() == "http" || inner->scheme() == "https"))
      return inner->origin();
  }
  return std::nullopt;
}

// An opaque origin (none) equals nothing, not even another opaque one or itself.
bool Url::same_origin(const Url& other) const {
  auto mine = origin();
  return mine && mine == other.origin();
}

bool Url::set_path(std::string_view path) { return impl_->set_pathname(path); }

void Url::set_query(std::optional<std::string_view> query) {
  if (query)
    impl_->set_search(*query);
  else
    impl_->clear_search();
}

// A one-pair serializer does the encoding, so name "a b" with value "x&y" yields "a+b=x%26y",
// which is joined to the existing query with "&".
void Url::append_query_pair(std::string_view name, std::string_view value) {
  ada::url_search_params pair;
  pair.append(name, value);
  // The pairs already there keep their text; the query setter leaves the serializer's output as it is.
  std::string query(this->query().value_or(""));
  if (!query.empty()) query += '&';
  query += pair.to_string();
  impl_->set_search(query);
}

std::string Url::display() const {
  if (impl_->get_password().empty()) return std::string(href());
  ada::url_aggregator masked = *impl_;
  masked.set_password("***");
  return std::string(masked.get_href());
}

std::string display_url_text(std::string_view text) {
  if (auto parsed = Url::parse(text)) return parsed->display();
  // Unparsed: the user-info is what stands before the last "@" of the authority, its password what
  // follows the first ":" in it.
  const size_t scheme_end = text.find("://");
  if (scheme_end == std::string_view::npos) return std::string(text);
  const size_t authority_start = scheme_end + 3;
  const size_t authority_end = std::min(text.find_first_of("/\\?#", authority_start), text.size());
  const std::string_view authority = text.substr(authority_start, authority_end - authority_start);
  const size_t at = authority.rfind('@');
  const size_t colon = authority.find(':');
  if (at == std::string_view::npos || colon > at) return std::string(text);
  std::string out(text.substr(0, authority_start + colon + 1));
  out += "***";
  out += text.substr(authority_start + at);
  return out;
}

std::string redact_query_value(std::string_view text, std::string_view name, std::string_view mask) {
  const size_t question = text.find('?');
  const size_t hash = text.find('#');
  // A "?" that only appears after the "#" lies in the fragment, so there is no query to redact.
  if (question == std::string_view::npos || hash < question) return std::string(text);
  const size_t query_end = std::min(hash, text.size());
  std::string out(text.substr(0, question + 1));
  std::string_view query = text.substr(question + 1, query_end - question - 1);
  for (bool first = true;; first = false) {
    const size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    const size_t equals = pair.find('=');
    if (!first) out += '&';
    bool hidden = false;
    // Only pairs with a non-empty value are masked. Their name is decoded, so "k%65y=s" matches
    // name "key" and becomes "k%65y=***".
    if (equals != std::string_view::npos && equals + 1 < pair.size()) {
      // The name as the query's reader sees it: percent-decoded, "+" a blank.
      ada::url_search_params decoded(pair.substr(0, equals));
      hidden = decoded.size() == 1 && decoded.begin()->first == name;
    }
    if (hidden) {
      out += pair.substr(0, equals + 1);
      out += mask;
    } else {
      out += pair;
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  out += text.substr(query_end);
  return out;
}

// Called by the result type when value() is read from a failed parse; it panics with the kind's
// text.
void throw_exception_from_error(ParseErrorKind kind, const boost::source_location&) {
  velmora::panic(std::string("value of a failed URL parse: ") + std::string(parse_error_text(kind)));
}

}  // namespace velmora::url
