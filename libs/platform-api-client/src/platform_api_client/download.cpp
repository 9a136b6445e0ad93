// Download attempts: the destination is looked at before anything is sent (a directory is refused), the
// file is written only after a good reply head, piece by piece as the body arrives. What is written to
// depends on what the destination is:
// - missing, or a regular file: a temporary file beside it, which replaces it only once the whole body
//   has arrived, so that a failed download leaves no partial file and an existing file as it was. It
//   gets the existing file's permission bits; a file with several hard links is not replaced but
//   overwritten from the temporary file, so that every name keeps showing the same file;
// - a device, a pipe or another file that is not regular: written in place, as it is;
// - a symbolic link: followed to its target, where the same rules apply.
#include "platform_api_client/download.hpp"
#include "platform_api_client/reply_body.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>

#include <fmt/format.h>

namespace velmora::platform {
namespace {

using http_client::IoError;

// The body arrives in pieces of this size at most, each written as it comes: no copy in between.
constexpr std::size_t kPieceSize = 512 * 1024;
// As the system does, a chain of symbolic links longer than this is refused.
constexpr int kMaxLinks = 40;

bool is_success(unsigned status) { return status >= 200 && status <= 299; }

/// The directory part of a path, with its final "/" ("" for a bare name).
std::string_view directory_of(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash + 1);
}

/// The path that the bytes go to: `dest` with every symbolic link at its end followed (a link's relative
/// target is read against the link's directory). The target need not exist.
boost::system::result<std::string, IoError> follow_links(const std::string& dest) {
  std::string path = dest;
  for (int links = 0;; ++links) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    if (links == kMaxLinks) return IoError::from_errno(ELOOP);
    std::string target(PATH_MAX, '\0');
    const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n < 0) return IoError::from_errno(errno);
    target.resize(static_cast<std::size_t>(n));
    path = target.starts_with('/') ? std::move(target) : std::string(directory_of(path)) + target;
  }
}

/// A directory is refused before anything is sent: its body could never be written.
std::optional<IoError> refuse_directory(const std::string& dest) {
  auto target = follow_links(dest);
  if (!target) return target.error();
  struct stat st{};
  if (::stat(target->c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return IoError::from_errno(EISDIR);
  return std::nullopt;
}

/// The name of a temporary file beside `target`, within the file system's limit on a name's length.
std::string temporary_name(const std::string& target, unsigned number) {
  const std::string_view directory = directory_of(target);
  std::string_view name = std::string_view(target).substr(directory.size());
  const std::string suffix = fmt::format(".{}-{}.part", ::getpid(), number);
  const long limit = ::pathconf(directory.empty() ? "." : std::string(directory).c_str(), _PC_NAME_MAX);
  const std::size_t room = limit > 0 ? static_cast<std::size_t>(limit) : NAME_MAX;
  if (name.size() + suffix.size() > room) {
    std::size_t keep = room > suffix.size() ? room - suffix.size() : 0;
    // Not in the middle of a UTF-8 sequence.
    while (keep > 0 && keep < name.size() && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
    name = name.substr(0, keep);
  }
  return std::string(directory) + std::string(name) + suffix;
}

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

  /// The reply head: a good status opens what the body is written to; another keeps the body's start for
  /// the error.
  bool start(unsigned status) {
    status_ = status;
    if (!is_success(status)) return true;
    auto target = follow_links(dest_);
    if (!target) return fail(target.error());
    target_ = std::move(*target);
    struct stat st{};
    const bool exists = ::lstat(target_.c_str(), &st) == 0;
    if (exists && S_ISDIR(st.st_mode)) return fail(IoError::from_errno(EISDIR));
    if (exists && !S_ISREG(st.st_mode)) return open_in_place();
    return open_temporary(exists ? std::optional(st) : std::nullopt);
  }

  bool write(std::string_view piece) {
    if (!is_success(status_)) return error_body_.append(piece);
    return write_all(fd_, piece);
  }

  /// After a complete body: the file closed and put in place.
  std::optional<IoError> finish() {
    if (fd_ < 0 && !start(status_)) return error_;
    if (mode_ == Mode::Copy) {
      if (!copy_into_target()) return error_;
    }
    int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) return IoError::from_errno(errno);
    if (mode_ == Mode::Rename && ::rename(temp_.c_str(), target_.c_str()) != 0)
      return IoError::from_errno(errno);
    if (mode_ == Mode::Copy) ::unlink(temp_.c_str());
    temp_.clear();
    return std::nullopt;
  }

  unsigned status() const { return status_; }
  const ErrorBody& error_body() const { return error_body_; }
  const std::optional<IoError>& error() const { return error_; }

 private:
  enum class Mode {
    InPlace,  // the body goes straight into the target
    Rename,   // into a temporary file that replaces the target
    Copy,     // into a temporary file that is copied into the target
  };

  bool open_in_place() {
    // Opened without blocking (a pipe without a reader fails at once instead of waiting for one), then
    // written with blocking writes.
    fd_ = ::open(target_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0666);
    if (fd_ < 0) return fail(IoError::from_errno(errno));
    const int flags = ::fcntl(fd_, F_GETFL);
    if (flags < 0 || ::fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK) != 0) return fail(IoError::from_errno(errno));
    mode_ = Mode::InPlace;
    return true;
  }

  bool open_temporary(const std::optional<struct stat>& existing) {
    static std::atomic<unsigned> counter{0};
    // A file replacing an existing one is private until it takes that file's permission bits; a new
    // file is made as the system makes any (the process's file mode mask applies).
    const mode_t mode = existing ? 0600 : 0666;
    for (int tries = 0; tries < 100; ++tries) {
      std::string name = temporary_name(target_, counter.fetch_add(1));
      fd_ = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode);
      if (fd_ >= 0) {
        temp_ = std::move(name);
        break;
      }
      if (errno != EEXIST) return fail(IoError::from_errno(errno));
    }
    if (fd_ < 0) return fail(IoError::from_errno(EEXIST));
    if (existing && ::fchmod(fd_, existing->st_mode & 0777) != 0) return fail(IoError::from_errno(errno));
    mode_ = existing && existing->st_nlink > 1 ? Mode::Copy : Mode::Rename;
    return true;
  }

  /// The whole temporary file written over the target, which stays the same file.
  bool copy_into_target() {
    const int out = ::open(target_.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOCTTY);
    if (out < 0) return fail(IoError::from_errno(errno));
    bool copied = ::lseek(fd_, 0, SEEK_SET) == 0 || fail(IoError::from_errno(errno));
    std::unique_ptr<char[]> buffer(new char[kPieceSize]);
    while (copied) {
      const ssize_t n = ::read(fd_, buffer.get(), kPieceSize);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) copied = fail(IoError::from_errno(errno));
      if (n <= 0) break;
      copied = write_all(out, std::string_view(buffer.get(), static_cast<std::size_t>(n)));
    }
    if (::close(out) != 0 && copied) copied = fail(IoError::from_errno(errno));
    return copied;
  }

  bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::write(fd, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(IoError::from_errno(errno));
      if (n == 0) return fail(IoError{0, "WriteZero", "failed to write whole buffer"});
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  bool fail(IoError error) {
    if (!error_) error_ = std::move(error);
    return false;
  }

  const std::string& dest_;
  std::string target_;
  std::string temp_;
  Mode mode_ = Mode::Rename;
  int fd_ = -1;
  unsigned status_ = 0;
  ErrorBody error_body_;
  std::optional<IoError> error_;
};

}  // namespace

Outcome<void> download_attempt(const PlatformClient& client, const url::Url& url,
                               const std::string& dest_path, const CancelFlag& cancel) {
  if (auto refused = refuse_directory(dest_path)) return {PlatformClientError::Io{std::move(*refused)}};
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
