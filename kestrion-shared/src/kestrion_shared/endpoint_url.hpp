// The session endpoint's URL: parsing an address with the path appended, and appending query pairs
// with the form-urlencoded serializer. A small stand-in until the project's URL module lands.
#pragma once

#include <boost/system/result.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora::protocol {

/// Why a text is no URL; `description` is the parser's text ("empty host", "invalid port number", ...).
struct UrlError {
  std::string description;
  bool operator==(const UrlError&) const = default;
};

/// A parsed URL in its normalised text form.
struct EndpointUrl {
  std::string href;
};

boost::system::result<EndpointUrl, UrlError> parse_endpoint_url(std::string_view text);
/// Appends name=value pairs to the query, form-urlencoded, after what the query holds.
void append_query_pairs(EndpointUrl& url, const std::vector<std::pair<std::string, std::string>>& pairs);
/// The application/x-www-form-urlencoded form of one text.
std::string form_urlencode(std::string_view text);

}  // namespace velmora::protocol
