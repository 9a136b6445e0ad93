// Sending a local file through the chunked upload: open a session, then the parts one after another.
#pragma once

#include "platform_api_client/client.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/system/result.hpp>

#include <cstdint>
#include <string>

namespace velmora::platform {

/// The chunk size and number of parts for a file of `size` bytes: one part for files below 5 MiB (an
/// empty part for an empty file), 5 MiB chunks up to 500 MiB, 10 MiB up to 10 GiB, 100 MiB beyond.
struct ChunkPlan {
  std::uint64_t chunk_size = 0;
  std::uint64_t parts = 0;
  bool operator==(const ChunkPlan&) const = default;
};
ChunkPlan chunk_plan(std::uint64_t size);

/// Why a file upload failed: the message text ("Failed to open file '…': …", "Failed to upload part 3: …").
struct UploadFileError {
  std::string message;
  bool operator==(const UploadFileError&) const = default;
};
[[noreturn]] void throw_exception_from_error(const UploadFileError& e, const boost::source_location& loc);

/// A file opened for an upload, with its size taken when it was opened.
class UploadFile {
 public:
  UploadFile(UploadFile&& other) noexcept;
  UploadFile& operator=(UploadFile&& other) noexcept;
  ~UploadFile();

  const std::string& path() const { return path_; }
  std::uint64_t size() const { return size_; }
  int fd() const { return fd_; }

 private:
  friend boost::system::result<UploadFile, UploadFileError> open_upload_file(std::string path);
  UploadFile(std::string path, std::uint64_t size, int fd) : path_(std::move(path)), size_(size), fd_(fd) {}
  std::string path_;
  std::uint64_t size_ = 0;
  int fd_ = -1;
};

/// Reads the file's size (following symbolic links) and opens it; only a regular file is opened. Failures:
/// "Failed to get file metadata '<path>': <error>" and "Failed to open file '<path>': <error>" (the error
/// being "not a regular file" for a pipe, a device or a socket).
boost::system::result<UploadFile, UploadFileError> open_upload_file(std::string path);

/// Opens a session for `content_type` and sends the file's parts one after another; the result is the
/// session id. Each part is read whole before it is sent: a file that is shorter or longer than when it
/// was opened fails the upload before its wrong part goes out. Failures, as message texts: "Failed to
/// init chunked upload: …", "Failed to read file chunk: …", and "Failed to upload part <k>: …" after one
/// abort request for the session. File reads run on the blocking pool; memory stays at one chunk.
boost::asio::awaitable<boost::system::result<std::string, UploadFileError>> upload_file_chunked(
    PlatformClient client, BlockingPool pool, UploadFile file, std::string content_type);

}  // namespace velmora::platform
