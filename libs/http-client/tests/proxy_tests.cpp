#include <gtest/gtest.h>

#include "http_client/proxy.hpp"

namespace velmora::http_client {
namespace {

using telemetry::MapEnvironment;

TEST(ProxySettings, VariablesUpperCaseFirstAllProxyAsFallback) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> env;
    std::optional<std::string> http, https;
  } cases[] = {
      {{}, std::nullopt, std::nullopt},
      {{{"HTTP_PROXY", "http://up:1"}, {"http_proxy", "http://low:1"}}, "http://up:1", std::nullopt},
      {{{"http_proxy", "low:2"}}, "http://low:2", std::nullopt},
      {{{"HTTPS_PROXY", "http://s:3"}}, std::nullopt, "http://s:3"},
      {{{"https_proxy", "http://s:4"}}, std::nullopt, "http://s:4"},
      {{{"ALL_PROXY", "socks5://a:5"}, {"HTTP_PROXY", "http://h:6"}}, "http://h:6", "socks5://a:5"},
      {{{"all_proxy", "http://a:7"}}, "http://a:7", "http://a:7"},
      {{{"HTTP_PROXY", ""}, {"http_proxy", "http://low:8"}}, "http://low:8", std::nullopt},
  };
  for (const auto& c : cases) {
    auto p = ProxySettings::from_environment(MapEnvironment(c.env));
    EXPECT_EQ(p.http, c.http);
    EXPECT_EQ(p.https, c.https);
  }
}

// no_proxy entries are trimmed and matched without regard to case. A domain covers itself and its
// subdomains, with or without a leading dot, but not names that merely end in its text. A CIDR
// range covers its addresses, a single IP only itself, and a bracketed IPv6 host matches the bare
// entry. ftp has no proxy set, so it is not proxied.
TEST(ProxySettings, NoProxyMatching) {
  auto p = ProxySettings::from_environment(
      MapEnvironment({{"HTTP_PROXY", "http://proxy:1"},
                      {"HTTPS_PROXY", "http://proxy:2"},
                      {"no_proxy", "example.com, .internal.net,10.0.0.0/8, 127.0.0.1 ,::1,Mixed.Case"}}));
  struct Case {
    const char* scheme;
    const char* host;
    bool proxied;
  } cases[] = {
      {"http", "example.com", false},   {"http", "api.example.com", false}, {"http", "notexample.com", true},
      {"https", "internal.net", false}, {"https", "a.internal.net", false}, {"http", "10.1.2.3", false},
      {"http", "11.1.2.3", true},       {"http", "127.0.0.1", false},       {"http", "127.0.0.2", true},
      {"http", "[::1]", false},         {"http", "mixed.case", false},      {"https", "platform.test", true},
      {"ftp", "platform.test", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(p.proxy_for(c.scheme, c.host).has_value(), c.proxied) << c.scheme << "://" << c.host;
  }
  auto star =
      ProxySettings::from_environment(MapEnvironment({{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "*"}}));
  // A lone * exempts every host.
  EXPECT_FALSE(star.proxy_for("http", "anything").has_value());
}

}  // namespace
}  // namespace velmora::http_client
