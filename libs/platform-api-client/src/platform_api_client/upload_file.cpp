// The chunked file upload: the part ladder, whole-part reads, and the abort after a failed part.
#include "platform_api_client/upload_file.hpp"

#include "fatal/panic.hpp"
#include "platform_api_client/blocking.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include <fmt/format.h>

namespace velmora::platform {
namespace {

// Equals 1,048,576 bytes; every threshold and chunk size in chunk_plan is a multiple of it.
constexpr std::uint64_t kMiB = 1024 * 1024;

/// Reads until `size` bytes are in `out` or the file ends; the count read, or the system's error.
boost::system::result<std::uint64_t, http_client::IoError> read_fully(int fd, char* out, std::uint64_t size) {
  // Each read advances the descriptor's shared file offset. Parts must therefore be read one at a
  // time and in order, so that each one lands on its own bytes.
  std::uint64_t got = 0;
  while (got < size) {
    ssize_t n =
        ::read(fd, out + got, static_cast<std::size_t>(std::min<std::uint64_t>(size - got, 1u << 30)));
    // An interrupted read is retried; any other error ends the loop with the system's error.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return http_client::IoError::from_errno(errno);
    // End of file ends the loop early. The short count is returned as a value, and read_part turns
    // it into an error.
    if (n == 0) break;
    got += static_cast<std::uint64_t>(n);
  }
  return {boost::system::in_place_value, got};
}

/// One part read whole; the last part also checks that nothing follows it.
boost::system::result<void, std::string> read_part(int fd, char* out, std::uint64_t size, bool last,
                                                   std::uint64_t part_number) {
  auto got = read_fully(fd, out, size);
  if (!got) return {boost::system::in_place_error, got.error().display()};
  if (*got < size) {
    return {boost::system::in_place_error,
            fmt::format("the file became shorter during the upload: part {} ended after {} of {} bytes",
                        part_number, *got, size)};
  }
  if (last) {
    // Probes one byte past the last part. With a file of 12 MiB at open, part 3 ends at byte 12
    // MiB, and any byte read after it means the file grew.
    char extra;
    auto more = read_fully(fd, &extra, 1);
    if (!more) return {boost::system::in_place_error, more.error().display()};
    if (*more != 0) return {boost::system::in_place_error, "the file became longer during the upload"};
  }
  return {};
}

boost::system::result<std::string, UploadFileError> failed(std::string message) {
  return {boost::system::in_place_error, UploadFileError{std::move(message)}};
}

}  // namespace

// Boost.System's result calls this through argument-dependent lookup when value() is asked of a
// result that holds an UploadFileError. Here that ends in a panic carrying the message instead of
// an exception.
void throw_exception_from_error(const UploadFileError& e, const boost::source_location&) {
  velmora::panic("called value() on a file upload error: " + e.message);
}

ChunkPlan chunk_plan(std::uint64_t size) {
  // An empty file still gets one part. Its chunk size of 1 only sizes the buffer, and part_size
  // gives that part 0 bytes.
  if (size == 0) return {1, 1};
  // Examples: 3 MiB gives one part of 3 MiB. 12 MiB gives 5 MiB chunks and (12 + 5 - 1) / 5 = 3
  // parts. Exactly 5 MiB gives one 5 MiB part, and 600 MiB gives 60 parts of 10 MiB. 20 GiB gives
  // 100 MiB chunks and 205 parts, the last of them 80 MiB.
  std::uint64_t chunk = size < 5 * kMiB           ? size
                        : size < 500 * kMiB       ? 5 * kMiB
                        : size < 10 * 1024 * kMiB ? 10 * kMiB
                                                  : 100 * kMiB;
  return {chunk, (size + chunk - 1) / chunk};
}

// Leaves -1 in the moved-from file, so only this object closes the descriptor.
UploadFile::UploadFile(UploadFile&& other) noexcept
    : path_(std::move(other.path_)), size_(other.size_), fd_(std::exchange(other.fd_, -1)) {}

UploadFile& UploadFile::operator=(UploadFile&& other) noexcept {
  if (this != &other) {
    // The descriptor held before is closed first. The self-move check keeps a file from closing
    // the descriptor it is about to keep.
    if (fd_ >= 0) ::close(fd_);
    path_ = std::move(other.path_);
    size_ = other.size_;
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

UploadFile::~UploadFile() {
  if (fd_ >= 0) ::close(fd_);
}

boost::system::result<UploadFile, UploadFileError> open_upload_file(std::string path) {
  // Both lambdas capture path by reference, and path is moved only at the final return, after
  // every message has been built.
  auto cannot_open = [&](std::string_view why) {
    return UploadFileError{fmt::format("Failed to open file '{}': {}", path, why)};
  };
  auto os_error = [](int code) { return http_client::IoError::from_errno(code).display(); };
  // Only a regular file is sent: opening a pipe blocks until a writer comes, and a device may never end.
  struct stat info{};
  // stat follows symbolic links, so a link to a regular file is accepted.
  if (::stat(path.c_str(), &info) != 0) {
    return UploadFileError{fmt::format("Failed to get file metadata '{}': {}", path, os_error(errno))};
  }
  if (S_ISDIR(info.st_mode)) return cannot_open(os_error(EISDIR));
  if (!S_ISREG(info.st_mode)) return cannot_open("not a regular file");
  // Opened without blocking and looked at again, in case the name was changed to something else since.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return cannot_open(os_error(errno));
  // errno is saved before close can change it. A non-regular file seen by fstat is reported as
  // "not a regular file", and other failures are reported with the saved error.
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    const int code = errno;
    ::close(fd);
    return cannot_open(S_ISREG(info.st_mode) ? os_error(code) : "not a regular file");
  }
  // The size comes from the fstat of the opened descriptor, so later reads are checked against the
  // file as it was when opened.
  return UploadFile(std::move(path), static_cast<std::uint64_t>(info.st_size), fd);
}

boost::asio::awaitable<boost::system::result<std::string, UploadFileError>> upload_file_chunked(
    PlatformClient client, BlockingPool pool, UploadFile file, std::string content_type) {
  namespace asio = boost::asio;
  const ChunkPlan plan = chunk_plan(file.size());
  // The part count is fixed from the size at open, before any byte is read; read_part later
  // rejects a file whose length no longer matches it.
  auto session = co_await init_chunked_upload_with_retry(client, pool, std::move(content_type), std::nullopt,
                                                         plan.parts);
  if (!session) co_return failed("Failed to init chunked upload: " + session.error().display());

  // The last part takes the remainder. For 12 MiB with 5 MiB chunks, part 3 is 12 - 2 × 5 = 2 MiB;
  // for an empty file, part 1 is 0 bytes.
  auto part_size = [&](std::uint64_t k) {
    return k == plan.parts ? file.size() - (plan.parts - 1) * plan.chunk_size : plan.chunk_size;
  };
  // The blocking closure holds file by reference. That reference stays valid because every read is
  // awaited before this coroutine moves on or returns.
  auto read = [&](std::uint64_t k, char* into) {
    return run_blocking<boost::system::result<void, std::string>>(
        pool, [&file, into, k, size = part_size(k), last = k == plan.parts](const CancelFlag&) {
          return read_part(file.fd(), into, size, last, k);
        });
  };
  // Two buffers, never zero-filled: the next part is read while the current one is sent, and every
  // read ends before the parts go on (the operation never leaves a read running).
  std::unique_ptr<char[]> buffers[2] = {
      std::unique_ptr<char[]>(new char[plan.chunk_size]),
      std::unique_ptr<char[]>(plan.parts > 1 ? new char[plan.chunk_size] : nullptr)};
  // Part 1 is read before the loop, so each iteration only has to read one part ahead.
  auto first = co_await read(1, buffers[0].get());
  if (!first) co_return failed("Failed to read file chunk: " + first.error());
  const auto executor = co_await asio::this_coro::executor;
  for (std::uint64_t k = 1; k <= plan.parts; ++k) {
    // Parts alternate between the two buffers: part 1 goes in buffers[0], part 2 in buffers[1],
    // and part 3 back in buffers[0]. Part k + 1 is read into buffers[k % 2], the one not being
    // sent.
    char* current = buffers[(k - 1) % 2].get();
    // Building the awaitable does not start the upload; the upload starts only when it is spawned
    // or awaited below.
    auto send =
        upload_part_with_retry(client, pool, *session, k, std::span<const char>(current, part_size(k)));
    Outcome<void> sent;
    boost::system::result<void, std::string> next;
    if (k < plan.parts) {
      // wait_for_all lets both tasks finish even when one fails. So no read is still filling a
      // buffer or moving the offset when the next iteration, the abort or the return comes. An
      // exception from either task is rethrown, the send's first.
      auto [order, send_error, send_outcome, read_error, read_outcome] =
          co_await asio::experimental::make_parallel_group(
              asio::co_spawn(executor, std::move(send), asio::deferred),
              asio::co_spawn(executor, read(k + 1, buffers[k % 2].get()), asio::deferred))
              .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
      if (send_error) std::rethrow_exception(send_error);
      if (read_error) std::rethrow_exception(read_error);
      sent = std::move(send_outcome);
      next = std::move(read_outcome);
    } else {
      // On the last part nothing is read. next stays default-constructed, which for result<void,
      // …> holds success, so the check after the abort passes.
      sent = co_await std::move(send);
    }
    // The send's failure is checked before the read's, so when both fail the message names the
    // part and the abort request goes out.
    if (!sent) {
      co_await abort_chunked_upload(client, pool, *session);
      co_return failed(fmt::format("Failed to upload part {}: {}", k, sent.error().display()));
    }
    if (!next) co_return failed("Failed to read file chunk: " + next.error());
  }
  co_return boost::system::result<std::string, UploadFileError>(boost::system::in_place_value,
                                                                std::move(*session));
}

}  // namespace velmora::platform
