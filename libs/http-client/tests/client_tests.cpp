// The client against loopback peers started by the tests: HTTPS with the test's CA, HTTP/2 where the
// server can speak it, an HTTP proxy, redirects, time-outs, user agent and trace headers.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <thread>

#include "http_client/client.hpp"
#include "http_testing/test_support.hpp"
#include "telemetry/propagation.hpp"
#include "telemetry/subscriber.hpp"

namespace velmora::http_client {
namespace {

using telemetry::MapEnvironment;
using testing::LoopbackServer;
using testing::test_pki;

// Command-line arguments for a loopback TLS server that presents the given certificate and key.
std::vector<std::string> serve(const std::string& cert, const std::string& key) {
  return {"--mode", "server", "--cert", cert, "--key", key};
}

/// Settings trusting only the test CA.
HttpClientConfig trusting_test_ca() {
  HttpClientConfig c;
  c.additional_root_certs = {test_pki().ca_cert};
  return c;
}

MapEnvironment env_with(std::vector<std::pair<std::string, std::string>> vars = {}) {
  // SSL_CERT_FILE points at a file that does not exist. That disables the default system locations
  // and loads nothing, so the only trust anchors are the ones a test names.
  vars.emplace_back("SSL_CERT_FILE", "/nonexistent/roots.pem");
  return MapEnvironment(std::move(vars));
}

// Builds the client and reports a failure to the running test. It uses the empty test environment
// unless a caller passes one.
HttpClient client_for(const HttpClientConfig& settings, const MapEnvironment& env = env_with()) {
  auto client = build_http_client(settings, env);
  if (!client) ADD_FAILURE() << client.error().debug_string();
  return *client;
}

/// A loopback port that was just free: nothing listens there.
int closed_port() {
  // Binding to port 0 lets the kernel choose a free port. Closing the socket releases the port, so
  // connecting to it is refused.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

Request get(std::string url) {
  Request r;
  r.url = std::move(url);
  return r;
}

TEST(ClientConstruction, SettingsReachTheClient) {
  HttpClient defaults = client_for(trusting_test_ca());
  // Defaults: a 5 s connect time-out, a 60 s total time-out and a built-in user agent. Redirects
  // are followed up to 10 times, and ALPN offers h2 before HTTP/1.1.
  EXPECT_EQ(defaults.connect_timeout(), std::chrono::nanoseconds(5'000'000'000));
  EXPECT_EQ(defaults.timeout(), std::chrono::nanoseconds(60'000'000'000));
  EXPECT_EQ(defaults.user_agent(), std::optional<std::string>("tessarin/http-client"));
  EXPECT_EQ(defaults.redirect(), RedirectPolicy::follow(10));
  EXPECT_EQ(defaults.tls().alpn_protocols, (std::vector<std::string>{"h2", "http/1.1"}));
  EXPECT_EQ(defaults.tls().verification, CertificateVerification::Standard);

  struct Case {
    float seconds;
    std::int64_t ns;
  } cases[] = {{0.5f, 500'000'000}, {60.0f, 60'000'000'000}, {2.25f, 2'250'000'000}, {0.1f, 100'000'001}};
  for (const auto& c : cases) {
    HttpClientConfig settings = trusting_test_ca();
    settings.timeout_secs = c.seconds;
    // Unsetting the connect time-out and the user agent must leave the client with no connect
    // time-out and no User-Agent header, not with defaults.
    settings.connect_timeout_secs.reset();
    settings.user_agent.reset();
    HttpClient client = client_for(settings);
    EXPECT_EQ(client.timeout(), std::chrono::nanoseconds(c.ns)) << c.seconds;
    EXPECT_FALSE(client.connect_timeout().has_value());
    EXPECT_FALSE(client.user_agent().has_value());
  }
}

TEST(ClientConstruction, Failures) {
  HttpClientConfig settings = trusting_test_ca();
  // A newline cannot appear in a header value, so the client builder refuses this agent.
  settings.user_agent = "bad\nagent";
  auto r = build_http_client(settings, env_with());
  ASSERT_FALSE(r);
  EXPECT_TRUE(std::holds_alternative<HttpClientError::ClientBuild>(r.error().value))
      << r.error().debug_string();

  // Non-ASCII UTF-8 bytes, an empty value and a tab are all valid header values.
  for (const char* ok : {"caf\xC3\xA9/1.0", "", "tab\tok"}) {
    settings.user_agent = ok;
    EXPECT_TRUE(build_http_client(settings, env_with())) << ok;
  }

  settings = trusting_test_ca();
  // An extra root file that cannot be read fails the build, unlike a missing system root file.
  settings.additional_root_certs.push_back(test_pki().dir + "/missing.pem");
  r = build_http_client(settings, env_with());
  ASSERT_FALSE(r);
  EXPECT_TRUE(std::holds_alternative<HttpClientError::CertificateLoad>(r.error().value));

  // Time-outs that no duration holds are refused in the settings' error form, not converted.
  for (float bad : {-1.0f, NAN, INFINITY, 1e19f}) {
    settings = trusting_test_ca();
    settings.timeout_secs = bad;
    r = build_http_client(settings, env_with());
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(std::holds_alternative<HttpClientError::Validation>(r.error().value)) << bad;
  }
}

TEST(ClientTls, TrustAndRelaxedModes) {
  LoopbackServer good(serve(test_pki().server_cert, test_pki().server_key));
  LoopbackServer other(serve(test_pki().other_name_cert, test_pki().other_name_key));
  LoopbackServer expired(serve(test_pki().expired_cert, test_pki().expired_key));
  LoopbackServer self(serve(test_pki().self_signed_cert, test_pki().self_signed_key));
  LoopbackServer common_name(serve(test_pki().common_name_only_cert, test_pki().common_name_only_key));
  LoopbackServer email_only(serve(test_pki().email_alt_name_cert, test_pki().email_alt_name_key));

  HttpClientConfig ignore_host = trusting_test_ca();
  ignore_host.accept_invalid_hostnames = true;
  HttpClientConfig accept_all;
  accept_all.accept_invalid_certs = true;
  // No extra roots, and the test environment loads no system roots, so this client has zero
  // anchors. It still builds in Standard mode but fails every handshake.
  HttpClientConfig no_roots;

  struct Case {
    const char* name;
    HttpClientConfig settings;
    const LoopbackServer* server;
    bool accepted;
  } cases[] = {
      {"trusted CA", trusting_test_ca(), &good, true},
      {"no roots", no_roots, &good, false},
      {"wrong name", trusting_test_ca(), &other, false},
      // The host is matched against the alternative names only, never the common name.
      {"name in the common name only", trusting_test_ca(), &common_name, false},
      {"name in the common name, an e-mail alternative name", trusting_test_ca(), &email_only, false},
      {"name in the common name only, hostname ignored", ignore_host, &common_name, true},
      {"wrong name, hostname ignored", ignore_host, &other, true},
      {"self-signed, hostname ignored", ignore_host, &self, false},
      {"expired, hostname ignored", ignore_host, &expired, false},
      {"self-signed, all accepted", accept_all, &self, true},
      {"expired, all accepted", accept_all, &expired, true},
  };
  // Every refusal must surface as a connect error, because the handshake fails before any request
  // is sent.
  for (const auto& c : cases) {
    HttpClient client = client_for(c.settings);
    auto r = client.send(get(c.server->url("https", "/status/200")));
    EXPECT_EQ(r.has_value(), c.accepted) << c.name << ": " << (r ? "" : r.error().debug_string());
    if (r) {
      EXPECT_EQ(r->status, 200u) << c.name;
    } else {
      EXPECT_TRUE(r.error().is_connect()) << c.name << ": " << r.error().debug_string();
    }
  }
}

TEST(ClientHttp, Http2WhenTheServerOffersIt) {
  LoopbackServer server(serve(test_pki().server_cert, test_pki().server_key));
  // The test is skipped rather than failed when the loopback server cannot speak HTTP/2.
  if (!server.h2()) GTEST_SKIP() << "the Python h2 package is not installed: no HTTP/2 server at hand";
  HttpClient client = client_for(trusting_test_ca());
  Request post;
  post.method = "POST";
  post.url = server.url("https", "/echo");
  post.body = "payload";
  auto r = client.send(post);
  ASSERT_TRUE(r) << r.error().debug_string();
  // ALPN offers h2 first, so a server that supports it must be spoken to over HTTP/2. The echo
  // confirms that both the protocol and the body arrived.
  EXPECT_EQ(r->version, "HTTP/2");
  EXPECT_NE(r->body.find("\"proto\": \"HTTP/2\""), std::string::npos) << r->body;
  EXPECT_NE(r->body.find("\"body\": \"payload\""), std::string::npos) << r->body;
}

TEST(ClientHttp, Http11WithoutTls) {
  LoopbackServer server({"--mode", "server"});
  HttpClient client = client_for(trusting_test_ca());
  auto r = client.send(get(server.url("http", "/echo")));
  ASSERT_TRUE(r) << r.error().debug_string();
  // Without TLS there is no ALPN, so the connection stays on HTTP/1.1.
  EXPECT_EQ(r->version, "HTTP/1.1");
  EXPECT_EQ(r->header("Content-Type"), std::optional<std::string_view>("application/json"));
}

TEST(ClientHttp, Redirects) {
  LoopbackServer server({"--mode", "server"});
  struct Case {
    RedirectPolicy policy;
    const char* path;
    std::optional<unsigned> status;
  } cases[] = {
      {RedirectPolicy::follow(10), "/redirect/3", 200u},
      {RedirectPolicy::follow(3), "/redirect/3", 200u},
      {RedirectPolicy::follow(2), "/redirect/3", std::nullopt},
      {RedirectPolicy::follow(0), "/redirect/1", std::nullopt},
      {RedirectPolicy::none(), "/redirect/1", 302u},
  };
  for (const auto& c : cases) {
    HttpClientConfig settings = trusting_test_ca();
    settings.redirect = c.policy;
    auto r = client_for(settings).send(get(server.url("http", c.path)));
    if (c.status) {
      ASSERT_TRUE(r) << c.path << " " << r.error().debug_string();
      EXPECT_EQ(r->status, *c.status);
      if (*c.status == 302) {
        EXPECT_EQ(r->header("location"), std::optional<std::string_view>("/redirect/0"));
      }
    } else {
      ASSERT_FALSE(r) << c.path;
      EXPECT_EQ(r.error().kind, HttpError::Kind::Redirect) << r.error().debug_string();
      // A failure caused by the redirect limit carries no status.
      EXPECT_FALSE(r.error().status) << "a redirect's status is no final status";
    }
  }
}

TEST(ClientHttp, TimeoutsAndConnectFailures) {
  LoopbackServer server({"--mode", "server"});
  HttpClientConfig settings = trusting_test_ca();
  // A 0.3 s total time-out against a response delayed by 3 s must end as a time-out error.
  settings.timeout_secs = 0.3f;
  auto r = client_for(settings).send(get(server.url("http", "/slow/3000")));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_timeout()) << r.error().debug_string();

  r = client_for(trusting_test_ca()).send(get("http://127.0.0.1:" + std::to_string(closed_port()) + "/"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_connect()) << r.error().debug_string();
  // The display text starts with the request URL, which includes the port that was refused.
  EXPECT_EQ(r.error().display().rfind("error sending request for url (http://127.0.0.1:", 0), 0u);
}

TEST(ClientHttp, UserAgentAndInvalidHeaders) {
  LoopbackServer server({"--mode", "server"});
  struct Case {
    std::optional<std::string> agent;
    const char* expected;  // in the echoed JSON
  } cases[] = {
      {"tessarin/http-client", "\"user-agent\": \"tessarin/http-client\""},
      {"", "\"user-agent\": \"\""},
      {std::nullopt, nullptr},
  };
  for (const auto& c : cases) {
    HttpClientConfig settings = trusting_test_ca();
    settings.user_agent = c.agent;
    auto r = client_for(settings).send(get(server.url("http", "/echo")));
    ASSERT_TRUE(r);
    if (c.expected) {
      EXPECT_NE(r->body.find(c.expected), std::string::npos) << r->body;
    } else {
      EXPECT_EQ(r->body.find("user-agent"), std::string::npos) << r->body;
    }
  }

  Request bad = get(server.url("http", "/echo"));
  // The newline makes the header value invalid. The request fails before it is sent, and the error
  // must not contain the value.
  bad.headers.push_back(Header{"Authorization", "Bearer a\nb", true});
  auto r = client_for(trusting_test_ca()).send(bad);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "builder error");
  EXPECT_EQ(r.error().debug_string().find("Bearer"), std::string::npos);  // sensitive values stay hidden
}

TEST(ClientProxy, ProxyVariables) {
  // The process id in the log name keeps concurrent test runs from writing to the same proxy log.
  std::string log = test_pki().dir + "/proxy-" + std::to_string(::getpid()) + ".log";
  LoopbackServer proxy({"--mode", "proxy", "--log", log});
  LoopbackServer plain({"--mode", "server"});
  LoopbackServer tls(serve(test_pki().server_cert, test_pki().server_key));
  std::string proxy_url = "http://127.0.0.1:" + std::to_string(proxy.port());

  for (const char* name : {"HTTP_PROXY", "http_proxy", "ALL_PROXY"}) {
    auto r =
        client_for(trusting_test_ca(), env_with({{name, proxy_url}})).send(get(plain.url("http", "/echo")));
    ASSERT_TRUE(r) << name << " " << r.error().debug_string();
    // The proxy answers plain requests itself with "proxied <method> <url>", so this body shows
    // that the request went through the proxy and carried the full URL.
    EXPECT_EQ(r->body, "proxied GET " + plain.url("http", "/echo")) << name;
  }
  for (const char* no_proxy : {"NO_PROXY", "no_proxy"}) {
    auto r = client_for(trusting_test_ca(), env_with({{"HTTP_PROXY", proxy_url}, {no_proxy, "127.0.0.1"}}))
                 .send(get(plain.url("http", "/echo")));
    ASSERT_TRUE(r);
    // The loopback address is exempt, so the request goes straight to the server. Its JSON echo
    // starts with "{" instead of the proxy's text.
    EXPECT_EQ(r->body.rfind("{", 0), 0u) << no_proxy << " " << r->body;
  }
  // HTTPS goes through a CONNECT tunnel to the real server.
  for (const char* name : {"HTTPS_PROXY", "https_proxy", "all_proxy"}) {
    auto r = client_for(trusting_test_ca(), env_with({{name, proxy_url}}))
                 .send(get(tls.url("https", "/status/201")));
    ASSERT_TRUE(r) << name << " " << r.error().debug_string();
    EXPECT_EQ(r->status, 201u);
  }
  // HTTP_PROXY does not apply to https URLs.
  auto direct = client_for(trusting_test_ca(), env_with({{"HTTP_PROXY", "http://127.0.0.1:1"}}))
                    .send(get(tls.url("https", "/status/200")));
  EXPECT_TRUE(direct);

  std::string seen = testing::read_text_file(log);
  // The log must show an absolute-form GET for the plain request and a CONNECT to the TLS server's
  // port for the tunnel.
  EXPECT_NE(seen.find("GET " + plain.url("http", "/echo") + " HTTP/1.1"), std::string::npos) << seen;
  EXPECT_NE(seen.find("CONNECT 127.0.0.1:" + std::to_string(tls.port()) + " HTTP/1.1"), std::string::npos)
      << seen;
}

telemetry::Context sample_context() {
  telemetry::SpanContext sc;
  // Fixed trace and span ids with the sampled flag set, so the propagated header can be compared
  // exactly.
  for (int i = 0; i < 16; ++i) sc.trace_id[i] = static_cast<std::uint8_t>(0x10 + i);
  for (int i = 0; i < 8; ++i) sc.span_id[i] = static_cast<std::uint8_t>(0x20 + i);
  sc.trace_flags = 1;
  telemetry::Context ctx;
  ctx.span = sc;
  // The baggage value contains a space, which must reach the server percent-encoded.
  ctx.baggage = {{"job", "j 1", ""}};
  return ctx;
}

TEST(ClientTracing, TraceHeadersAndSpanFields) {
  LoopbackServer server({"--mode", "server"});
  HttpClient client = client_for(trusting_test_ca());

  // The propagator is process-wide, so each tracing test restores the empty selection at its end.
  telemetry::set_global_text_map_propagator(telemetry::propagator_from_selection("tracecontext,baggage"));
  // Without a context nothing is added.
  auto r = client.send(get(server.url("http", "/echo")));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body.find("traceparent"), std::string::npos);

  std::vector<std::string> lines;
  telemetry::ScopedSubscriber scope(std::make_shared<telemetry::Subscriber>(
      telemetry::Filter::parse_lenient("info", nullptr), false,
      [&](std::string_view line) { lines.emplace_back(line.substr(28)); }));
  telemetry::Span parent("job", telemetry::Level::Info, "velmora_client::control_plane_client");
  parent.set_context(sample_context());
  auto entered = parent.enter();
  Request request = get(server.url("http", "/echo"));
  // The body sink logs from inside the request span. Its line therefore shows the span's fields,
  // including the status code recorded before the body arrived.
  request.body_sink = [&](std::string_view chunk) {
    VLOG_INFO("test", "body", telemetry::field("bytes", chunk.size() > 0));
    return true;
  };
  r = client.send(request);
  ASSERT_TRUE(r) << r.error().debug_string();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(
      lines[0],
      " INFO job:HTTP request{http.request.method=GET url.scheme=http server.address=127.0.0.1 server.port=" +
          std::to_string(server.port()) +
          " user_agent.original=tessarin/http-client otel.kind=client otel.name=GET "
          "http.response.status_code=200}: test: body bytes=true\n");
  telemetry::set_global_text_map_propagator(telemetry::propagator_from_selection(std::nullopt));
}

TEST(ClientTracing, HeadersReachTheServer) {
  LoopbackServer server({"--mode", "server"});
  HttpClient client = client_for(trusting_test_ca());
  // The order of the selection is the reverse of the other tracing test, and both headers must
  // still be injected.
  telemetry::set_global_text_map_propagator(telemetry::propagator_from_selection("baggage,tracecontext"));
  telemetry::Span parent("job", telemetry::Level::Info, "t");
  parent.set_context(sample_context());
  auto entered = parent.enter();
  auto r = client.send(get(server.url("http", "/echo")));
  ASSERT_TRUE(r);
  EXPECT_NE(r->body.find("\"traceparent\": \"00-101112131415161718191a1b1c1d1e1f-2021222324252627-01\""),
            std::string::npos)
      << r->body;
  EXPECT_NE(r->body.find("\"baggage\": \"job=j%201\""), std::string::npos) << r->body;
  telemetry::set_global_text_map_propagator(telemetry::propagator_from_selection(std::nullopt));
}

TEST(ClientHttp, CopiesAreSharedAcrossThreads) {
  LoopbackServer server(serve(test_pki().server_cert, test_pki().server_key));
  HttpClient client = client_for(trusting_test_ca());
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // Each thread sends through its own copy of one client. All 32 requests (4 × 8) must succeed.
    threads.emplace_back([copy = client, &server, &ok] {
      for (int i = 0; i < 8; ++i) {
        auto r = copy.send(get(server.url("https", "/status/200")));
        if (r && r->status == 200) ++ok;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 32);
}

TEST(ClientHttp, StreamingHeadAndCancellation) {
  LoopbackServer server({"--mode", "server"});
  HttpClient client = client_for(trusting_test_ca());
  Request refuse = get(server.url("http", "/status/404"));
  int sinks = 0;
  // on_head refuses any status outside 2xx. The 404 then ends the request as a body error that
  // carries the status, before the sink is called even once.
  refuse.on_head = [](const ResponseHead& head) { return head.status / 100 == 2; };
  refuse.body_sink = [&](std::string_view) { return ++sinks, true; };
  auto r = client.send(refuse);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, HttpError::Kind::Body);
  EXPECT_EQ(r.error().status, std::optional<unsigned>(404));
  EXPECT_EQ(sinks, 0);

  // The flag is already set when send starts, so the slow request ends as Cancelled instead of
  // waiting 2 s.
  auto cancel = std::make_shared<std::atomic<bool>>(true);
  Request cancelled = get(server.url("http", "/slow/2000"));
  cancelled.cancel = cancel;
  r = client.send(cancelled);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, HttpError::Kind::Cancelled);
}

TEST(ClientHttp, StallTimeoutEndsOnlySilentTransfers) {
  LoopbackServer server({"--mode", "server"});
  HttpClient client = client_for(trusting_test_ca());  // total time-out 60 s
  struct Case {
    const char* path;
    bool completes;
  } cases[] = {
      {"/slow/5000", false},    // no response head for 5 s
      {"/drip/3/5000", false},  // one byte, then 5 s of silence
      {"/drip/8/250", true},    // a byte every 250 ms: slow, never silent for 1 s
  };
  for (const auto& c : cases) {
    Request request = get(server.url("http", c.path));
    request.stall_timeout = std::chrono::milliseconds(1000);
    const auto started = std::chrono::steady_clock::now();
    auto r = client.send(request);
    EXPECT_EQ(r.has_value(), c.completes) << c.path;
    if (r) {
      EXPECT_EQ(r->body, "xxxxxxxx");
      continue;
    }
    // Ending well under 4 s shows that the stall limit fired and not the 60 s total time-out.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(4)) << c.path;
    EXPECT_TRUE(r.error().is_timeout()) << r.error().debug_string();
    EXPECT_EQ(r.error().display(), "error sending request for url (" + server.url("http", c.path) +
                                       "): no data received for 1 seconds");
  }
}

TEST(ClientErrors, UrlPasswordsAreNeverShown) {
  // Failed requests show the URL with its password as "***", in the error and in its diagnostic form.
  const std::string host = "127.0.0.1:" + std::to_string(closed_port());
  // Each pair is a request URL and the URL expected in the error. In the second pair the backslash
  // becomes a slash and the space becomes %20. The third pair cannot be parsed as a URL, yet its
  // password is masked all the same.
  const std::pair<std::string, std::string> cases[] = {
      {"http://user:hunter2@" + host + "/x", "http://user:***@" + host + "/x"},
      {"http://user:hunter2@" + host + "\\x y", "http://user:***@" + host + "/x%20y"},
      {"http://user:hunter2@[" + host + "/", "http://user:***@[" + host + "/"},  // not a URL
  };
  for (const auto& [url, shown] : cases) {
    auto r = client_for(trusting_test_ca()).send(get(url));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().url, shown);
    EXPECT_EQ(r.error().display().find("hunter2"), std::string::npos) << r.error().display();
    EXPECT_EQ(r.error().debug_string().find("hunter2"), std::string::npos) << r.error().debug_string();
  }
}

}  // namespace
}  // namespace velmora::http_client
