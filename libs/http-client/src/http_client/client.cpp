// HTTP client on libcurl: one easy handle per request from a small pool, sharing DNS and TLS sessions.
#include "http_client/client.hpp"
#include "fatal/panic.hpp"

#include <algorithm>
#include <mutex>

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "telemetry/log.hpp"
#include "telemetry/propagation.hpp"
#include "text/ascii.hpp"
#include "url/url.hpp"

namespace velmora::http_client {

namespace {

// The target name given to every request span.
constexpr const char* kSpanTarget = "tessarin_http_client";
// release() keeps at most this many reset handles; any handle beyond that is cleaned up.
constexpr std::size_t kMaxIdleHandles = 16;

using text::iequals;

// curl_global_init must run exactly once before any other libcurl call, so it sits behind
// call_once. Its failure is fatal because no request could be made without it.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) velmora::panic("unable to initialise libcurl");
  });
}

// For example, 1.5 ms (1,500,000 ns) gives (1,500,000 + 999,999) / 1,000,000 = 2 ms, and 0 ns
// gives 0, which is raised to 1.
long to_curl_millis(std::chrono::nanoseconds d) {
  // libcurl counts milliseconds and reads 0 as "no limit": round up, and keep at least 1 ms.
  auto ms = (d.count() + 999'999) / 1'000'000;
  return static_cast<long>(std::max<std::int64_t>(ms, 1));
}

/// A header line's name or value without the blanks around it and the line's end.
std::string_view trim_line(std::string_view s) { return text::trim(s, " \t\r\n"); }

/// Parts of a URL that the request span records.
struct UrlParts {
  std::string scheme, host;
  unsigned port = 0;
};

std::optional<UrlParts> parse_url(const std::string& url, std::string* reason) {
  CURLU* h = curl_url();
  if (!h) velmora::panic("unable to allocate a URL handle");
  CURLUcode rc = curl_url_set(h, CURLUPART_URL, url.c_str(), 0);
  if (rc != CURLUE_OK) {
    if (reason) *reason = curl_url_strerror(rc);
    curl_url_cleanup(h);
    return std::nullopt;
  }
  UrlParts parts;
  char* part = nullptr;
  // A part that libcurl cannot return stays empty, or 0 for the port.
  if (curl_url_get(h, CURLUPART_SCHEME, &part, 0) == CURLUE_OK) {
    parts.scheme = part;
    curl_free(part);
  }
  if (curl_url_get(h, CURLUPART_HOST, &part, 0) == CURLUE_OK) {
    parts.host = part;
    curl_free(part);
  }
  if (curl_url_get(h, CURLUPART_PORT, &part, CURLU_DEFAULT_PORT) == CURLUE_OK) {
    parts.port = static_cast<unsigned>(std::strtoul(part, nullptr, 10));
    curl_free(part);
  }
  curl_url_cleanup(h);
  // This check comes after the handle is freed, so both failure returns leave nothing allocated.
  if (parts.scheme != "http" && parts.scheme != "https") {
    if (reason) *reason = "URL scheme is not allowed";
    return std::nullopt;
  }
  return parts;
}

}  // namespace

// Refuses control bytes other than tab, and DEL. A CR or LF would split the header line handed to
// libcurl. Bytes from 0x80 up and the empty value are accepted.
bool is_valid_header_value(std::string_view value) {
  for (char c : value) {
    auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && u != '\t') || u == 0x7F) return false;
  }
  return true;
}

// Names are compared case-insensitively and the first match wins. The view points into headers, so
// it is valid only while this head lives.
std::optional<std::string_view> ResponseHead::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (iequals(h.name, name)) return std::string_view(h.value);
  }
  return std::nullopt;
}

// Connect, Timeout and Request all fall to the default text, which carries both the URL and the
// detail.
std::string HttpError::display() const {
  switch (kind) {
    case Kind::Builder:
      return "builder error";
    case Kind::Redirect:
      return fmt::format("error following redirect for url ({}): {}", url, detail);
    case Kind::Body:
      return fmt::format("error decoding response body: {}", detail);
    case Kind::Cancelled:
      return fmt::format("request cancelled for url ({})", url);
    default:
      return fmt::format("error sending request for url ({}): {}", url, detail);
  }
}

// names is indexed by the kind's integer value, so its seven entries must follow the declaration
// order of Kind.
std::string HttpError::debug_string() const {
  static constexpr const char* names[] = {"Builder", "Connect", "Timeout",  "Redirect",
                                          "Request", "Body",    "Cancelled"};
  return fmt::format("HttpError {{ kind: {}, url: {}, status: {}, source: {} }}",
                     names[static_cast<int>(kind)], debug_quote(url),
                     status ? fmt::format("Some({})", *status) : std::string("None"), debug_quote(detail));
}

// Boost's result calls this when value() is used on an error. It panics instead of throwing, with
// the error's debug form.
void throw_exception_from_error(const HttpError& e, const boost::source_location&) {
  velmora::panic("called value() on an HttpError: " + e.debug_string());
}

// --- the client ------------------------------------------------------------------------------

struct HttpClient::Impl {
  ClientBuilder settings;
  ProxySettings proxies;
  CURLSH* share = nullptr;
  // One mutex per libcurl lock kind, indexed by the curl_lock_data value that libcurl passes to
  // share_lock.
  std::mutex share_locks[CURL_LOCK_DATA_LAST];
  // Guards idle only; handles in use are never touched under it.
  std::mutex pool_mutex;
  std::vector<CURL*> idle;

  // The idle handles are cleaned up before the share handle they may have used.
  ~Impl() {
    for (CURL* h : idle) curl_easy_cleanup(h);
    if (share) curl_share_cleanup(share);
  }

  // The lock is held only to pop a handle, so creating a new one never blocks other threads.
  CURL* acquire() {
    {
      std::lock_guard lock(pool_mutex);
      if (!idle.empty()) {
        CURL* h = idle.back();
        idle.pop_back();
        return h;
      }
    }
    CURL* h = curl_easy_init();
    if (!h) velmora::panic("unable to allocate a libcurl handle");
    return h;
  }

  // The reset also clears the callbacks and user pointers, so a pooled handle keeps no pointer
  // into a finished Transfer.
  void release(CURL* h) {
    // Resetting keeps the handle's open connections for the next request.
    curl_easy_reset(h);
    std::lock_guard lock(pool_mutex);
    if (idle.size() < kMaxIdleHandles) {
      idle.push_back(h);
      return;
    }
    curl_easy_cleanup(h);
  }
};

namespace {

// Every access kind takes the same exclusive mutex of its data kind; shared access is not told
// apart.
void share_lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  static_cast<HttpClient::Impl*>(user)->share_locks[data].lock();
}

void share_unlock(CURL*, curl_lock_data data, void* user) {
  static_cast<HttpClient::Impl*>(user)->share_locks[data].unlock();
}

/// Whether a certificate names any host in its subject alternative names (DNS names or IP addresses).
bool names_hosts_in_alt_names(X509* cert) {
  // X509_get_ext_d2i returns null when the certificate has no alternative-name extension, and then
  // the loop never runs.
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  bool found = false;
  // Stops at the first DNS or IP entry; other entry types, such as email addresses, do not count.
  for (int i = 0; names && i < sk_GENERAL_NAME_num(names) && !found; ++i) {
    const int type = sk_GENERAL_NAME_value(names, i)->type;
    found = type == GEN_DNS || type == GEN_IPADD;
  }
  GENERAL_NAMES_free(names);
  return found;
}

/// Chain verification of the standard mode: web-PKI matches the host against the subject alternative
/// names only. libcurl's own name check falls back to the common name when a certificate has no DNS or IP
/// alternative name; such a server certificate is refused here, so that the fallback never decides.
int verify_with_alt_names_only(int preverify_ok, X509_STORE_CTX* store) {
  // Only the server's own certificate (depth 0) is checked, and only after the chain check has
  // passed; any other result is returned unchanged.
  if (!preverify_ok || X509_STORE_CTX_get_error_depth(store) != 0) return preverify_ok;
  if (names_hosts_in_alt_names(X509_STORE_CTX_get_current_cert(store))) return 1;
  // Sets the hostname-mismatch error, so the failed handshake reports that reason.
  X509_STORE_CTX_set_error(store, X509_V_ERR_HOSTNAME_MISMATCH);
  return 0;
}

// libcurl calls this for each new SSL_CTX, with the client's Impl as user data.
CURLcode ssl_ctx_setup(CURL*, void* ssl_ctx, void* user) {
  auto* impl = static_cast<HttpClient::Impl*>(user);
  auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
  const auto& tls = *impl->settings.tls;
  if (tls.roots) {
    X509_STORE* store = tls.roots->native();
    // SSL_CTX_set_cert_store takes over one reference, and the roots object keeps its own, hence
    // the extra reference.
    X509_STORE_up_ref(store);
    SSL_CTX_set_cert_store(ctx, store);
  }
  // Only the standard mode installs the alternative-name check; the other modes keep libcurl's own
  // verify setting.
  if (tls.verification == CertificateVerification::Standard)
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, verify_with_alt_names_only);
  SSL_CTX_set1_sigalgs_list(ctx, TlsClientConfig::kSignatureSchemes);
  return CURLE_OK;
}

/// State of one transfer, seen by libcurl's callbacks.
struct Transfer {
  using Clock = std::chrono::steady_clock;

  // The caller's request; it outlives the transfer because send() blocks until the transfer ends.
  const Request* request = nullptr;
  telemetry::Span* span = nullptr;
  bool follows_redirects = false;
  CURL* handle = nullptr;
  // Filled in by the callbacks: headers and status from the head, body bytes unless a sink takes
  // them.
  Response response;
  // Counted only for 3xx heads that carry a Location header while redirects are followed.
  unsigned hops = 0;  // redirect responses seen (and followed)
  bool location_seen = false;  // in the head being read
  // Set before on_head runs. It makes deliver_head run once, and it turns any later header lines
  // into trailers.
  bool head_delivered = false;
  // Set when on_head rejects the head. send() turns this into a Body error whose detail says the
  // head was refused.
  bool refused_by_head = false;
  // Set when the body sink rejects data. send() uses it to give the error its own detail.
  bool refused_by_sink = false;
  // Set by on_progress when the stall limit passes. send() then reports a Timeout instead of
  // Cancelled.
  bool stalled = false;
  std::optional<Clock::time_point> last_byte;  // set once a connection is ready for the request

  // Until a connection is ready, last_byte is empty, so time spent before the first connection
  // never counts toward a stall.
  void bytes_arrived() {
    if (last_byte) last_byte = Clock::now();
  }

  // Reads the status and HTTP version that libcurl holds for the current head. Any version value
  // not listed, 0 included, falls back to "HTTP/1.1".
  void collect_head(CURL* h) {
    long code = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
    response.status = static_cast<unsigned>(code);
    long version = 0;
    curl_easy_getinfo(h, CURLINFO_HTTP_VERSION, &version);
    switch (version) {
      case CURL_HTTP_VERSION_1_0:
        response.version = "HTTP/1.0";
        break;
      case CURL_HTTP_VERSION_1_1:
        response.version = "HTTP/1.1";
        break;
      case CURL_HTTP_VERSION_2_0:
        response.version = "HTTP/2";
        break;
      case CURL_HTTP_VERSION_3:
        response.version = "HTTP/3";
        break;
      default:
        response.version = "HTTP/1.1";
        break;
    }
  }

  /// Delivers the final head once: records the status in the span and calls `on_head`.
  bool deliver_head(CURL* h) {
    // A second call returns true without calling on_head again; a refusal is remembered in
    // refused_by_head.
    if (head_delivered) return true;
    head_delivered = true;
    collect_head(h);
    span->record("http.response.status_code", static_cast<std::int64_t>(response.status));
    // A status outside 100–399 marks the span as an error: for example 404, or 0 when no head was
    // read.
    if (response.status < 100 || response.status > 399)
      span->record("otel.status_code", telemetry::display("ERROR"));
    if (request->on_head && !request->on_head(response)) {
      refused_by_head = true;
      return false;
    }
    return true;
  }
};

/// Header lines of every response of the transfer: interim (1xx) ones and redirects that are followed
/// end at their blank line; the first other head is the final one, delivered as soon as it is complete.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  // The same Transfer serves as user data for the header, progress and pre-request callbacks.
  auto* t = static_cast<Transfer*>(user);
  CURL* h = t->handle;
  t->bytes_arrived();
  std::string_view line(data, size * count);
  // Once the final head has been delivered, further lines are trailers and are counted but not
  // kept.
  if (t->head_delivered) return size * count;  // trailers
  // A status line starts a new head, so the response ends up with only the final head's headers.
  if (line.substr(0, 5) == "HTTP/") {
    t->response.headers.clear();  // a new response (redirect, 1xx) starts
    t->location_seen = false;
    return size * count;
  }
  // The blank line that ends a head, where it is decided whether this head is the final one.
  if (trim_line(line).empty()) {
    long code = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
    // Interim 1xx heads are skipped; the real response follows.
    if (code >= 100 && code < 200) return size * count;
    // A 3xx head counts as a redirect only when redirects are followed and a Location header
    // arrived. A 3xx without Location, such as 304, is delivered as the final head.
    if (t->follows_redirects && code >= 300 && code < 400 && t->location_seen) {
      ++t->hops;
      return size * count;
    }
    // Returning 0 instead of the byte count makes libcurl abort the transfer with a write error.
    return t->deliver_head(h) ? size * count : 0;
  }
  // Lines without a colon are ignored.
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    Header header{std::string(trim_line(line.substr(0, colon))),
                  std::string(trim_line(line.substr(colon + 1)))};
    if (iequals(header.name, "location")) t->location_seen = true;
    t->response.headers.push_back(std::move(header));
  }
  return size * count;
}

// Pairs the transfer with its handle as the user data of the body callback.
struct WriteContext {
  Transfer* transfer;
  CURL* handle;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* w = static_cast<WriteContext*>(user);
  Transfer* t = w->transfer;
  std::size_t n = size * count;
  t->bytes_arrived();
  // Makes sure on_head has run before any body byte is passed on. CURL_WRITEFUNC_ERROR ends the
  // transfer with CURLE_WRITE_ERROR, which becomes a Body error.
  if (!t->deliver_head(w->handle)) return CURL_WRITEFUNC_ERROR;
  // With a sink, the body is streamed out and never kept in response.body.
  if (t->request->body_sink) {
    if (!t->request->body_sink(std::string_view(data, n))) {
      t->refused_by_sink = true;
      return CURL_WRITEFUNC_ERROR;
    }
    return n;
  }
  t->response.body.append(data, n);
  return n;
}

// libcurl calls this periodically even while no data flows, which is what lets the stall check
// fire. Returning 1 aborts with CURLE_ABORTED_BY_CALLBACK.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  // The flag is only read; the relaxed load needs no ordering with other data.
  if (t->request->cancel && t->request->cancel->load(std::memory_order_relaxed)) return 1;
  if (t->request->stall_timeout && t->last_byte &&
      Transfer::Clock::now() - *t->last_byte >= *t->request->stall_timeout) {
    t->stalled = true;
    return 1;
  }
  return 0;
}

/// Called once a connection (new or reused) is ready for the request, also after each redirect: the time
/// without data counts from here.
int on_connection_ready(void* user, char*, char*, int, int) {
  static_cast<Transfer*>(user)->last_byte = Transfer::Clock::now();
  return CURL_PREREQFUNC_OK;
}

// For example, 30000 ms gives "30 seconds" and 1500 ms gives "1500 milliseconds".
std::string duration_text(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{} seconds", d.count() / 1000);
  return fmt::format("{} milliseconds", d.count());
}

// Maps libcurl's result to an error kind. send() can still change it afterwards: a stall becomes
// Timeout, and a Builder error after a redirect becomes Redirect.
HttpError::Kind classify(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return HttpError::Kind::Timeout;
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
      return HttpError::Kind::Connect;
    case CURLE_TOO_MANY_REDIRECTS:
      return HttpError::Kind::Redirect;
    case CURLE_ABORTED_BY_CALLBACK:
      return HttpError::Kind::Cancelled;
    case CURLE_WRITE_ERROR:
      return HttpError::Kind::Body;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return HttpError::Kind::Builder;
    default:
      return HttpError::Kind::Request;
  }
}

// Removes every case-insensitive match before appending, so an injected trace header replaces any
// copy the caller set.
void set_header(std::vector<Header>& headers, std::string_view name, std::string_view value) {
  headers.erase(
      std::remove_if(headers.begin(), headers.end(), [&](const Header& h) { return iequals(h.name, name); }),
      headers.end());
  headers.push_back(Header{std::string(name), std::string(value)});
}

}  // namespace

namespace {

/// The settings other than TLS: the two time-outs, the user agent and the redirect policy.
boost::system::result<ClientBuilder, HttpClientError> apply_settings(const HttpClientConfig& settings,
                                                                     ClientBuilder builder) {
  // A time-out that no duration can hold is refused in the settings' own form rather than converted.
  for (auto [value, target] : {std::pair{settings.connect_timeout_secs, &builder.connect_timeout},
                               std::pair{settings.timeout_secs, &builder.timeout}}) {
    // A time-out that is not set leaves the builder's value as it is.
    if (!value) continue;
    auto duration = seconds_to_duration(*value);
    if (!duration) {
      // Returns the validator's report, or an empty list when the validator finds nothing to
      // report.
      auto report = validate_http_client_config(settings);
      return HttpClientError{HttpClientError::Validation{report.value_or(ValidationErrors{})}};
    }
    *target = *duration;
  }
  if (settings.user_agent) {
    builder.user_agent = *settings.user_agent;
    // An invalid user agent does not fail here. It is stored in builder.error, and make_client
    // reports it as ClientBuild.
    if (!is_valid_header_value(*settings.user_agent))
      builder.error = "builder error: invalid user agent header value";
  }
  builder.redirect = settings.redirect;
  return builder;
}

/// The client's shared state from a configured builder. Error: `ClientBuild`.
boost::system::result<std::shared_ptr<HttpClient::Impl>, HttpClientError> make_client(
    ClientBuilder builder, const telemetry::Environment& env) {
  global_init();
  // Errors recorded during configuration surface here, before any libcurl state is created.
  if (builder.error) return HttpClientError{HttpClientError::ClientBuild{*builder.error}};
  auto impl = std::make_shared<HttpClient::Impl>();
  impl->settings = std::move(builder);
  impl->proxies = ProxySettings::from_environment(env);
  // A single share handle per client, so DNS results and TLS sessions are reused across its
  // requests and threads.
  impl->share = curl_share_init();
  if (!impl->share)
    return HttpClientError{HttpClientError::ClientBuild{"builder error: unable to create a share handle"}};
  curl_share_setopt(impl->share, CURLSHOPT_LOCKFUNC, share_lock);
  curl_share_setopt(impl->share, CURLSHOPT_UNLOCKFUNC, share_unlock);
  // The raw Impl pointer is handed to libcurl as user data; the shared_ptr keeps Impl, and so the
  // pointer, alive as long as the client.
  curl_share_setopt(impl->share, CURLSHOPT_USERDATA, impl.get());
  curl_share_setopt(impl->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(impl->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  return impl;
}

}  // namespace

// ALPN is set after the TLS settings are built, so it always offers "h2" and then "http/1.1".
boost::system::result<ClientBuilder, HttpClientError> configure_client_builder(
    const HttpClientConfig& settings, ClientBuilder builder, const telemetry::Environment& env) {
  auto tls = build_tls_config(settings, env);
  if (!tls) return tls.error();
  tls->alpn_protocols = {"h2", "http/1.1"};
  builder.tls = std::move(*tls);
  return apply_settings(settings, std::move(builder));
}

// The proxy variables come from env as well: make_client reads them once, and every request uses
// that copy.
boost::system::result<HttpClient, HttpClientError> build_http_client(const HttpClientConfig& settings,
                                                                     const telemetry::Environment& env) {
  auto builder = configure_client_builder(settings, ClientBuilder{}, env);
  if (!builder) return builder.error();
  auto impl = make_client(std::move(*builder), env);
  if (!impl) return impl.error();
  return HttpClient(std::move(*impl));
}

boost::system::result<HttpClient, HttpClientError> build_http_client(const HttpClientConfig& settings) {
  return build_http_client(settings, telemetry::process_environment());
}

// The caller's TLS settings skip build_tls_config, but their ALPN list is still replaced.
boost::system::result<HttpClient, HttpClientError> build_http_client(const HttpClientConfig& settings,
                                                                     TlsClientConfig tls,
                                                                     const telemetry::Environment& env) {
  tls.alpn_protocols = {"h2", "http/1.1"};
  ClientBuilder builder;
  builder.tls = std::move(tls);
  auto configured = apply_settings(settings, std::move(builder));
  if (!configured) return configured.error();
  auto impl = make_client(std::move(*configured), env);
  if (!impl) return impl.error();
  return HttpClient(std::move(*impl));
}

std::optional<std::chrono::nanoseconds> HttpClient::connect_timeout() const {
  return impl_->settings.connect_timeout;
}
std::optional<std::chrono::nanoseconds> HttpClient::timeout() const { return impl_->settings.timeout; }
const std::optional<std::string>& HttpClient::user_agent() const { return impl_->settings.user_agent; }
RedirectPolicy HttpClient::redirect() const { return impl_->settings.redirect; }
const TlsClientConfig& HttpClient::tls() const { return *impl_->settings.tls; }
const ProxySettings& HttpClient::proxies() const { return impl_->proxies; }

// Validates the URL and headers, opens a span, configures a pooled handle and runs one blocking
// transfer. On failure it maps the libcurl result and the transfer's flags to an HttpError
// recorded on the span.
boost::system::result<Response, HttpError> HttpClient::send(const Request& request) const {
  const ClientBuilder& s = impl_->settings;
  // The display form of the URL, used in errors, so that the raw URL never appears there.
  const std::string shown_url = url::display_url_text(request.url);
  std::string reason;
  // A parse failure is only reported further down, once the span exists to record it.
  auto url = parse_url(request.url, &reason);

  // The user agent: the request's own header wins over the client's.
  std::vector<Header> headers = request.headers;
  auto ua_it = std::find_if(headers.begin(), headers.end(),
                            [](const Header& h) { return iequals(h.name, "user-agent"); });
  if (ua_it == headers.end() && s.user_agent) headers.push_back(Header{"User-Agent", *s.user_agent});
  std::string user_agent;
  // If several User-Agent headers are present, the span records the value of the last one.
  for (const auto& h : headers) {
    if (iequals(h.name, "user-agent")) user_agent = h.value;
  }

  // With an unparsable URL, the span records an empty scheme and host and port 0.
  telemetry::Span span(
      "HTTP request", telemetry::Level::Info, kSpanTarget,
      {telemetry::field("http.request.method", telemetry::display(request.method)),
       telemetry::field("url.scheme", telemetry::display(url ? url->scheme : std::string())),
       telemetry::field("server.address", telemetry::display(url ? url->host : std::string())),
       telemetry::field("server.port", static_cast<std::int64_t>(url ? url->port : 0)),
       telemetry::field("user_agent.original", telemetry::display(user_agent)),
       telemetry::field("otel.kind", telemetry::display("client")),
       telemetry::field("otel.name", telemetry::display(request.method))});
  // Keeps the span entered until send() returns, so log records made during the transfer belong to
  // it.
  auto entered = span.enter();

  // Every failure path goes through here, so the span always gets the error status, message and
  // cause chain.
  auto fail = [&](HttpError error) -> boost::system::result<Response, HttpError> {
    span.record("otel.status_code", telemetry::display("ERROR"));
    span.record("error.message", telemetry::display(error.display()));
    span.record("error.cause_chain", telemetry::display(error.debug_string()));
    if (error.status) span.record("http.response.status_code", static_cast<std::int64_t>(*error.status));
    return error;
  };

  if (!url) return fail(HttpError{HttpError::Kind::Builder, shown_url, reason, std::nullopt, 0});
  // Names must be non-empty and free of the colon, CR, LF, space and tab. A sensitive name is
  // hidden in the error text.
  for (const auto& h : headers) {
    if (h.name.empty() || !is_valid_header_value(h.value) ||
        h.name.find_first_of(":\r\n \t") != std::string::npos) {
      return fail(
          HttpError{HttpError::Kind::Builder, shown_url,
                    "invalid header " + (h.sensitive ? std::string("(sensitive)") : debug_quote(h.name)),
                    std::nullopt, 0});
    }
  }

  // Injects the span's trace context. With no context, an empty one is used, and set_header
  // replaces any same-named header.
  auto propagator = telemetry::global_text_map_propagator();
  propagator->inject(
      span.context().value_or(telemetry::Context{}),
      [&](std::string_view name, std::string_view value) { set_header(headers, name, value); });

  curl_slist* list = nullptr;
  bool has_expect = false;
  for (const auto& h : headers) {
    if (iequals(h.name, "expect")) has_expect = true;
    // libcurl sends "Name;" as a header with an empty value, while "Name:" alone would remove the
    // header.
    std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
    list = curl_slist_append(list, line.c_str());
  }
  if (!has_expect) list = curl_slist_append(list, "Expect:");  // no 100-continue round trip

  // The handle returns to the pool only after the transfer and the effective-URL read below.
  CURL* h = impl_->acquire();
  Transfer transfer;
  transfer.request = &request;
  transfer.span = &span;
  transfer.handle = h;
  transfer.follows_redirects = s.redirect.kind == RedirectPolicy::Kind::Follow;
  WriteContext write_context{&transfer, h};
  // libcurl writes its message here. It is zero-filled so an empty buffer can be told apart below.
  char error_buffer[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  // Stops libcurl from using signals, such as for resolver time-outs, which a threaded process
  // cannot allow.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_SHARE, impl_->share);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
  // A proxy's answer to CONNECT is not a response of the request.
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &write_context);
  if (request.receive_buffer_size) {
    curl_easy_setopt(h, CURLOPT_BUFFERSIZE, static_cast<long>(*request.receive_buffer_size));
  }
  // The progress callback runs only with NOPROGRESS off; cancellation and the stall check depend
  // on it.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
  // Starts the stall clock once a connection is ready, and again after each redirect.
  curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, on_connection_ready);
  curl_easy_setopt(h, CURLOPT_PREREQDATA, &transfer);
  // Limits both the first request and any redirect target to http and https.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));  // ALPN h2, http/1.1

  if (request.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  // A body view, when present, is sent instead of the owned body.
  const std::string_view payload = request.body_view ? *request.body_view : std::string_view(request.body);
  // POST sends Content-Length 0 even with an empty body. A non-null "" is passed so libcurl does
  // not read the data in some other way.
  if (!payload.empty() || request.method == "POST") {
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, payload.empty() ? "" : payload.data());
    // POSTFIELDS already makes the request a POST, so the custom method is cleared. Other methods
    // with a body keep it.
    if (request.method == "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, nullptr);
  }

  // TLS: the client's own roots and verifier; libcurl loads no roots of its own.
  const TlsClientConfig& tls = *s.tls;
  curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, ssl_ctx_setup);
  // ssl_ctx_setup reads the roots and the verification mode from this Impl.
  curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, impl_.get());
  // TLS 1.2 as the minimum and TLS 1.3 as the maximum.
  curl_easy_setopt(
      h, CURLOPT_SSLVERSION,
      static_cast<long>(CURL_SSLVERSION_TLSv1_2) | static_cast<long>(CURL_SSLVERSION_MAX_TLSv1_3));
  curl_easy_setopt(h, CURLOPT_TLS13_CIPHERS, TlsClientConfig::kTls13CipherSuites);
  curl_easy_setopt(h, CURLOPT_SSL_CIPHER_LIST, TlsClientConfig::kTls12CipherSuites);
  curl_easy_setopt(h, CURLOPT_SSL_EC_CURVES, TlsClientConfig::kGroups);
  // NoVerifier turns both checks off. A mode that is neither NoVerifier nor Standard checks the
  // chain but not the host name.
  bool verify_peer = tls.verification != CertificateVerification::NoVerifier;
  bool verify_host = tls.verification == CertificateVerification::Standard;
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, verify_peer ? 1L : 0L);
  // 2 is libcurl's value for checking the host name; 1 is not used.
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, verify_host ? 2L : 0L);
  // The same trust applies to an HTTPS proxy.
  curl_easy_setopt(h, CURLOPT_PROXY_CAINFO, nullptr);
  curl_easy_setopt(h, CURLOPT_PROXY_CAPATH, nullptr);
  curl_easy_setopt(h, CURLOPT_PROXY_SSL_VERIFYPEER, verify_peer ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_PROXY_SSL_VERIFYHOST, verify_host ? 2L : 0L);

  // Each time-out is rounded up to whole milliseconds, and never to 0, since libcurl would read 0
  // as no limit.
  if (s.connect_timeout) curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, to_curl_millis(*s.connect_timeout));
  if (s.timeout) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, to_curl_millis(*s.timeout));

  if (s.redirect.kind == RedirectPolicy::Kind::Follow) {
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    // The limit is clamped to 2^30, so a very large size_t still fits in a long.
    curl_easy_setopt(h, CURLOPT_MAXREDIRS,
                     static_cast<long>(std::min<std::size_t>(s.redirect.max_redirects, 1L << 30)));
  } else {
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  }

  // Proxies are chosen here from the variables read at build time; libcurl must not read them itself.
  auto proxy = impl_->proxies.proxy_for(url->scheme, url->host);
  // An empty string turns proxying off for this request, including any proxy named in the
  // environment.
  curl_easy_setopt(h, CURLOPT_PROXY, proxy ? proxy->c_str() : "");
  curl_easy_setopt(h, CURLOPT_NOPROXY, "");

  // Blocks until the transfer ends; all the callbacks run on this thread.
  CURLcode rc = curl_easy_perform(h);
  // Delivers the head when no callback did; because delivery happens only once, this call is
  // harmless otherwise.
  if (rc == CURLE_OK) transfer.deliver_head(h);
  char* effective = nullptr;
  curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &effective);
  // The effective URL, after any redirects, is copied before release(), because the handle's reset
  // may free it.
  transfer.response.url = effective ? effective : request.url;
  impl_->release(h);
  // The header list must outlive curl_easy_perform, so it is freed only after it.
  curl_slist_free_all(list);

  // A refusal in the delivery above leaves rc at OK, so it is mapped here to a write error, and so
  // to a Body error.
  if (rc == CURLE_OK && transfer.refused_by_head) rc = CURLE_WRITE_ERROR;
  if (rc != CURLE_OK) {
    HttpError error;
    error.kind = classify(rc);
    // A redirect to a URL that cannot be requested fails the following, not the request's own URL.
    if (transfer.hops > 0 && error.kind == HttpError::Kind::Builder) error.kind = HttpError::Kind::Redirect;
    error.url = shown_url;
    error.curl_code = static_cast<int>(rc);
    // Prefers libcurl's detailed message; if the buffer is empty, libcurl's generic text is used.
    error.detail = error_buffer[0] ? std::string(error_buffer) : std::string(curl_easy_strerror(rc));
    if (transfer.refused_by_head) error.detail = "the response head was refused";
    if (transfer.refused_by_sink) error.detail = "the body sink refused the data";
    // A stall aborts like a cancellation, so it is turned from Cancelled into a Timeout, such as
    // "no data received for 30 seconds".
    if (transfer.stalled) {
      error.kind = HttpError::Kind::Timeout;
      error.detail = "no data received for " + duration_text(*request.stall_timeout);
    }
    // Only a final response has a status worth reporting: after a redirect, the status libcurl keeps is
    // the redirect's, and the failure happened on the way to the next response.
    if (transfer.head_delivered) error.status = transfer.response.status;
    return fail(std::move(error));
  }
  // Moved out, since the Transfer ends with this call.
  return std::move(transfer.response);
}

}  // namespace velmora::http_client
