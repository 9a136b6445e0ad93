#include "bench_peer.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <thread>
#include <vector>

namespace velmora::bench {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

void varint(std::vector<std::uint8_t>& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(v));
}

std::uint64_t read_varint(const std::uint8_t*& p, const std::uint8_t* end) {
  std::uint64_t v = 0;
  int shift = 0;
  while (p < end) {
    std::uint8_t b = *p++;
    v |= static_cast<std::uint64_t>(b & 0x7F) << shift;
    if (b < 0x80) break;
    shift += 7;
  }
  return v;
}

asio::awaitable<void> serve(tcp::socket socket, const std::string& protocol_text) {
  socket.set_option(tcp::no_delay(true));
  beast::websocket::stream<tcp::socket> ws(std::move(socket));
  ws.set_option(beast::websocket::stream_base::decorator([](beast::websocket::response_type& res) {
    res.set(beast::http::field::sec_websocket_protocol, "application/postcard");
  }));
  boost::system::error_code ec;
  co_await ws.async_accept(asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;
  ws.text(true);
  co_await ws.async_write(asio::buffer(protocol_text), asio::redirect_error(asio::use_awaitable, ec));
  ws.binary(true);
  std::uint64_t seq = 0;
  std::vector<std::uint8_t> out = {0, 2};
  varint(out, ++seq);
  out.push_back(1);   // SessionId
  out.push_back(16);  // 16 bytes
  for (int i = 0; i < 16; ++i) out.push_back(static_cast<std::uint8_t>(i + 1));
  co_await ws.async_write(asio::buffer(out), asio::redirect_error(asio::use_awaitable, ec));
  beast::flat_buffer buffer;
  for (;;) {
    buffer.clear();
    co_await ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    const auto* p = static_cast<const std::uint8_t*>(buffer.cdata().data());
    const auto* end = p + buffer.size();
    if (read_varint(p, end) != 0) continue;  // the client's acknowledgements
    std::uint64_t kind = read_varint(p, end);
    std::uint64_t client_seq = read_varint(p, end);
    out.clear();
    if (kind == 0 || kind == 1) {
      out = {0, 0};
      varint(out, ++seq);
      out.insert(out.end(), {0, 0, 0});  // Ok, IntArray, no element
      varint(out, client_seq);
    } else if (kind == 3) {
      out = {0, 4};
      varint(out, ++seq);
    }
    if (!out.empty())
      co_await ws.async_write(asio::buffer(out), asio::redirect_error(asio::use_awaitable, ec));
    out = {1};
    varint(out, client_seq);
    out.push_back(0);
    co_await ws.async_write(asio::buffer(out), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
  }
}

asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, const std::string& protocol_text) {
  for (;;) {
    boost::system::error_code ec;
    tcp::socket socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    asio::co_spawn(acceptor.get_executor(), serve(std::move(socket), protocol_text), asio::detached);
  }
}

}  // namespace

struct BenchPeer::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  std::string protocol_text;
  std::thread thread;
};

BenchPeer::BenchPeer(std::string protocol_text) : impl_(std::make_unique<Impl>()) {
  impl_->protocol_text = std::move(protocol_text);
  asio::co_spawn(impl_->io, accept_loop(impl_->acceptor, impl_->protocol_text), asio::detached);
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

BenchPeer::~BenchPeer() {
  impl_->io.stop();
  impl_->thread.join();
}

int BenchPeer::port() const { return impl_->acceptor.local_endpoint().port(); }

}  // namespace velmora::bench
