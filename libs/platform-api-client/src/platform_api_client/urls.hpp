// The URLs of the platform client: absolute URLs, references resolved against the base URL, origins and
// form-encoded query pairs.
#pragma once

#include <boost/system/result.hpp>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora::platform {

/// A parsed absolute URL: its serialization and its origin (scheme, host and port).
struct Url {
  std::string href;
  std::string origin;
  bool operator==(const Url&) const = default;
};

/// Parses an absolute URL; the failure is the parser's description of the fault.
boost::system::result<Url, std::string> parse_url(std::string_view text);
/// Resolves a reference against `base`, as a browser resolves a link.
boost::system::result<Url, std::string> resolve_url(const Url& base, std::string_view reference);
/// Name=value pairs joined by "&", each part in application/x-www-form-urlencoded form (a space as "+").
std::string form_urlencoded(const std::vector<std::pair<std::string_view, std::string_view>>& pairs);

}  // namespace velmora::platform
