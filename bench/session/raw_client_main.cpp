// The raw Boost.Beast client that the session benchmarks compare with, as a process of its own: it opens a
// session the way the package does (the same URL, headers and subprotocol; the job request; the protocol
// text and the session id read), numbers its data messages, and acknowledges every data message the
// server sends, each with its own websocket message right after reading it. Blocking calls on one thread,
// nothing between the socket and the loop below.
//
//   session_raw_client PORT      prints {"connected": true} once the session id is in
// Commands on standard input, one per line, each answered with one JSON line:
//   body KEY HEX                  keeps a request body under KEY
//   rt ROUNDS KEY [KEY…]          ROUNDS rounds, each sending the bodies in turn, one request at a time;
//                                 the median, 99th percentile and mean of a round, in nanoseconds
//   tp TOTAL IN_FLIGHT KEY        TOTAL requests with IN_FLIGHT of them outstanding at all times
//                                 (IN_FLIGHT 1: one at a time); requests per second
#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "varint.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

using velmora::bench::read_varint;
using velmora::bench::varint;

Bytes from_hex(const std::string& hex) {
  Bytes out;
  out.reserve(hex.size() / 2);
  auto digit = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(digit(hex[i]) << 4 | digit(hex[i + 1])));
  return out;
}

// Server data message kinds (the transport's `ServerMessage`).
constexpr int kResponse = 0;
constexpr int kRaw = 3;
constexpr int kAckFrame = -1;

class RawClient {
 public:
  explicit RawClient(int port) : ws_(io_) {
    tcp::socket& socket = ws_.next_layer();
    socket.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
    socket.set_option(tcp::no_delay(true));
    ws_.set_option(beast::websocket::stream_base::decorator([](beast::websocket::request_type& req) {
      req.set(beast::http::field::user_agent, "velmora-client/0.1.0");
      req.set(beast::http::field::sec_websocket_protocol, "application/postcard");
    }));
    ws_.handshake("127.0.0.1:" + std::to_string(port), "/api/v1/recipe?num_gpus=1");
    ws_.binary(true);
    // The job request: a client event (kind 2), `JobRequest` {num_gpus: 1}.
    frame_ = {0, 2};
    varint(frame_, ++seq_);
    frame_.insert(frame_.end(), {0, 1});
    ws_.write(asio::buffer(frame_));
    // The protocol text (a raw text message), then events until the session id.
    for (;;) {
      int kind = read_one();
      if (kind == 2) break;
    }
  }

  ~RawClient() {
    boost::system::error_code ec;
    ws_.next_layer().close(ec);
  }

  /// Reads one websocket message; a numbered data message is acknowledged at once. Gives the data kind,
  /// or `kAckFrame` for the server's acknowledgement.
  int read_one() {
    buffer_.clear();
    ws_.read(buffer_);
    const auto* p = static_cast<const std::uint8_t*>(buffer_.cdata().data());
    const auto* end = p + buffer_.size();
    if (ws_.got_text()) return kRaw;
    if (read_varint(p, end) != 0) return kAckFrame;
    const int kind = static_cast<int>(read_varint(p, end));
    if (kind == kRaw) return kind;
    const std::uint64_t seq = read_varint(p, end);
    if (seq == received_ + 1) received_ = seq;
    ack_ = {1};  // Ack {rx_contig, missing: []}
    varint(ack_, received_);
    ack_.push_back(0);
    ws_.write(asio::buffer(ack_));
    return kind;
  }

  void send_request(const Bytes& body) {
    frame_.clear();
    frame_.push_back(0);  // Data
    frame_.push_back(0);  // Request
    varint(frame_, ++seq_);
    frame_.insert(frame_.end(), body.begin(), body.end());
    ws_.write(asio::buffer(frame_));
  }

  /// Sends one request and reads until its reply.
  void round_trip(const Bytes& body) {
    send_request(body);
    while (read_one() != kResponse) {
    }
  }

  double throughput(const Bytes& body, long total, long in_flight) {
    long sent = 0, done = 0;
    auto start = Clock::now();
    for (; sent < total && sent < in_flight; ++sent) send_request(body);
    while (done < total) {
      if (read_one() != kResponse) continue;
      ++done;
      if (sent < total) {
        send_request(body);
        ++sent;
      }
    }
    return static_cast<double>(total) / std::chrono::duration<double>(Clock::now() - start).count();
  }

 private:
  asio::io_context io_;
  beast::websocket::stream<tcp::socket> ws_;
  beast::flat_buffer buffer_;
  Bytes frame_, ack_;
  std::uint64_t seq_ = 0;
  std::uint64_t received_ = 0;
};

double at_fraction(std::vector<double>& sorted, double q) {
  return sorted[std::min(sorted.size() - 1, static_cast<std::size_t>(q * static_cast<double>(sorted.size())))];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: session_raw_client PORT\n");
    return 2;
  }
  RawClient client(std::atoi(argv[1]));
  std::printf("{\"connected\": true}\n");
  std::fflush(stdout);
  std::map<std::string, Bytes> bodies;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::stringstream words(line);
    std::string command;
    words >> command;
    if (command == "body") {
      std::string key, hex;
      words >> key >> hex;
      bodies[key] = from_hex(hex);
      std::printf("{\"kept\": %zu}\n", bodies[key].size());
    } else if (command == "rt") {
      long rounds = 0;
      words >> rounds;
      std::vector<const Bytes*> sent;
      for (std::string key; words >> key;) sent.push_back(&bodies.at(key));
      std::vector<double> ns;
      ns.reserve(static_cast<std::size_t>(rounds));
      for (long i = 0; i < rounds; ++i) {
        auto start = Clock::now();
        for (const Bytes* body : sent) client.round_trip(*body);
        ns.push_back(std::chrono::duration<double, std::nano>(Clock::now() - start).count());
      }
      double mean = 0;
      for (double v : ns) mean += v;
      mean /= static_cast<double>(ns.size());
      std::sort(ns.begin(), ns.end());
      std::printf("{\"median\": %.1f, \"p99\": %.1f, \"mean\": %.1f}\n", at_fraction(ns, 0.5),
                  at_fraction(ns, 0.99), mean);
    } else if (command == "tp") {
      long total = 0, in_flight = 0;
      std::string key;
      words >> total >> in_flight >> key;
      std::printf("{\"per_s\": %.1f}\n", client.throughput(bodies.at(key), total, in_flight));
    } else {
      std::printf("{\"error\": \"unknown command\"}\n");
    }
    std::fflush(stdout);
  }
  return 0;
}
