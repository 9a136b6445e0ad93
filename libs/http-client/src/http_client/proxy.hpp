// Proxies from the conventional environment variables, chosen per request URL.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "telemetry/environment.hpp"

namespace velmora::http_client {

/// The proxies of `HTTP_PROXY`, `HTTPS_PROXY`, `ALL_PROXY` and the exceptions of `NO_PROXY` (each also
/// in lower case; the upper-case name is read first). Empty values count as unset.
struct ProxySettings {
  std::optional<std::string> http;    // for http:// URLs
  std::optional<std::string> https;   // for https:// URLs
  std::vector<std::string> no_proxy;  // hosts, domains (with subdomains), IP addresses, CIDR blocks or "*"

  static ProxySettings from_environment(const telemetry::Environment& env);
  /// The proxy URL for a request, or nothing for a direct connection.
  std::optional<std::string> proxy_for(std::string_view scheme, std::string_view host) const;
  /// Whether `host` (a name, an IPv4 address or an IPv6 address without brackets) is exempt.
  bool bypasses(std::string_view host) const;
};

}  // namespace velmora::http_client
