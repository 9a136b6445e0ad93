/*
 * Tests how environment variables become an HTTP client configuration. load_env_config reads a
 * MapEnvironment and keeps the TESSARIN_ variables. It parses their texts into nested values, maps
 * them onto the config's shape and then validates the result. Accepted cases compare the resulting
 * http_client section with a config built from defaults, and refused cases compare exact error
 * texts. The other tests call validate_http_client_config, validate_env_config and
 * seconds_to_duration directly, and check the fixed diagnostic texts of certificate and TLS
 * errors.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "http_client/config.hpp"

namespace velmora::http_client {
namespace {

using telemetry::MapEnvironment;

// Builds an expected config by applying one change to the defaults, so each case names only the
// fields it sets.
HttpClientConfig with(std::function<void(HttpClientConfig&)> change) {
  HttpClientConfig c;
  change(c);
  return c;
}

// Gives the defaults with both timeouts and both accept flags emptied, leaving the list, user
// agent and redirect fields at their defaults.
HttpClientConfig lacking() {
  HttpClientConfig c;
  c.connect_timeout_secs.reset();
  c.timeout_secs.reset();
  c.accept_invalid_hostnames.reset();
  c.accept_invalid_certs.reset();
  return c;
}

// Each case supplies a whole environment and states the expected http_client section. Names match
// after the prefix whatever their case. Unknown fields and names with an empty part after a
// doubled separator are ignored. A bracketed text becomes a list even when its items hold
// backslashes. A whole-table text under TESSARIN_HTTP_CLIENT fills fields only by their exact
// lower-case names, so {Timeout_Secs=5} leaves the defaults.
TEST(LoadEnvConfig, AcceptedValues) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> env;
    HttpClientConfig expected;
  } cases[] = {
      {{}, HttpClientConfig{}},
      {{{"TESSARIN_API_KEY", "k"},
        {"TESSARIN_PROJECT", "p"},
        {"TESSARIN_LOGGING_LEVEL", "debug"},
        {"TESSARIN_HTTP_CLIENT__NO_SUCH_FIELD", "1"},
        {"TESSARIN_HTTP_CLIENT____TIMEOUT_SECS", "1"}},
       HttpClientConfig{}},
      {{{"TESSARIN_HTTP_CLIENT__TIMEOUT_SECS", "30"}}, with([](auto& c) { c.timeout_secs = 30.0f; })},
      {{{"TESSARIN_HTTP_CLIENT__TIMEOUT_SECS", " 30 "}}, with([](auto& c) { c.timeout_secs = 30.0f; })},
      {{{"TESSARIN_HTTP_CLIENT__TIMEOUT_SECS", "2.5"}}, with([](auto& c) { c.timeout_secs = 2.5f; })},
      {{{"tessarin_http_client__timeout_secs", "7"}}, with([](auto& c) { c.timeout_secs = 7.0f; })},
      {{{"Tessarin_Http_Client__Connect_Timeout_Secs", "0.1"}},
       with([](auto& c) { c.connect_timeout_secs = 0.1f; })},
      {{{"TESSARIN_HTTP_CLIENT__ACCEPT_INVALID_CERTS", "true"}},
       with([](auto& c) { c.accept_invalid_certs = true; })},
      {{{"TESSARIN_HTTP_CLIENT__ACCEPT_INVALID_HOSTNAMES", "true"}},
       with([](auto& c) { c.accept_invalid_hostnames = true; })},
      {{{"TESSARIN_HTTP_CLIENT__ADDITIONAL_ROOT_CERTS", "[C:\\certs\\a.pem, C:\\certs\\b.pem]"}},
       with([](auto& c) { c.additional_root_certs = {"C:\\certs\\a.pem", "C:\\certs\\b.pem"}; })},
      {{{"TESSARIN_HTTP_CLIENT__ADDITIONAL_ROOT_CERTS", "[\"/a b.pem\", 'c']"}},
       with([](auto& c) { c.additional_root_certs = {"/a b.pem", "c"}; })},
      {{{"TESSARIN_HTTP_CLIENT__USER_AGENT", "probe/1.0"}},
       with([](auto& c) { c.user_agent = "probe/1.0"; })},
      {{{"TESSARIN_HTTP_CLIENT__USER_AGENT", "\"1.0\""}}, with([](auto& c) { c.user_agent = "1.0"; })},
      {{{"TESSARIN_HTTP_CLIENT__USER_AGENT", ""}}, with([](auto& c) { c.user_agent = ""; })},
      {{{"TESSARIN_HTTP_CLIENT__REDIRECT", "none"}},
       with([](auto& c) { c.redirect = RedirectPolicy::none(); })},
      {{{"TESSARIN_HTTP_CLIENT__REDIRECT__FOLLOW", "0"}},
       with([](auto& c) { c.redirect = RedirectPolicy::follow(0); })},
      {{{"TESSARIN_HTTP_CLIENT__REDIRECT", "{follow=3}"}},
       with([](auto& c) { c.redirect = RedirectPolicy::follow(3); })},
      {{{"TESSARIN_HTTP_CLIENT__REDIRECT__NONE", "anything"}}, HttpClientConfig{}},
      {{{"TESSARIN_HTTP_CLIENT", "{timeout_secs=5}"}}, with([](auto& c) { c.timeout_secs = 5.0f; })},
      {{{"TESSARIN_HTTP_CLIENT", "{Timeout_Secs=5}"}}, HttpClientConfig{}},
      {{{"TESSARIN_HTTP_CLIENT", "[5, 60, false, false]"}}, with([](auto& c) {
         // A sequence fills fields by position: connect timeout, timeout,
         // accept_invalid_hostnames, then accept_invalid_certs. The three trailing fields may be
         // left out and keep their defaults, while three elements are refused as too short.
         c = lacking();
         c.connect_timeout_secs = 5.0f;
         c.timeout_secs = 60.0f;
         c.accept_invalid_hostnames = false;
         c.accept_invalid_certs = false;
       })},
      // A later table replaces an earlier text; the environment's table then merges with the defaults.
      {{{"TESSARIN_HTTP_CLIENT", "x"}, {"TESSARIN_HTTP_CLIENT__TIMEOUT_SECS", "5"}},
       with([](auto& c) { c.timeout_secs = 5.0f; })},
  };
  for (const auto& c : cases) {
    auto got = load_env_config(MapEnvironment(c.env));
    // Only the first variable is printed, or nothing for the empty environment, followed by the
    // error's debug text.
    ASSERT_TRUE(got) << (c.env.empty() ? "" : c.env[0].first + "=" + c.env[0].second) << " "
                     << got.error().debug_string();
    EXPECT_EQ(got->http_client, c.expected) << (c.env.empty() ? "" : c.env[0].first + "=" + c.env[0].second);
  }
}

// Each refused value must surface as a Config error whose display names the found value, the
// expected type and the dotted key path. In [a.pem, 3], for example, the second item is key
// additional_root_certs.1. Exponent floats and inf stay strings, so f32 refuses them. 1 parses as
// an unsigned int rather than a boolean, and 1.0 parses as a float, so user_agent refuses it.
TEST(LoadEnvConfig, RefusedValuesGiveConfigErrors) {
  struct Case {
    std::string name, value;
    std::string display;
  } cases[] = {
      {"TESSARIN_HTTP_CLIENT__TIMEOUT_SECS", "1e3",
       "invalid type: found string \"1e3\", expected f32 for key \"http_client.timeout_secs\" in `TESSARIN_` "
       "environment variable(s)"},
      {"TESSARIN_HTTP_CLIENT__TIMEOUT_SECS", "inf",
       "invalid type: found string \"inf\", expected f32 for key \"http_client.timeout_secs\" in `TESSARIN_` "
       "environment variable(s)"},
      {"TESSARIN_HTTP_CLIENT__CONNECT_TIMEOUT_SECS", "",
       "invalid type: found string \"\", expected f32 for key \"http_client.connect_timeout_secs\" in "
       "`TESSARIN_` "
       "environment variable(s)"},
      {"TESSARIN_HTTP_CLIENT__ACCEPT_INVALID_CERTS", "True",
       "invalid type: found string \"True\", expected a boolean for key \"http_client.accept_invalid_certs\" "
       "in "
       "`TESSARIN_` environment variable(s)"},
      {"TESSARIN_HTTP_CLIENT__ACCEPT_INVALID_CERTS", "1",
       "invalid type: found unsigned int `1`, expected a boolean for key "
       "\"http_client.accept_invalid_certs\" in "
       "`TESSARIN_` environment variable(s)"},
      {"TESSARIN_HTTP_CLIENT__ADDITIONAL_ROOT_CERTS", "C:\\certs\\a.pem",
       "invalid type: found string \"C:\\\\certs\\\\a.pem\", expected a sequence for key "
       "\"http_client.additional_root_certs\" in `TESSARIN_` environment variable(s)"},
      {"TESSARIN_HTTP_CLIENT__ADDITIONAL_ROOT_CERTS", "[\"C:\\certs\\a.pem\", C:\\certs\\b.pem]",
       "invalid type: found string \"[\\\"C:\\\\certs\\\\a.pem\\\", C:\\\\certs\\\\b.pem]\", expected a "
       "sequence "
       "for key \"http_client.additional_root_certs\" in `TESSARIN_` environment variable(s)"},
      {"TESSARIN_HTTP_CLIENT__ADDITIONAL_ROOT_CERTS", "[a.pem, 3]",
       "invalid type: found unsigned int `3`, expected path string for key "
       "\"http_client.additional_root_certs.1\" "
       "in `TESSARIN_` environment variable(s)"},
      {"TESSARIN_HTTP_CLIENT__USER_AGENT", "1.0",
       "invalid type: found float `1`, expected a string for key \"http_client.user_agent\" in `TESSARIN_` "
       "environment variable(s)"},
      {"TESSARIN_HTTP_CLIENT__REDIRECT", "follow",
       "invalid type: found unit variant, expected newtype variant for key \"http_client.redirect\" in "
       "`TESSARIN_` "
       "environment variable(s)"},
      {"TESSARIN_HTTP_CLIENT__REDIRECT", "NONE",
       "unknown variant `NONE`, expected `follow` or `none` for key \"http_client.redirect\" in `TESSARIN_` "
       "environment variable(s)"},
      {"TESSARIN_HTTP_CLIENT__REDIRECT", "5",
       "invalid type: found unsigned int `5`, expected enum RedirectPolicy for key \"http_client.redirect\" "
       "in "
       "`TESSARIN_` environment variable(s)"},
      {"TESSARIN_HTTP_CLIENT__REDIRECT__FOLLOW", "-1",
       "invalid value: found signed int `-1`, expected usize for key \"http_client.redirect.follow\" in "
       "`TESSARIN_` "
       "environment variable(s)"},
      {"TESSARIN_HTTP_CLIENT__REDIRECT__FOLLOW", "1.5",
       "invalid type: found float `1.5`, expected usize for key \"http_client.redirect.follow\" in "
       "`TESSARIN_` "
       "environment variable(s)"},
      {"TESSARIN_HTTP_CLIENT", "x",
       "invalid type: found string \"x\", expected struct HttpClientConfig for key \"http_client\" in "
       "`TESSARIN_` "
       "environment variable(s)"},
      {"TESSARIN_HTTP_CLIENT", "[5, 60, false]",
       "invalid length 3, expected struct HttpClientConfig with 7 elements for key \"http_client\" in "
       "`TESSARIN_` "
       "environment variable(s)"},
      {"TESSARIN_HTTP_CLIENT", "[5, 60, false, false, [], ua, {none=1}]",
       "invalid type: found unsigned int `1`, expected unit for key \"http_client.6.none\" in `TESSARIN_` "
       "environment variable(s)"},
      {"TESSARIN_HTTP_CLIENT", "[5, 60, false, false, [], ua, {}]",
       "invalid value: found map, expected map with a single key for key \"http_client.6\" in `TESSARIN_` "
       "environment variable(s)"},
  };
  // Each case sets one variable alone, so no other variable can add or hide an error.
  for (const auto& c : cases) {
    auto got = load_env_config(MapEnvironment({{c.name, c.value}}));
    ASSERT_FALSE(got) << c.name << "=" << c.value;
    HttpClientError err = got.error();
    // These values fail to take the field's type, which is reported as Config rather than
    // Validation.
    auto* config = std::get_if<HttpClientError::Config>(&err.value);
    ASSERT_NE(config, nullptr) << got.error().debug_string();
    EXPECT_EQ(config->error.display(), c.display) << c.name << "=" << c.value;
    // rfind from position 0 checks that the debug text starts with this prefix.
    EXPECT_EQ(got.error().debug_string().rfind("Config(Error { kind: ", 0), 0u);
  }
}

TEST(LoadEnvConfig, ValidationReportsBothTimeouts) {
  // A zero timeout and a negative connect timeout must both appear in one Validation error. Each
  // entry carries the exclusive_min bound and the offending value.
  auto got = load_env_config(MapEnvironment(
      {{"TESSARIN_HTTP_CLIENT__TIMEOUT_SECS", "0"}, {"TESSARIN_HTTP_CLIENT__CONNECT_TIMEOUT_SECS", "-1"}}));
  ASSERT_FALSE(got);
  EXPECT_EQ(
      got.error().debug_string(),
      "Validation(ValidationErrors({\"http_client\": Struct(ValidationErrors({\"connect_timeout_secs\": "
      "Field([ValidationError { code: \"range\", message: None, params: {\"exclusive_min\": Number(0.0), "
      "\"value\": Number(-1.0)} }]), \"timeout_secs\": Field([ValidationError { code: \"range\", message: "
      "None, params: {\"exclusive_min\": Number(0.0), \"value\": Number(0.0)} }])}))}))");
}

// A timeout is valid only when it becomes a positive number of nanoseconds that fits in a signed
// 64-bit count, about 9.22e18. 1e-9 gives 1 ns, but 4e-10 rounds to 0 and breaks min. 9e9 s is
// 9e18 ns and fits, while 1e10 s is 1e19 ns and breaks max. Zero, negatives and NaN break
// exclusive_min.
TEST(Validation, UnrepresentableTimeoutsAreRefused) {
  struct Case {
    float value;
    bool valid;
    const char* bound;
  } cases[] = {
      {0.5f, true, ""},
      {1e-9f, true, ""},       // rounds to one nanosecond
      {4e-10f, false, "min"},  // would become zero
      {9.0e9f, true, ""},
      {1.0e10f, false, "max"},  // beyond 2^63 nanoseconds
      {INFINITY, false, "max"},
      {0.0f, false, "exclusive_min"},
      {-2.0f, false, "exclusive_min"},
      {NAN, false, "exclusive_min"},
  };
  for (const auto& c : cases) {
    HttpClientConfig config;
    config.timeout_secs = c.value;
    auto report = validate_http_client_config(config);
    // A report exists only when some check failed, so no report means valid.
    EXPECT_EQ(!report.has_value(), c.valid) << c.value;
    if (!report) continue;
    // at() throws when timeout_secs or its first error is absent, which fails the test.
    const FieldError& e = report->fields.at("timeout_secs").at(0);
    EXPECT_EQ(e.code, "range");
    EXPECT_EQ(e.params.count(c.bound), 1u) << c.value;
    ASSERT_EQ(e.params.count("value"), 1u);
    EXPECT_EQ(e.params.at("value").has_value(), std::isfinite(c.value)) << c.value;  // NaN and inf are null
  }
  // Through the environment: a finite decimal too large for the clock.
  auto got = load_env_config(MapEnvironment({{"TESSARIN_HTTP_CLIENT__TIMEOUT_SECS", "99999999999.0"}}));
  ASSERT_FALSE(got);
  // 99999999999 s is about 1e20 ns, far past the 64-bit limit, so the value passes the type check
  // and fails only in validation.
  EXPECT_TRUE(std::holds_alternative<HttpClientError::Validation>(got.error().value));
  // A decimal beyond the float range becomes infinity, also refused.
  got = load_env_config(
      MapEnvironment({{"TESSARIN_HTTP_CLIENT__TIMEOUT_SECS", "1" + std::string(50, '0') + ".0"}}));
  ASSERT_FALSE(got);
  EXPECT_TRUE(std::holds_alternative<HttpClientError::Validation>(got.error().value));
}

// validate_env_config places the http_client report as one nested entry named http_client. The
// defaults produce no report.
TEST(Validation, EnvConfigNestsUnderHttpClient) {
  EnvConfig config;
  EXPECT_FALSE(validate_env_config(config).has_value());
  config.http_client.connect_timeout_secs = 0.0f;
  auto report = validate_env_config(config);
  ASSERT_TRUE(report);
  ASSERT_EQ(report->nested.size(), 1u);
  EXPECT_EQ(report->nested[0].first, "http_client");
  EXPECT_EQ(report->nested[0].second.fields.count("connect_timeout_secs"), 1u);
  // Absent timeouts are not validated.
  config.http_client.connect_timeout_secs.reset();
  EXPECT_FALSE(validate_env_config(config).has_value());
}

// Seconds round to the nearest nanosecond. 0.1f is slightly above 0.1 (about 0.1000000015), so it
// gives 100000001. Tiny positives and zero give 0 here rather than failing, since the minimum is
// enforced by validation. Negative, NaN, infinite and too-large inputs give no duration.
TEST(SecondsToDuration, RoundsToTheNearestNanosecond) {
  using std::chrono::nanoseconds;
  struct Case {
    float seconds;
    std::optional<std::int64_t> ns;
  } cases[] = {
      {0.5f, 500'000'000},
      {60.0f, 60'000'000'000},
      {2.25f, 2'250'000'000},
      {0.1f, 100'000'001},
      {5.0f, 5'000'000'000},
      {4e-10f, 0},
      {1e-10f, 0},
      {0.0f, 0},
      {-1.0f, std::nullopt},
      {NAN, std::nullopt},
      {INFINITY, std::nullopt},
      {1e19f, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = seconds_to_duration(c.seconds);
    if (c.ns) {
      ASSERT_TRUE(got) << c.seconds;
      EXPECT_EQ(got->count(), *c.ns) << c.seconds;
    } else {
      EXPECT_FALSE(got) << c.seconds;
    }
  }
}

// The CertificateLoad debug text shows its path and the OS error; ENOENT appears as code 2,
// NotFound.
TEST(ErrorForms, DiagnosticTexts) {
  EXPECT_EQ(default_user_agent(), "tessarin/http-client");
  HttpClientError load{HttpClientError::CertificateLoad{"/x/a.pem", IoError::from_errno(ENOENT)}};
  EXPECT_EQ(load.debug_string(),
            "CertificateLoad { path: \"/x/a.pem\", source: Os { code: 2, kind: NotFound, message: \"No such "
            "file or "
            "directory\" } }");
  HttpClientError tls{HttpClientError::TlsConfig{"no root trust anchors were provided"}};
  EXPECT_EQ(tls.debug_string(), "TlsConfig(\"no root trust anchors were provided\")");
}

}  // namespace
}  // namespace velmora::http_client
