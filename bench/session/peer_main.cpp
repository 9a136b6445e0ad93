// The benchmark peer as a process: prints {"port": N}, then serves until its standard input closes.
//
//   session_bench_peer [KEY=HEX[,HEX…] …]   scripted replies by request kind (see request_key), each
//                                           HEX the compact form of a worker result
// Commands on standard input, one per line, each answered with one JSON line:
//   bodies                 the last body received of each kind, as hex
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "bench_peer.hpp"

namespace {

using velmora::bench::Bytes;

Bytes from_hex(const std::string& hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

std::string to_hex(const Bytes& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::ifstream f(VELMORA_GOLDEN_DIR "/protocol_text.json");
  std::stringstream text;
  text << f.rdbuf();
  std::map<std::string, velmora::bench::ScriptedReply> replies;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto equals = arg.find('=');
    std::stringstream results(arg.substr(equals + 1));
    std::string hex;
    auto& reply = replies[arg.substr(0, equals)];
    while (std::getline(results, hex, ',')) reply.results.push_back(from_hex(hex));
  }
  velmora::bench::BenchPeer peer(text.str(), std::move(replies));
  std::printf("{\"port\": %d}\n", peer.port());
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
    std::stringstream words(line);
    std::string command;
    words >> command;
    if (command == "bodies") {
      std::string out = "{";
      for (const auto& [key, body] : peer.last_bodies())
        out += (out.size() > 1 ? ", \"" : "\"") + key + "\": \"" + to_hex(body) + "\"";
      std::printf("%s}\n", out.c_str());
    }
    std::fflush(stdout);
  }
  return 0;
}
