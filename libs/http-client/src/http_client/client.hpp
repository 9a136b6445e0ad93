// The HTTP client of the platform API: libcurl with the settings' TLS, time-outs, user agent,
// redirects, environment proxies and a request-tracing span around every request.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/system/result.hpp>

#include "http_client/config.hpp"
#include "http_client/proxy.hpp"
#include "http_client/tls.hpp"
#include "telemetry/environment.hpp"

namespace velmora::http_client {

struct Header {
  std::string name;
  std::string value;
  bool sensitive = false;  // never shown in diagnostics or logs (e.g. "Authorization")
};

/// The status line and headers of the final response, before its body.
struct ResponseHead {
  unsigned status = 0;
  std::string version;  // "HTTP/1.1", "HTTP/2", …
  std::vector<Header> headers;
  /// The first header of that name (ASCII case-insensitive).
  std::optional<std::string_view> header(std::string_view name) const;
};

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<Header> headers;
  std::string body;  // sent when non-empty, or always for POST
  /// Bytes sent in place of `body`, without a copy; the caller keeps them alive until `send` returns.
  std::optional<std::string_view> body_view;
  /// Called once with the final response head (not an interim or a followed redirect's) as soon as it is
  /// complete, before any body; return false to end the request (error kind Body). Lets a download create
  /// its file only after a good status.
  std::function<bool(const ResponseHead&)> on_head;
  /// When set, body pieces are handed over here instead of being collected; return false to end the
  /// request (error kind Body).
  std::function<bool(std::string_view chunk)> body_sink;
  /// The size of the pieces the body arrives in, when the default (16 KiB) is too small for a large body.
  std::optional<std::size_t> receive_buffer_size;
  /// When it becomes true the request ends soon after with error kind Cancelled.
  std::shared_ptr<const std::atomic<bool>> cancel;
  /// When set, the request fails with error kind Timeout once no byte of the response has arrived
  /// for this long (counted from the moment the connection is ready; checked about once a second).
  std::optional<std::chrono::milliseconds> stall_timeout;
};

struct Response : ResponseHead {
  std::string url;   // after redirects
  std::string body;  // empty when a body sink took it
};

/// A failed request.
struct HttpError {
  enum class Kind { Builder, Connect, Timeout, Redirect, Request, Body, Cancelled };
  Kind kind = Kind::Request;
  std::string url;                 // as shown: `url::display_url_text`, a password replaced by "***"
  std::string detail;              // the transport's description
  std::optional<unsigned> status;  // when the final response head had arrived (never a redirect's)
  int curl_code = 0;

  /// The client's (connect or total) time-out, or a lower-level time-out.
  bool is_timeout() const { return kind == Kind::Timeout; }
  /// Failure to connect (refused, unreachable, name not resolved, TLS handshake refused).
  bool is_connect() const { return kind == Kind::Connect; }
  /// "builder error", or e.g. "error sending request for url (…): Connection refused".
  std::string display() const;
  std::string debug_string() const;
};

/// Settings applied to a client when it is built (see `configure_client_builder`).
struct ClientBuilder {
  std::optional<TlsClientConfig> tls;
  std::optional<std::chrono::nanoseconds> connect_timeout;
  std::optional<std::chrono::nanoseconds> timeout;
  std::optional<std::string> user_agent;
  std::optional<std::string> error;  // a failure noted while configuring; `build` reports it
  RedirectPolicy redirect;
};

class HttpClient;

/// Applies the settings: TLS from `build_tls_config` with ALPN "h2", "http/1.1", the two time-outs, the
/// user agent and the redirect policy. Errors: `CertificateLoad`, `TlsConfig`.
/// The time-outs must be valid (see `validate_http_client_config`); an unrepresentable one is noted as
/// a build failure rather than converted.
boost::system::result<ClientBuilder, HttpClientError> configure_client_builder(
    const HttpClientConfig& settings, ClientBuilder builder, const telemetry::Environment& env);

/// Builds a client from the settings. Proxies come from the environment's proxy variables, read now.
/// Errors: `CertificateLoad`, `TlsConfig`, `ClientBuild`.
boost::system::result<HttpClient, HttpClientError> build_http_client(const HttpClientConfig& settings,
                                                                     const telemetry::Environment& env);
boost::system::result<HttpClient, HttpClientError> build_http_client(const HttpClientConfig& settings);
/// Builds a client whose TLS configuration is made already (its ALPN list is set here) rather than from the
/// settings' TLS fields, so that several clients share one set of loaded trust roots. Error: `ClientBuild`.
boost::system::result<HttpClient, HttpClientError> build_http_client(const HttpClientConfig& settings,
                                                                     TlsClientConfig tls,
                                                                     const telemetry::Environment& env);

/// A built client. Copies are cheap and share one connection pool; any thread may send through any
/// copy at once. `send` blocks the calling thread until the response (body included) or an error;
/// the client starts no threads (name resolution of non-numeric hosts may use libcurl's resolver).
class HttpClient {
 public:
  /// Sends one request inside an "HTTP request" span, with the process-wide propagator's trace
  /// headers added.
  boost::system::result<Response, HttpError> send(const Request& request) const;

  std::optional<std::chrono::nanoseconds> connect_timeout() const;
  std::optional<std::chrono::nanoseconds> timeout() const;
  const std::optional<std::string>& user_agent() const;
  RedirectPolicy redirect() const;
  const TlsClientConfig& tls() const;
  const ProxySettings& proxies() const;

  struct Impl;

 private:
  friend boost::system::result<HttpClient, HttpClientError> build_http_client(const HttpClientConfig&,
                                                                              const telemetry::Environment&);
  friend boost::system::result<HttpClient, HttpClientError> build_http_client(const HttpClientConfig&,
                                                                              TlsClientConfig,
                                                                              const telemetry::Environment&);
  explicit HttpClient(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

/// Hook for boost::system::result::value() on an error: a misuse, hence fatal.
[[noreturn]] void throw_exception_from_error(const HttpError& e, const boost::source_location& loc);

/// Whether a text is a valid header value (no control character but horizontal tab).
bool is_valid_header_value(std::string_view value);

}  // namespace velmora::http_client
