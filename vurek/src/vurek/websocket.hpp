// The websocket of one connection (Beast over TCP or TLS) and one connection attempt. Included only by
// the transport's own sources: it brings in Asio, Beast and OpenSSL.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <memory>
#include <variant>
#include <vector>

#include "runtime/asio.hpp"
#include "vurek/config.hpp"
#include "vurek/errors.hpp"

namespace velmora::vurek {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

/// A TCP or TLS byte stream behind one type, so that one websocket type serves both schemes.
class AnyStream {
 public:
  using executor_type = asio::any_io_executor;
  using TlsStream = asio::ssl::stream<tcp::socket>;

  explicit AnyStream(tcp::socket socket) : stream_(std::move(socket)) {}
  explicit AnyStream(TlsStream tls) : stream_(std::move(tls)) {}
  AnyStream(AnyStream&&) = default;

  executor_type get_executor() {
    return std::visit([](auto& s) -> executor_type { return s.get_executor(); }, stream_);
  }
  tcp::socket& socket() {
    if (auto* tls = std::get_if<TlsStream>(&stream_)) return tls->next_layer();
    return std::get<tcp::socket>(stream_);
  }

  template <class Buffers, class Handler>
  void async_read_some(const Buffers& buffers, Handler&& handler) {
    std::visit([&](auto& s) { s.async_read_some(buffers, std::forward<Handler>(handler)); }, stream_);
  }
  template <class Buffers, class Handler>
  void async_write_some(const Buffers& buffers, Handler&& handler) {
    if (corked_) {
      // Kept for the flush; the write completes at once (but never inside this call).
      std::size_t n = asio::buffer_size(buffers);
      std::size_t at = pending_.size();
      pending_.resize(at + n);
      asio::buffer_copy(asio::buffer(pending_.data() + at, n), buffers);
      asio::post(get_executor(),
                 [h = std::forward<Handler>(handler), n]() mutable { h(boost::system::error_code{}, n); });
      return;
    }
    std::visit([&](auto& s) { s.async_write_some(buffers, std::forward<Handler>(handler)); }, stream_);
  }

  /// From now until `flush`, what is written is gathered and sent in one piece: the write task corks
  /// the stream around a batch of messages.
  void cork() { corked_ = true; }
  bool corked() const { return corked_; }
  /// Sends what was gathered and uncorks.
  asio::awaitable<boost::system::error_code> flush();

 private:
  std::variant<tcp::socket, TlsStream> stream_;
  bool corked_ = false;
  std::vector<std::uint8_t> pending_;
};

/// Ending a websocket closes the TCP connection; nothing more is exchanged.
inline void teardown(beast::role_type, AnyStream& stream, boost::system::error_code& ec) {
  stream.socket().close(ec);
}
template <class Handler>
void async_teardown(beast::role_type, AnyStream& stream, Handler&& handler) {
  boost::system::error_code ec;
  stream.socket().close(ec);
  asio::post(stream.get_executor(),
             [h = std::forward<Handler>(handler)]() mutable { h(boost::system::error_code{}); });
}
inline void beast_close_socket(AnyStream& stream) {
  boost::system::error_code ec;
  stream.socket().close(ec);
}

using Websocket = beast::websocket::stream<AnyStream>;

/// Makes one connection attempt; the websocket's operations run on `strand`.
asio::awaitable<boost::system::result<std::unique_ptr<Websocket>, VurekError>> connect_websocket(
    runtime::Runtime& runtime, asio::any_io_executor strand, const VurekConfig& config);

/// The websocket's buffer for masking what it writes: a message is written in pieces of this size.
inline constexpr std::size_t kWriteBufferBytes = 131072;

/// The largest message accepted.
inline constexpr std::size_t kMaxMessageSize = 134217728;

}  // namespace velmora::vurek
