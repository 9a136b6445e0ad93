// HTTP client settings: EnvConfig/HttpClientConfig, loaded from "TESSARIN_" variables and validated.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <boost/system/result.hpp>

#include "http_client/error.hpp"
#include "telemetry/environment.hpp"

namespace velmora::http_client {

/// How redirects are handled: follow at most `max_redirects`, or hand the 3xx response back.
struct RedirectPolicy {
  enum class Kind { Follow, None };
  Kind kind = Kind::Follow;
  std::size_t max_redirects = 10;

  static RedirectPolicy follow(std::size_t n) { return {Kind::Follow, n}; }
  static RedirectPolicy none() { return {Kind::None, 0}; }
  bool operator==(const RedirectPolicy&) const = default;
};

/// The text "tessarin/http-client".
std::string default_user_agent();

/// Settings of one HTTP client. A default-constructed value holds the built-in defaults.
struct HttpClientConfig {
  std::optional<float> connect_timeout_secs = 5.0f;
  std::optional<float> timeout_secs = 60.0f;
  std::optional<bool> accept_invalid_hostnames = false;
  std::optional<bool> accept_invalid_certs = false;
  std::vector<std::string> additional_root_certs;
  std::optional<std::string> user_agent = default_user_agent();
  RedirectPolicy redirect;

  bool operator==(const HttpClientConfig&) const = default;
};

/// The root of the settings.
struct EnvConfig {
  HttpClientConfig http_client;
  bool operator==(const EnvConfig&) const = default;
};

/// Defaults with the environment's "TESSARIN_" variables laid over them, checked and validated.
/// Errors: `Config` (a refused value) or `Validation`. Reads the environment on every call.
boost::system::result<EnvConfig, HttpClientError> load_env_config(const telemetry::Environment& env);
boost::system::result<EnvConfig, HttpClientError> load_env_config();

/// Nothing when valid, else the report with the `http_client` report nested under "http_client".
std::optional<ValidationErrors> validate_env_config(const EnvConfig& config);
/// Nothing when valid, else the report of the two timeout fields. A timeout must be greater than zero
/// and representable as a duration (at least one nanosecond after rounding, below 2^63 nanoseconds).
std::optional<ValidationErrors> validate_http_client_config(const HttpClientConfig& config);

/// Seconds as a duration: below 2^-31 → zero, else rounded to the nearest nanosecond (ties to even).
/// Nothing for values that no duration holds (negative, NaN, infinite, 2^63 ns or more).
std::optional<std::chrono::nanoseconds> seconds_to_duration(float seconds);

}  // namespace velmora::http_client
