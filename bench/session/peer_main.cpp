// The benchmark peer as a process: prints {"port": N}, serves until its standard input closes.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "bench_peer.hpp"

int main() {
  std::ifstream f(VELMORA_GOLDEN_DIR "/protocol_text.json");
  std::stringstream text;
  text << f.rdbuf();
  velmora::bench::BenchPeer peer(text.str());
  std::printf("{\"port\": %d}\n", peer.port());
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}
