// Image sources: classification, data URLs, files, and downloads from a loopback server.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <png.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "images/image.hpp"
#include "images/image_codecs.hpp"
#include "images/image_source.hpp"
#include "images_fixtures.hpp"

namespace velmora::protocol {
namespace {

using testing::Bytes;
namespace fs = std::filesystem;

// Two RGBA pixels at 8 bits, so eight samples: four channels for each of the two pixels. The
// function-local static builds it once per process and hands out the same bytes afterwards.
const Bytes& rgba_png() {
  static const Bytes bytes = testing::make_png(2, 1, PNG_COLOR_TYPE_RGB_ALPHA, 8, {1, 2, 3, 4, 5, 6, 7, 8});
  return bytes;
}
const Bytes& grey_png() {
  // A 2×1 greyscale PNG, one sample per pixel. Later tests use it to show that the file route
  // accepts this layout while downloads reject it.
  static const Bytes bytes = testing::make_png(2, 1, PNG_COLOR_TYPE_GRAY, 8, {10, 20});
  return bytes;
}
const Bytes& rgb_jpeg() {
  // An 8×8 RGB JPEG whose 192 bytes (8 × 8 × 3) all hold the value 100.
  static const Bytes bytes = testing::make_jpeg(8, 8, 3, Bytes(8 * 8 * 3, 100));
  return bytes;
}

// Joins the header and the base64 payload with a single comma. For example,
// "data:image/png;base64" becomes "data:image/png;base64,<payload>".
std::string data_url(const std::string& header, const Bytes& bytes) {
  return header + "," + image_detail::base64_encode(bytes);
}

/// A fresh directory holding the fixture files, removed afterwards.
class FixtureDir {
 public:
  // mkdtemp rewrites the XXXXXX suffix in place, so it needs the string's own mutable buffer. The
  // constructor throws when no directory could be made, so no fixture is ever half built.
  FixtureDir() {
    std::string pattern = (fs::temp_directory_path() / "velmora-images-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
    write("rgba.png", rgba_png());
    write("grey.png", grey_png());
    // JPEG bytes under a .png name, so a test can show that the content decides the format, not
    // the extension.
    write("jpeg-named.png", rgb_jpeg());
    write("not-an-image.txt", testing::to_bytes("hello"));
  }
  // Removes the whole tree, including files the tests add later such as the pipe, the socket,
  // huge.png and roots.pem.
  ~FixtureDir() { fs::remove_all(path_); }
  void write(const std::string& name, const Bytes& bytes) const {
    // Binary mode keeps the bytes unchanged. An existing file of the same name is truncated and
    // overwritten.
    std::ofstream out(path_ / name, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  std::string file(const std::string& name) const { return (path_ / name).string(); }
  const fs::path& path() const { return path_; }

 private:
  // Holds the directory made by mkdtemp. It stays empty if the constructor throws.
  fs::path path_;
};

// ---------------------------------------------------------------------------------------------
// Classification, data URLs and files

TEST(ImageSource, KindIsDecidedByTheLeadingBytes) {
  const std::vector<std::pair<std::string, ImageSourceKind>> cases = {
      {"http://", ImageSourceKind::Remote},
      {"https://example.com/a.png", ImageSourceKind::Remote},
      {"HTTP://example.com/a.png", ImageSourceKind::LocalFile},
      {"https:/example.com/a.png", ImageSourceKind::LocalFile},
      {"data:image", ImageSourceKind::DataUrl},
      {"data:image/png;base64,AAAA", ImageSourceKind::DataUrl},
      {"data:text/plain;base64,AAAA", ImageSourceKind::LocalFile},
      {"DATA:image/png;base64,AAAA", ImageSourceKind::LocalFile},
      {"", ImageSourceKind::LocalFile},
      {"/tmp/a.png", ImageSourceKind::LocalFile},
  };
  for (const auto& [source, kind] : cases) {
    EXPECT_EQ(classify_image_source(source), kind) << source;
  }
}

TEST(ImageSource, DataUrls) {
  // The reference image is decoded straight from the bytes. Every data URL below must decode to an
  // image equal to it.
  const Image rgba = decode_image(rgba_png()).value();
  // The media type is not consulted, and only the text up to a second comma is the payload.
  for (const std::string& url :
       {data_url("data:image/png;base64", rgba_png()), data_url("data:image/jpeg;base64", rgba_png()),
        data_url("data:image/png;base64", rgba_png()) + ",garbage,more"}) {
    // The second URL claims JPEG but carries PNG bytes, and the third has extra comma-separated
    // text. Both still decode to the PNG image.
    auto image = decode_data_url(url);
    ASSERT_TRUE(image) << image.error().message;
    EXPECT_EQ(*image, rgba);
  }
  struct Case {
    std::string url;
    std::string text;
  };
  // Together these cases require strict base64: no whitespace or newline, a length that is a
  // multiple of four, exact padding, nothing after the padding, and no stray bits in the last
  // symbol. A missing comma or an empty payload also fails.
  const std::vector<Case> failures = {
      {"data:image", "Format error decoding `Unknown`: Invalid data URL format: missing comma separator."},
      {"data:image/png;base64,", "The image format could not be determined"},
      {"data:image/png;base64,QU!D", "Format error decoding `Unknown`: Invalid symbol 33, offset 2."},
      {"data:image/png;base64,QUJD RA==", "Format error decoding `Unknown`: Invalid symbol 32, offset 4."},
      {"data:image/png;base64,QUJDRA==\n", "Format error decoding `Unknown`: Invalid symbol 10, offset 8."},
      {"data:image/png;base64,QUJDR", "Format error decoding `Unknown`: Invalid input length: 5"},
      {"data:image/png;base64,QUJDRB==",
       "Format error decoding `Unknown`: Invalid last symbol 66, offset 5."},
      {"data:image/png;base64,QUJDREV=",
       "Format error decoding `Unknown`: Invalid last symbol 86, offset 6."},
      {"data:image/png;base64,QUJDRA", "Format error decoding `Unknown`: Invalid padding"},
      {"data:image/png;base64,QUJDRA=", "Format error decoding `Unknown`: Invalid padding"},
      {"data:image/png;base64,QUJDRA===", "Format error decoding `Unknown`: Invalid padding"},
      {"data:image/png;base64,QQ=A", "Format error decoding `Unknown`: Invalid padding"},
      {"data:image/png;base64,QQ==QQ==", "Format error decoding `Unknown`: Invalid padding"},
      // Valid base64 of bytes that are no image.
      {"data:image/png;base64,QUJDRA==", "The image format could not be determined"},
  };
  // Each failure goes through both entry points, so the dispatcher must pass the decoder's message
  // on unchanged.
  for (const auto& c : failures) {
    SCOPED_TRACE(c.url);
    auto image = decode_data_url(c.url);
    ASSERT_FALSE(image);
    EXPECT_EQ(image.error().message, c.text);
    // The same through the source dispatcher.
    auto loaded = load_image_source_blocking(c.url);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().message, c.text);
  }
}

// Lengths 0 to 39 cover every remainder modulo 3. The size check shows that padding is always
// written, so every encoded length is a multiple of four.
TEST(ImageSource, Base64RoundTripsEveryLength) {
  Bytes bytes;
  for (int n = 0; n < 40; ++n) {
    const std::string text = image_detail::base64_encode(bytes);
    EXPECT_EQ(text.size() % 4, 0u);
    auto back = image_detail::base64_decode(text);
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(*back, bytes);
    // n * 97 + 3 is cut to eight bits, which spreads the byte values across the whole range.
    bytes.push_back(static_cast<std::uint8_t>(n * 97 + 3));
  }
  // Four bytes leave a remainder of one byte, so the output is two full groups with two '=' signs:
  // 8 characters.
  EXPECT_EQ(image_detail::base64_encode(testing::to_bytes("ABCD")), "QUJDRA==");
  // Two bytes give three symbols and one '='. The expected text checks that the standard '+' and
  // '/' alphabet is used.
  EXPECT_EQ(image_detail::base64_encode(testing::to_bytes("\xfb\xff")), "+/8=");
}

TEST(ImageSource, LocalFiles) {
  FixtureDir dir;
  // Content decides, not the name: a .png holding JPEG data is a JPEG image.
  auto jpeg = load_image_file(dir.file("jpeg-named.png"));
  ASSERT_TRUE(jpeg) << jpeg.error().message;
  EXPECT_EQ(jpeg->layout(), PixelLayout::Rgb8);
  EXPECT_EQ(jpeg->width(), 8u);
  // A grey PNG loads from a file in its own layout (no wire check on this route).
  auto grey = load_image_source_blocking(dir.file("grey.png"));
  ASSERT_TRUE(grey) << grey.error().message;
  EXPECT_EQ(grey->layout(), PixelLayout::L8);
  // The same grey PNG as a data URL.
  auto grey_url = load_image_source_blocking(data_url("data:image/png;base64", grey_png()));
  ASSERT_TRUE(grey_url);
  EXPECT_EQ(*grey_url, *grey);

  struct Case {
    std::string source;
    std::string text;
  };
  // The data: text URL, the uppercase HTTP URL and the empty string are classified as paths, so
  // they fail with the operating system's errno text. A path with an embedded NUL is rejected
  // before any open.
  const std::vector<Case> failures = {
      {dir.file("absent.png"), "No such file or directory (os error 2)"},
      {dir.path().string(), "Is a directory (os error 21)"},
      {"", "No such file or directory (os error 2)"},
      {"data:text/plain;base64,QUJD", "No such file or directory (os error 2)"},
      {"HTTP://127.0.0.1/x.png", "No such file or directory (os error 2)"},
      {dir.file("not-an-image.txt"), "The image format could not be determined"},
      {dir.file("rgba.png") + std::string(1, '\0') + "x", "file name contained an unexpected NUL byte"},
  };
  for (const auto& c : failures) {
    SCOPED_TRACE(c.source);
    auto image = load_image_source_blocking(c.source);
    ASSERT_FALSE(image);
    EXPECT_EQ(image.error().message, c.text);
    // Only the "format could not be determined" failure is Unsupported. Every other failure here
    // is an Io error.
    EXPECT_EQ(image.error().kind,
              c.text.starts_with("The image") ? ImageError::Kind::Unsupported : ImageError::Kind::Io);
  }
}

TEST(ImageSource, OnlyRegularFilesWithinTheLimitAreRead) {
  FixtureDir dir;
  // A pipe with a writer ready to hand over a good image, a socket, a device, and a file one byte
  // larger than the limit (sparse: nothing is written).
  const std::string fifo = dir.file("pipe.png");
  // The FIFO is the first of the special files. The later checks require load_image_file to reject
  // it by its type without ever opening it.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The writer blocks in open until some reader opens the FIFO. If the loader opened it, the
  // loader would receive a valid PNG and succeed, so the expected failure shows the type was
  // checked first.
  std::thread writer([&] {
    const int fd = ::open(fifo.c_str(), O_WRONLY);
    if (fd < 0) return;
    [[maybe_unused]] auto written = ::write(fd, rgba_png().data(), rgba_png().size());
    ::close(fd);
  });
  const std::string socket_path = dir.file("socket.png");
  // Binding without listening is enough to create a socket file at the path.
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // snprintf cuts the path to fit sun_path and always ends it with a NUL.
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_path.c_str());
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const std::string huge = dir.file("huge.png");
  // An empty file is grown by resize_file without writing anything, so it is sparse and costs no
  // disk space. The loader has to refuse it from its size alone.
  dir.write("huge.png", {});
  fs::resize_file(huge, kImageAllocationLimit + 1);

  struct Case {
    std::string path;
    std::string text;
  };
  const std::vector<Case> cases = {
      {fifo, "not a regular file"},
      {socket_path, "not a regular file"},
      {"/dev/null", "not a regular file"},
      {huge, "file is larger than the image size limit of 536870912 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto started = std::chrono::steady_clock::now();
    auto image = load_image_file(c.path);
    EXPECT_FALSE(image);
    if (!image) {
      EXPECT_EQ(image.error().message, c.text);
      EXPECT_EQ(image.error().kind, ImageError::Kind::Io);
    }
    // A full read of the 512 MiB file, or a block on the FIFO, would break this one-second bound.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));  // nothing was read
  }
  // Release the writer if nobody opened the pipe.
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  writer.join();
  ::close(reader);
  ::close(sock);
}

// ---------------------------------------------------------------------------------------------
// Downloads

class ImageServer {
 public:
  // Forks a child that runs the Python image server over `root`, reads the child's first stdout
  // line, and takes the port from it. The constructor throws if no port arrives within 20 seconds.
  explicit ImageServer(const fs::path& root) {
    int out[2];
    if (::pipe(out) != 0) throw std::runtime_error("pipe failed");
    std::vector<std::string> args = {VELMORA_TEST_PYTHON, VELMORA_IMAGES_TEST_SERVER, "--root",
                                     root.string()};
    pid_ = ::fork();
    // In the child, stdout is redirected into the pipe before exec. _exit(127) ends a child whose
    // exec failed without running the parent's exit handlers.
    if (pid_ == 0) {
      ::dup2(out[1], STDOUT_FILENO);
      ::close(out[0]);
      ::close(out[1]);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The loop reads until a newline arrives or the deadline passes. The 200 ms poll lets the
    // deadline be checked even while the child is silent, and a read of zero or less means the
    // child closed the pipe or the read failed.
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd p{out[0], POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      char buf[128];
      const ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    // The first whitespace-separated word is skipped and the next one is read as the port. If the
    // line does not parse, port_ stays 0.
    std::istringstream in(line);
    std::string word;
    in >> word >> port_;
    // The destructor does not run when a constructor throws, so the child is stopped here before
    // throwing.
    if (port_ == 0) {
      stop();
      throw std::runtime_error("image server did not start: " + line);
    }
  }
  ~ImageServer() { stop(); }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  // Sends SIGTERM and reaps the child. Resetting pid_ makes a second call do nothing, and the
  // guard also skips the -1 that fork returns on failure.
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  // -1 means no child is running.
  pid_t pid_ = -1;
  // 0 means no port was read from the server.
  int port_ = 0;
};

/// A loopback URL whose port nobody listens on (bound to learn a free port, then closed).
std::string closed_port_url() {
  // addr{} leaves the port at 0, so the kernel picks a free loopback port, and closing the socket
  // leaves nothing listening there. Because the lambda result is a static, every call returns the
  // same URL.
  static const std::string url = [] {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/x.png";
  }();
  return url;
}

class ImageDownload : public ::testing::Test {
 protected:
  // One fixture directory and one server are shared by every test of this suite. They are built
  // here and destroyed in TearDownTestSuite.
  static void SetUpTestSuite() {
    // Loopback requests must not go through a proxy of the machine the tests run on.
    for (const char* name :
         {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"}) {
      ::unsetenv(name);
    }
    dir_ = new FixtureDir();
    server_ = new ImageServer(dir_->path());
  }
  static void TearDownTestSuite() {
    delete server_;
    delete dir_;
  }
  // The suite-wide objects live behind raw pointers because static members must exist before
  // SetUpTestSuite runs.
  static FixtureDir* dir_;
  static ImageServer* server_;
};
FixtureDir* ImageDownload::dir_ = nullptr;
ImageServer* ImageDownload::server_ = nullptr;

TEST_F(ImageDownload, LoadsAndChecksTheWireLayout) {
  const Image rgba = decode_image(rgba_png()).value();
  // Both paths must produce exactly the reference image.
  for (const std::string path : {"/files/rgba.png", "/redirect/rgba.png"}) {
    auto image = load_image_source_blocking(server_->url(path));
    ASSERT_TRUE(image) << image.error().message;
    EXPECT_EQ(*image, rgba);
  }
  auto jpeg = download_image(server_->url("/files/jpeg-named.png"));
  ASSERT_TRUE(jpeg) << jpeg.error().message;
  EXPECT_EQ(jpeg->layout(), PixelLayout::Rgb8);
  // A grey image loads from a file but not from a URL.
  auto grey = load_image_source_blocking(server_->url("/files/grey.png"));
  ASSERT_FALSE(grey);
  // Downloads go through a further layout check that rejects L8 with this exact message, while the
  // file route in LocalFiles accepted the same PNG.
  EXPECT_EQ(grey.error().message, "The encoder or decoder for Qoi does not support the color type `L8`");
  auto text = load_image_source_blocking(server_->url("/files/not-an-image.txt"));
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message, "The image format could not be determined");
}

TEST_F(ImageDownload, FailuresAreIoErrorsWithTheirCause) {
  struct Case {
    std::string url;
    ImageDownloadLimits limits;
    std::string text;  // exact, or a prefix when it ends in "…"
  };
  ImageDownloadLimits small;
  small.max_body_bytes = 1000;
  ImageDownloadLimits quick;
  quick.total_timeout = std::chrono::milliseconds(300);
  // Every case must fail as an Io error. The status, body-size and request errors each embed the
  // URL in parentheses.
  const std::vector<Case> cases = {
      // An error page is not an image.
      {server_->url("/missing"), {}, "HTTP status 404 for url (" + server_->url("/missing") + ")"},
      {server_->url("/files/absent.png"),
       {},
       "HTTP status 404 for url (" + server_->url("/files/absent.png") + ")"},
      // Bodies beyond the cap, declared or not.
      {server_->url("/big/5000"), small,
       "response body for url (" + server_->url("/big/5000") +
           ") is larger than the image size limit of 1000 bytes"},
      {server_->url("/chunked/20000"), small,
       "response body for url (" + server_->url("/chunked/20000") +
           ") is larger than the image size limit of 1000 bytes"},
      {server_->url("/slow/5000"), quick,
       "error sending request for url (" + server_->url("/slow/5000") + "): …"},
      {closed_port_url(), {}, "error sending request for url (" + closed_port_url() + "): …"},
      {"http://", {}, "builder error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto image = load_image_source_blocking(c.url, c.limits);
    ASSERT_FALSE(image);
    EXPECT_EQ(image.error().kind, ImageError::Kind::Io);
    const std::string& text = image.error().message;
    EXPECT_FALSE(text.empty());
    // "…" is one 3-byte UTF-8 character, so dropping the last three bytes leaves the prefix that
    // must match.
    if (c.text.ends_with("…")) {
      EXPECT_TRUE(text.starts_with(c.text.substr(0, c.text.size() - 3))) << text;
    } else {
      EXPECT_EQ(text, c.text);
    }
  }
  // Exactly at the cap is still allowed: the 1000 zero bytes fail as an image, not as a download.
  auto at_cap = load_image_source_blocking(server_->url("/big/1000"), small);
  ASSERT_FALSE(at_cap);
  EXPECT_EQ(at_cap.error().message, "The image format could not be determined");
}

/// Polls a load the way the coroutine bridge does: poll, wait for the wake, poll again.
ImageResult<Image> drive(ImageSourceLoad& load, int* wakes) {
  // The mutex and condition variable guard `woken`, because the wake callback may be called from
  // another thread.
  std::mutex m;
  std::condition_variable cv;
  bool woken = false;
  for (;;) {
    // The callback marks the wake and counts it under the lock, then notifies. poll returns an
    // empty optional while the load is still pending.
    auto result = load.poll([&] {
      std::lock_guard lock(m);
      woken = true;
      ++*wakes;
      cv.notify_all();
    });
    if (result) return std::move(*result);
    std::unique_lock lock(m);
    // A wake that never comes turns into an Io error after 20 seconds instead of a hung test.
    if (!cv.wait_for(lock, std::chrono::seconds(20), [&] { return woken; })) {
      return ImageError::io("test: no wake-up");
    }
    // The flag is reset before the next poll, so a later wake is not mistaken for this one.
    woken = false;
  }
}

TEST_F(ImageDownload, PollingLoadWakesOnceTheDownloadEnds) {
  int wakes = 0;
  auto remote = ImageSourceLoad::start(server_->url("/files/rgba.png"));
  auto image = drive(remote, &wakes);
  ASSERT_TRUE(image) << image.error().message;
  EXPECT_EQ(*image, decode_image(rgba_png()).value());
  // Zero wakes is also possible, when the download ends before the first poll.
  EXPECT_LE(wakes, 1);

  // Failures come through the same way.
  auto missing = ImageSourceLoad::start(server_->url("/missing"));
  auto failed = drive(missing, &wakes);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message.starts_with("HTTP status 404"));

  // Sources that need no download are ready at the first poll and never wake.
  int local_wakes = 0;
  auto local = ImageSourceLoad::start(data_url("data:image/png;base64", rgba_png()));
  // A data URL needs no download, so the first poll already holds the result and never calls the
  // callback.
  auto first = local.poll([&] { ++local_wakes; });
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(*first);
  EXPECT_EQ(local_wakes, 0);
}

TEST_F(ImageDownload, DroppingALoadCancelsItsDownload) {
  // The counter is atomic because a stray wake would come from a download thread, not this one.
  std::atomic<int> wakes = 0;
  {
    auto slow = ImageSourceLoad::start(server_->url("/slow/3000"));
    // The server is still sleeping, so the first poll must report the load as pending.
    EXPECT_FALSE(slow.poll([&] { ++wakes; }).has_value());
  }  // dropped while the server still sleeps
  // The pool keeps working and the dropped load's wake is never called.
  int more = 0;
  auto next = ImageSourceLoad::start(server_->url("/files/rgba.png"));
  auto image = drive(next, &more);
  ASSERT_TRUE(image) << image.error().message;
  // The count is checked only after the next load has completed, which gives any late wake from
  // the dropped load time to show up.
  EXPECT_EQ(wakes.load(), 0);
}

TEST_F(ImageDownload, SlowServersHoldOnlyTheirOwnDownloads) {
  std::vector<ImageSourceLoad> slow;
  // Six loads, each pending against a server that sleeps ten seconds.
  for (int i = 0; i < 6; ++i) {
    slow.push_back(ImageSourceLoad::start(server_->url("/slow/10000")));
    EXPECT_FALSE(slow.back().poll([] {}).has_value());
  }
  const auto started = std::chrono::steady_clock::now();
  int wakes = 0;
  auto next = ImageSourceLoad::start(server_->url("/files/rgba.png"));
  auto image = drive(next, &wakes);
  ASSERT_TRUE(image) << image.error().message;
  // The fresh download must finish within five seconds, so it is not queued behind the six stalled
  // ones.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}  // the slow loads are dropped, which cancels them

TEST_F(ImageDownload, SilentServersFailTheDownload) {
  // The default stall timeout is 30 seconds.
  EXPECT_EQ(ImageDownloadLimits{}.stall_timeout, std::chrono::seconds(30));
  ImageDownloadLimits limits;
  // The message renders this value as "500 milliseconds".
  limits.stall_timeout = std::chrono::milliseconds(500);
  const std::string url = server_->url("/stall/10000");
  const auto started = std::chrono::steady_clock::now();
  // The server sends nothing, so only the stall timeout can end this request.
  auto image = load_image_source_blocking(url, limits);
  ASSERT_FALSE(image);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  EXPECT_EQ(image.error().kind, ImageError::Kind::Io);
  EXPECT_EQ(image.error().message,
            "error sending request for url (" + url + "): no data received for 500 milliseconds");
}

TEST_F(ImageDownload, PasswordsOfUrlsAreNeverShown) {
  const std::string plain = server_->url("/missing");
  const std::string with_password = "http://user:hunter2@" + plain.substr(7);
  auto image = load_image_source_blocking(with_password);
  ASSERT_FALSE(image);
  EXPECT_EQ(image.error().message, "HTTP status 404 for url (http://user:***@" + plain.substr(7) + ")");
  ImageDownloadLimits small;
  small.max_body_bytes = 10;
  // The size-limit message masks the password the same way.
  const std::string big = "http://user:hunter2@" + server_->url("/big/100").substr(7);
  image = load_image_source_blocking(big, small);
  ASSERT_FALSE(image);
  EXPECT_EQ(image.error().message, "response body for url (http://user:***@" +
                                       server_->url("/big/100").substr(7) +
                                       ") is larger than the image size limit of 10 bytes");
}

// SSL_CERT_FILE points at an empty file in the fixture directory, and an inotify watch counts the
// IN_OPEN events on it across three downloads.
TEST_F(ImageDownload, TrustRootsAreLoadedOncePerProcess) {
  // The roots are read from SSL_CERT_FILE here; a watch on that file counts how often it is opened.
  const std::string roots = dir_->file("roots.pem");
  dir_->write("roots.pem", {});
  ::setenv("SSL_CERT_FILE", roots.c_str(), 1);
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  // Closes are watched too: identical events in a row would be merged into one.
  ASSERT_GE(::inotify_add_watch(watch, roots.c_str(), IN_OPEN | IN_CLOSE), 0);
  for (int i = 0; i < 3; ++i) {
    auto image = load_image_source_blocking(server_->url("/files/rgba.png"));
    ASSERT_TRUE(image) << image.error().message;
  }
  int opens = 0;
  // The buffer is aligned so it can be read through inotify_event pointers.
  alignas(inotify_event) char events[4096];
  // The descriptor is non-blocking, so read returns -1 once no events are left, and that ends the
  // loop.
  for (ssize_t n; (n = ::read(watch, events, sizeof events)) > 0;) {
    for (char* p = events; p < events + n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(p);
      if (event->mask & IN_OPEN) ++opens;
      // Each record is the fixed header followed by `len` bytes of name.
      p += sizeof(inotify_event) + event->len;
    }
  }
  ::close(watch);
  ::unsetenv("SSL_CERT_FILE");
  EXPECT_LE(opens, 1);  // none when an earlier download of this process loaded them already
}

TEST_F(ImageDownload, CallbackLoadsRunOffTheCallingThread) {
  // The promise carries both the result and the id of the thread that ran the callback.
  std::promise<std::pair<ImageResult<Image>, std::thread::id>> done;
  load_image_source_async(server_->url("/files/rgba.png"), [&](ImageResult<Image> result) {
    done.set_value({std::move(result), std::this_thread::get_id()});
  });
  auto future = done.get_future();
  // The 20-second wait makes a lost callback fail the test instead of hanging it.
  ASSERT_EQ(future.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  auto [result, thread] = future.get();
  ASSERT_TRUE(result) << result.error().message;
  // The callback must have run on a thread other than the one that started the load.
  EXPECT_NE(thread, std::this_thread::get_id());
}

}  // namespace
}  // namespace velmora::protocol
