// One connection attempt: name lookup, TCP, TLS with the system's trust roots, websocket handshake.
#include <netdb.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "http_client/tls.hpp"
#include "transport/websocket.hpp"

namespace velmora::vurek {
namespace {

using Result = boost::system::result<std::unique_ptr<Websocket>, VurekError>;
using Kind = WebSocketFailure::Kind;

VurekError failure(Kind kind, std::string message) {
  return VurekError{VurekError::WebSocketError{WebSocketFailure{kind, std::move(message), std::nullopt}}};
}

VurekError io_failure(const boost::system::error_code& ec) {
  // Only the operating system's errors have a number worth naming; Asio's and Beast's own (an ended
  // stream, say) have codes of their own categories.
  if (ec.category() != boost::system::system_category() && ec.category() != boost::system::generic_category())
    return failure(Kind::Io, ec.message());
  return failure(Kind::Io, ec.message() + " (os error " + std::to_string(ec.value()) + ")");
}

/// Name lookup on the blocking pool: every address in the order the resolver gives them.
struct Lookup {
  std::vector<tcp::endpoint> endpoints;
  std::optional<std::string> error;
};

Lookup lookup(const std::string& host, std::uint16_t port) {
  Lookup out;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list);
  if (rc != 0) {
    out.error = std::string("failed to lookup address information: ") + ::gai_strerror(rc);
    return out;
  }
  for (addrinfo* a = list; a; a = a->ai_next) {
    tcp::endpoint ep;
    std::memcpy(ep.data(), a->ai_addr, a->ai_addrlen);
    ep.resize(a->ai_addrlen);
    out.endpoints.push_back(ep);
  }
  ::freeaddrinfo(list);
  return out;
}

bool is_ip_literal(const std::string& host) {
  boost::system::error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

/// A client TLS context trusting the system's roots (or SSL_CERT_FILE / SSL_CERT_DIR), loaded anew.
boost::system::result<std::shared_ptr<asio::ssl::context>, VurekError> tls_context() {
  auto roots = http_client::system_root_store();
  if (roots->size() == 0) return failure(Kind::Tls, "no valid root CA certificates found");
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  SSL_CTX* native = ctx->native_handle();
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  X509_STORE_up_ref(roots->native());
  SSL_CTX_set_cert_store(native, roots->native());
  ctx->set_verify_mode(asio::ssl::verify_peer);
  return ctx;
}

/// The server's name is checked against the certificate's subject alternative names only.
bool expect_server_name(SSL* ssl, const std::string& host) {
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
  if (is_ip_literal(host)) return X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) == 1;
  if (SSL_set_tlsext_host_name(ssl, host.c_str()) != 1) return false;
  return X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size()) == 1;
}

void configure(Websocket& ws, const HandshakeRequest& request) {
  ws.read_message_max(kMaxMessageSize);
  ws.write_buffer_bytes(kWriteBufferBytes);
  ws.auto_fragment(false);
  ws.binary(true);
  ws.set_option(beast::websocket::stream_base::decorator([request](beast::websocket::request_type& req) {
    for (const auto& [name, value] : request.headers) req.insert(name, value);
    req.set(beast::http::field::sec_websocket_protocol, request.subprotocols.front());
  }));
}

std::string host_header(const Uri& uri) {
  auto at = uri.authority.rfind('@');
  return at == std::string::npos ? uri.authority : uri.authority.substr(at + 1);
}

asio::awaitable<Result> handshake(std::unique_ptr<Websocket> ws, const HandshakeRequest& request) {
  beast::websocket::response_type response;
  boost::system::error_code ec;
  co_await ws->async_handshake(response, host_header(request.uri), request.uri.path_and_query,
                               asio::redirect_error(asio::use_awaitable, ec));
  if (ec == beast::websocket::error::upgrade_declined) {
    HttpRefusal refusal;
    refusal.status = static_cast<std::uint16_t>(response.result_int());
    for (const auto& field : response)
      refusal.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    if (!response.body().empty()) refusal.body = response.body();
    co_return VurekError{VurekError::WebSocketError{WebSocketFailure{Kind::Http, "", std::move(refusal)}}};
  }
  if (ec) {
    if (ec.category() == beast::websocket::make_error_code(beast::websocket::error::no_upgrade).category())
      co_return failure(Kind::Protocol, ec.message());
    co_return io_failure(ec);
  }
  auto protocol = response.find(beast::http::field::sec_websocket_protocol);
  if (protocol == response.end())
    co_return failure(Kind::Protocol, "SubProtocol error: No subprotocol provided");
  if (protocol->value() != request.subprotocols.front())
    co_return failure(Kind::Protocol, "SubProtocol error: Server sent an invalid subprotocol");
  // The client offers no extension, and the websocket would not apply one it did not offer: frames the
  // server shaped by it would be misread. Such an answer fails the connection (RFC 6455, section 9.1).
  const auto extensions = response.equal_range(beast::http::field::sec_websocket_extensions);
  for (auto field = extensions.first; field != extensions.second; ++field) {
    if (!field->value().empty())
      co_return failure(Kind::Protocol,
                        "Extension error: Server sent an extension the client did not offer: " +
                            std::string(field->value()));
  }
  ws->next_layer().opened();
  co_return std::move(ws);
}

/// Held by a socket write's completion. A completion destroyed unrun (its runtime shut down while the
/// write was under way) takes the write task's wait for it along: nothing else would ever release that
/// wait, and with it the task, its websocket and the runtime it holds.
struct FlushWaitGuard {
  std::shared_ptr<WriteState> state;
  explicit FlushWaitGuard(std::shared_ptr<WriteState> s) : state(std::move(s)) {}
  FlushWaitGuard(FlushWaitGuard&&) noexcept = default;
  FlushWaitGuard& operator=(FlushWaitGuard&&) = delete;
  ~FlushWaitGuard() {
    if (!state) return;
    asio::any_completion_handler<void(boost::system::error_code)> dropped;
    std::lock_guard lock(state->mutex);
    dropped.swap(state->flushed);
  }
};

}  // namespace

void AnyStream::start_write() {
  WriteState& w = *writer_;
  if (w.writing || w.closed || w.error) return;
  w.take_next(w.in_flight);  // (the swap keeps the capacity of the last write's buffer for the next)
  if (w.in_flight.empty()) return;
  w.writing = true;
  w.held_since.reset();  // what waits goes on with this write
  // Started under the writer's lock, so that the socket cannot be closed meanwhile. The completion comes
  // later on the socket's executor; it reaches this stream only under the lock and while the socket is
  // open (closing takes the lock first, and the stream goes only after it is closed).
  auto done = [this, guard = FlushWaitGuard{writer_}](boost::system::error_code ec, std::size_t) mutable {
    std::shared_ptr<WriteState> state = std::move(guard.state);
    asio::any_completion_handler<void(boost::system::error_code)> waiter;
    boost::system::error_code outcome;
    {
      std::lock_guard lock(state->mutex);
      state->writing = false;
      state->in_flight.clear();
      if (ec && !state->error) state->error = ec;
      if (!state->closed) start_write();  // what was queued meanwhile
      if (state->flushed && (state->error || state->closed || state->idle())) {
        waiter.swap(state->flushed);  // (move assignment recurses in Boost 1.81)
        outcome = state->error    ? state->error
                  : state->closed ? boost::system::error_code(asio::error::operation_aborted)
                                  : boost::system::error_code{};
      }
    }
    // On the socket's executor, which is the waiting write task's: it resumes here.
    if (waiter) std::move(waiter)(outcome);
  };
  std::visit([&](auto& s) { asio::async_write(s, asio::buffer(w.in_flight), std::move(done)); }, stream_);
}

asio::awaitable<boost::system::error_code> AnyStream::flush() {
  {
    std::lock_guard lock(writer_->mutex);
    WriteState& w = *writer_;
    if (w.error) co_return w.error;
    if (w.closed) co_return asio::error::operation_aborted;
    start_write();
    if (!w.writing) co_return boost::system::error_code{};
  }
  // The write's completion runs on this strand too, so it cannot slip in between. (The initiation is a
  // named value: GCC 12 destroys a bitwise copy of a temporary passed inside co_await.)
  boost::system::error_code ec;
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  auto wait_for_write = [state = writer_](auto handler) {
    asio::any_completion_handler<void(boost::system::error_code)> waiter(std::move(handler));
    std::lock_guard lock(state->mutex);
    state->flushed.swap(waiter);
  };
  co_await asio::async_initiate<decltype(token), void(boost::system::error_code)>(std::move(wait_for_write),
                                                                                  token);
  co_return ec;
}

void AnyStream::close_socket() {
  if (!writer_) return;  // moved from
  {
    std::unique_lock lock(gate_->mutex);
    gate_->socket = nullptr;
    gate_->released.wait(lock, [this] { return !gate_->here; });
  }
  std::lock_guard lock(writer_->mutex);
  writer_->closed = true;
  writer_->fd = -1;
  boost::system::error_code ec;
  socket().close(ec);
}

VurekError attempt_timed_out() { return failure(Kind::Io, "connection attempt timed out"); }

asio::awaitable<Result> connect_websocket(runtime::Runtime& runtime, asio::any_io_executor strand,
                                          const VurekConfig& config, std::shared_ptr<AttemptAbort> abort) {
  HandshakeRequest request = build_handshake_request(config);
  const Uri& uri = request.uri;
  bool tls = uri.scheme == "wss";
  if (uri.scheme != "ws" && !tls) co_return failure(Kind::UnsupportedScheme, "");
  if (uri.host.empty()) co_return failure(Kind::Url, "empty host");
  for (const auto& [name, value] : request.headers) {
    if (!valid_header_name(name))
      co_return failure(Kind::Protocol, "HTTP format error: invalid HTTP header name");
    if (!valid_header_value(value))
      co_return failure(Kind::Protocol, "HTTP format error: failed to parse header value");
  }
  std::uint16_t port = uri.port.value_or(tls ? 443 : 80);

  std::string host = uri.host;
  auto resolve = [host, port] { return lookup(host, port); };
  Lookup found = co_await runtime::run_blocking(runtime, std::move(resolve));
  if (abort->aborted()) co_return attempt_timed_out();
  if (found.error) co_return failure(Kind::Io, *found.error);
  if (found.endpoints.empty()) co_return failure(Kind::Io, "could not resolve to any address");

  // From here on, given up, the attempt closes what it has opened (this coroutine and the abort both run
  // on the strand), and what it waits for fails. The streams below are the coroutine's own until it ends.
  struct ClosesNothingLater {
    AttemptAbort& abort;
    ~ClosesNothingLater() { abort.closes_with(nullptr); }
  } forget{*abort};
  tcp::socket socket(strand);
  abort->closes_with([&socket] {
    boost::system::error_code ignored;
    socket.close(ignored);
  });
  boost::system::error_code ec;
  for (const auto& endpoint : found.endpoints) {
    socket.close(ec);
    ec = {};
    socket.open(endpoint.protocol(), ec);
    if (ec) continue;
    co_await socket.async_connect(endpoint, asio::redirect_error(asio::use_awaitable, ec));
    if (!ec || abort->aborted()) break;
  }
  if (abort->aborted()) co_return attempt_timed_out();
  if (ec) co_return io_failure(ec);
  socket.set_option(tcp::no_delay(true), ec);
  if (ec) co_return io_failure(ec);

  // The websocket makes its stream from the socket itself: GCC 12 mishandles a stream temporary in a
  // coroutine (destroying a bitwise copy of it, which closed the socket and freed its writer twice).
  std::unique_ptr<Websocket> ws;
  if (tls) {
    auto ctx = tls_context();
    if (!ctx) co_return ctx.error();
    AnyStream::TlsStream stream(std::move(socket), **ctx);
    abort->closes_with([&stream] {
      boost::system::error_code ignored;
      stream.next_layer().close(ignored);
    });
    if (!expect_server_name(stream.native_handle(), uri.host))
      co_return failure(Kind::Tls, "invalid server name: " + uri.host);
    co_await stream.async_handshake(asio::ssl::stream_base::client,
                                    asio::redirect_error(asio::use_awaitable, ec));
    if (abort->aborted()) co_return attempt_timed_out();
    if (ec) {
      long verify = SSL_get_verify_result(stream.native_handle());
      std::string detail = verify != X509_V_OK ? X509_verify_cert_error_string(verify) : ec.message();
      co_return failure(Kind::Tls, detail);
    }
    ws = std::make_unique<Websocket>(std::move(stream));
  } else {
    ws = std::make_unique<Websocket>(std::move(socket));
  }
  configure(*ws, request);
  abort->closes_with([raw = ws.get()] { raw->next_layer().close_socket(); });
  Result result = co_await handshake(std::move(ws), request);
  abort->closes_with(nullptr);  // the websocket is the caller's now, or gone
  if (abort->aborted()) co_return attempt_timed_out();
  co_return result;
}

}  // namespace velmora::vurek
