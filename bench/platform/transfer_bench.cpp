// One chunked upload or one download of a file through the platform client; prints the seconds the
// transfer took (the client's construction left out). Run by bench/bench_platform_transfers.py, which
// measures the process's peak memory and compares with curl.
//
//   platform_transfer_bench upload   <api base URL> <file>
//   platform_transfer_bench download <api base URL> <url or path> <destination>
#include "platform_api_client/client.hpp"
#include "platform_api_client/upload_file.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

namespace asio = boost::asio;
using namespace velmora::platform;

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s upload|download <api base URL> <file or url> [destination]\n", argv[0]);
    return 2;
  }
  const std::string mode = argv[1];
  auto base = velmora::url::Url::parse(argv[2]);
  if (!base) {
    std::fprintf(stderr, "%s: %s\n", argv[2],
                 std::string(velmora::url::parse_error_text(base.error())).c_str());
    return 2;
  }
  auto client = new_platform_client(*base, "bench-token",
                                    RetryConfig{std::chrono::seconds(1), std::chrono::seconds(30), 5});
  if (!client) {
    std::fprintf(stderr, "%s\n", client.error().message.c_str());
    return 1;
  }
  // A runtime like the control plane's: an io_context on its own thread and a small blocking pool.
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::thread runtime([&] { io.run(); });
  asio::thread_pool pool(2);

  const auto start = std::chrono::steady_clock::now();
  std::string failure;
  if (mode == "upload") {
    auto file = open_upload_file(argv[3]);
    if (!file) {
      failure = file.error().message;
    } else {
      auto session = block_on(
          io.get_executor(),
          upload_file_chunked(*client, pool.get_executor(), std::move(*file), "application/octet-stream"));
      if (!session) failure = session.error().message;
    }
  } else if (mode == "download" && argc >= 5) {
    auto done =
        block_on(io.get_executor(), download_url_to_file(*client, pool.get_executor(), argv[3], argv[4]));
    if (!done) failure = done.error().display();
  } else {
    failure = "unknown mode " + mode;
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  work.reset();
  runtime.join();
  pool.join();
  if (!failure.empty()) {
    std::fprintf(stderr, "%s\n", failure.c_str());
    return 1;
  }
  std::printf("%.6f\n", seconds);
  return 0;
}
