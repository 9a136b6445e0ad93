// Download attempts: the file is created only after a good reply head, written piece by piece as the body
// arrives, and renamed over the destination only when the body is complete.
#include "platform_api_client/download.hpp"
#include "platform_api_client/reply_body.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include <fmt/format.h>

namespace velmora::platform {
namespace {

// The body arrives in pieces of this size at most, each written as it comes: no copy in between.
constexpr std::size_t kPieceSize = 512 * 1024;

bool is_success(unsigned status) { return status >= 200 && status <= 299; }

/// The receiving end of one attempt.
class DownloadSink {
 public:
  explicit DownloadSink(const std::string& dest) : dest_(dest) {}
  DownloadSink(const DownloadSink&) = delete;
  DownloadSink& operator=(const DownloadSink&) = delete;
  ~DownloadSink() {
    if (fd_ >= 0) ::close(fd_);
    if (!temp_.empty()) ::unlink(temp_.c_str());
  }

  /// The reply head: a good status opens the temporary file; another keeps the body for the error.
  bool start(unsigned status) {
    status_ = status;
    if (!is_success(status)) return true;
    static std::atomic<unsigned> counter{0};
    for (int tries = 0; tries < 100; ++tries) {
      std::string name = fmt::format("{}.{}-{}.part", dest_, ::getpid(), counter.fetch_add(1));
      fd_ = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (fd_ >= 0) {
        temp_ = std::move(name);
        return true;
      }
      if (errno != EEXIST) break;
    }
    return fail(http_client::IoError::from_errno(errno));
  }

  bool write(std::string_view piece) {
    if (!is_success(status_)) return error_body_.append(piece);
    return write_all(piece);
  }

  /// After a complete body: the rest written, the file closed and renamed over the destination.
  std::optional<http_client::IoError> finish() {
    if (fd_ < 0 && !start(status_)) return error_;
    int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) return http_client::IoError::from_errno(errno);
    if (::rename(temp_.c_str(), dest_.c_str()) != 0) return http_client::IoError::from_errno(errno);
    temp_.clear();
    return std::nullopt;
  }

  unsigned status() const { return status_; }
  const ErrorBody& error_body() const { return error_body_; }
  const std::optional<http_client::IoError>& error() const { return error_; }

 private:
  bool write_all(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(http_client::IoError::from_errno(errno));
      if (n == 0) return fail(http_client::IoError{0, "WriteZero", "failed to write whole buffer"});
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  bool fail(http_client::IoError error) {
    if (!error_) error_ = std::move(error);
    return false;
  }

  const std::string& dest_;
  std::string temp_;
  int fd_ = -1;
  unsigned status_ = 0;
  ErrorBody error_body_;
  std::optional<http_client::IoError> error_;
};

}  // namespace

Outcome<void> download_attempt(const PlatformClient& client, const url::Url& url,
                               const std::string& dest_path, const CancelFlag& cancel) {
  DownloadSink sink(dest_path);
  http_client::Request request = client.request("GET", url);
  request.cancel = cancel;
  request.receive_buffer_size = kPieceSize;
  request.on_head = [&](const http_client::ResponseHead& head) { return sink.start(head.status); };
  request.body_sink = [&](std::string_view piece) { return sink.write(piece); };
  auto reply = client.http().send(request);
  if (sink.error()) return {PlatformClientError::Io{*sink.error()}};
  if (sink.status() != 0 && !is_success(sink.status())) {
    // An error reply whose body broke off is still that status, with the body as empty text.
    std::string body = reply || sink.error_body().full() ? sink.error_body().text() : "";
    return {PlatformClientError::HttpStatus{status_text(sink.status()), std::move(body)}};
  }
  if (!reply) {
    const http_client::HttpError& e = reply.error();
    return {e.status ? PlatformClientError{PlatformClientError::Http{e}}
                     : PlatformClientError{PlatformClientError::Middleware{e}}};
  }
  if (auto error = sink.finish()) return {PlatformClientError::Io{std::move(*error)}};
  return {};
}

}  // namespace velmora::platform
