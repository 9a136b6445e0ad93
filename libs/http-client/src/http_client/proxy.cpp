// Proxy selection from the environment.
#include "http_client/proxy.hpp"

#include <arpa/inet.h>

#include <array>
#include <cstring>

#include "text/ascii.hpp"

namespace velmora::http_client {

namespace {

using text::ascii_lowercase;

std::string_view trim(std::string_view s) { return text::trim(s, text::kBlanks); }

std::optional<std::string> first_set(const telemetry::Environment& env, const char* upper,
                                     const char* lower_name) {
  for (const char* name : {upper, lower_name}) {
    auto value = env.get_unicode(name);
    // A blank value counts as unset, so a blank HTTP_PROXY falls through to http_proxy.
    if (value && !trim(*value).empty()) {
      std::string url(trim(*value));
      // A proxy given without a scheme is an HTTP proxy.
      if (url.find("://") == std::string::npos) url = "http://" + url;
      return url;
    }
  }
  return std::nullopt;
}

/// An address as 16 bytes (IPv4 mapped into IPv6) and its family.
struct Address {
  // An IPv4 address fills the first four bytes. The v4 flag keeps the two families apart when
  // addresses are compared.
  std::array<unsigned char, 16> bytes{};
  bool v4 = false;
};

std::optional<Address> parse_address(std::string_view text) {
  std::string s(text);
  Address a;
  in_addr v4{};
  if (::inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    a.v4 = true;
    std::memcpy(a.bytes.data(), &v4, 4);
    return a;
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, s.c_str(), &v6) == 1) {
    std::memcpy(a.bytes.data(), &v6, 16);
    return a;
  }
  return std::nullopt;
}

bool in_block(const Address& host, std::string_view entry) {
  std::string_view addr = entry;
  int prefix = -1;
  if (auto slash = entry.find('/'); slash != std::string_view::npos) {
    addr = entry.substr(0, slash);
    prefix = 0;
    std::string_view digits = entry.substr(slash + 1);
    if (digits.empty()) return false;
    for (char c : digits) {
      if (c < '0' || c > '9') return false;
      prefix = prefix * 10 + (c - '0');
      if (prefix > 128) return false;
    }
  }
  auto net = parse_address(addr);
  // Addresses of different families never match, so an IPv4 host is not inside an IPv6 block.
  if (!net || net->v4 != host.v4) return false;
  int bits = host.v4 ? 32 : 128;
  if (prefix < 0) prefix = bits;
  if (prefix > bits) return false;
  for (int i = 0; i < prefix; ++i) {
    int byte = i / 8, bit = 7 - i % 8;
    if (((host.bytes[byte] >> bit) & 1) != ((net->bytes[byte] >> bit) & 1)) return false;
  }
  return true;
}

}  // namespace

ProxySettings ProxySettings::from_environment(const telemetry::Environment& env) {
  ProxySettings p;
  auto all = first_set(env, "ALL_PROXY", "all_proxy");
  p.http = first_set(env, "HTTP_PROXY", "http_proxy");
  p.https = first_set(env, "HTTPS_PROXY", "https_proxy");
  // ALL_PROXY is the fallback for whichever scheme has no proxy of its own.
  if (!p.http) p.http = all;
  if (!p.https) p.https = all;
  auto no_proxy = env.get_unicode("NO_PROXY");
  // Unlike the proxy variables, a NO_PROXY that is set but blank still takes precedence over
  // no_proxy.
  if (!no_proxy) no_proxy = env.get_unicode("no_proxy");
  if (no_proxy) {
    for (std::string_view entry : text::split_list(*no_proxy, ',', text::kBlanks)) {
      p.no_proxy.push_back(ascii_lowercase(entry));
    }
  }
  return p;
}

bool ProxySettings::bypasses(std::string_view host_text) const {
  std::string host = ascii_lowercase(host_text);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  auto address = parse_address(host);
  for (const auto& entry : no_proxy) {
    if (entry == "*") return true;
    // An IP host is compared only with "*" and with address or block entries; domain entries are
    // never matched against it.
    if (address) {
      std::string_view e = entry;
      if (e.size() >= 2 && e.front() == '[' && e.back() == ']') e = e.substr(1, e.size() - 2);
      if (in_block(*address, e)) return true;
      continue;
    }
    std::string_view domain = entry;
    // "*.example.com" is treated the same as ".example.com".
    if (domain.substr(0, 2) == "*.") domain.remove_prefix(1);
    if (!domain.empty() && domain.front() == '.') {
      // ".example.com" covers example.com and its subdomains.
      if (host == domain.substr(1)) return true;
      if (host.size() > domain.size() &&
          host.compare(host.size() - domain.size(), domain.size(), domain) == 0)
        return true;
      continue;
    }
    if (host == domain) return true;
    // A plain entry matches the host itself or a subdomain at a label boundary: "example.com"
    // covers "api.example.com" but not "badexample.com".
    if (host.size() > domain.size() + 1 &&
        host.compare(host.size() - domain.size(), domain.size(), domain) == 0 &&
        host[host.size() - domain.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

std::optional<std::string> ProxySettings::proxy_for(std::string_view scheme, std::string_view host) const {
  const std::optional<std::string>* chosen = nullptr;
  // Only the exact lowercase schemes "http" and "https" have proxies; every other scheme gets
  // none.
  if (scheme == "http")
    chosen = &http;
  else if (scheme == "https")
    chosen = &https;
  if (!chosen || !*chosen) return std::nullopt;
  if (bypasses(host)) return std::nullopt;
  return **chosen;
}

}  // namespace velmora::http_client
