// Image sources: classification, data URLs, local files, bounded downloads and the download pool.
#include "images/image_source.hpp"

#include <fcntl.h>
#include <openssl/ssl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "fatal/panic.hpp"
#include "http_client/client.hpp"
#include "http_client/config.hpp"
#include "images/image_codecs.hpp"
#include "url/url.hpp"

namespace velmora::protocol {

namespace {

std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

/// The threads that carry downloads: one for each download in progress, so that slow servers never hold
/// up other downloads; a thread with nothing to do for a while ends. Kept for the process (never
/// destroyed, so that a download still running at exit touches nothing already torn down).
class DownloadPool {
 public:
  static DownloadPool& instance() {
    static auto* const pool = new DownloadPool();
    return *pool;
  }

  /// Runs `job` on a free thread, starting one when none is free; `cancel`, when given, is set if the
  /// process exits while the job runs.
  void submit(std::function<void()> job, std::shared_ptr<std::atomic<bool>> cancel = nullptr) {
    std::unique_lock lock(mutex_);
    if (exiting_) return;  // the process is ending: nobody will wait for this download
    jobs_.push_back({std::move(job), std::move(cancel)});
    if (jobs_.size() > idle_) {
      std::thread([this] { run(); }).detach();
    } else {
      ready_.notify_one();
    }
  }

 private:
  // How long a thread without work waits for a next job before it ends.
  static constexpr auto kIdleTime = std::chrono::seconds(30);
  // How long process exit waits for running downloads to notice their cancellation.
  static constexpr auto kExitGrace = std::chrono::seconds(5);

  struct Job {
    std::function<void()> run;
    std::shared_ptr<std::atomic<bool>> cancel;
  };

  DownloadPool() {
    // A download thread inside OpenSSL while its exit-time clean-up frees the library's state
    // crashes the process on its way out. OpenSSL registers that clean-up when first
    // initialised; initialising it here, before registering our own exit handler, makes ours
    // run first (exit handlers run in reverse order), so running downloads are cancelled and
    // waited for before OpenSSL goes away.
    OPENSSL_init_ssl(0, nullptr);
    std::atexit([] { instance().drain_at_exit(); });
  }

  void run() {
    pthread_setname_np(pthread_self(), "velmora-images");
    for (;;) {
      Job job;
      {
        std::unique_lock lock(mutex_);
        ++idle_;
        const bool work = ready_.wait_for(lock, kIdleTime, [this] { return !jobs_.empty(); });
        --idle_;
        if (!work) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
        running_.push_back(job.cancel);
      }
      job.run();
      {
        std::lock_guard lock(mutex_);
        running_.erase(std::find(running_.begin(), running_.end(), job.cancel));
      }
      finished_.notify_all();
    }
  }

  void drain_at_exit() {
    std::unique_lock lock(mutex_);
    exiting_ = true;
    jobs_.clear();
    for (const auto& cancel : running_)
      if (cancel) cancel->store(true);
    finished_.wait_for(lock, kExitGrace, [this] { return running_.empty(); });
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::condition_variable finished_;
  std::deque<Job> jobs_;
  std::vector<std::shared_ptr<std::atomic<bool>>> running_;  // one entry per running job
  std::size_t idle_ = 0;                                     // threads waiting for a job
  bool exiting_ = false;
};

/// The TLS configuration of every download: the system's trust roots, loaded at the first download and
/// shared by all (loading them costs tens of milliseconds).
const boost::system::result<http_client::TlsClientConfig, http_client::HttpClientError>& download_tls() {
  static const auto tls = http_client::build_tls_config(http_client::HttpClientConfig{});
  return tls;
}

float to_seconds(std::chrono::milliseconds d) { return static_cast<float>(d.count()) / 1000.0f; }

ImageError file_too_large() {
  return ImageError::io(
      fmt::format("file is larger than the image size limit of {} bytes", kImageAllocationLimit));
}

}  // namespace

ImageSourceKind classify_image_source(std::string_view source) noexcept {
  if (source.starts_with("http://") || source.starts_with("https://")) return ImageSourceKind::Remote;
  if (source.starts_with("data:image")) return ImageSourceKind::DataUrl;
  return ImageSourceKind::LocalFile;
}

ImageResult<Image> decode_data_url(std::string_view url) {
  const std::size_t comma = url.find(',');
  if (comma == std::string_view::npos) {
    return ImageError::decoding(std::nullopt, "Invalid data URL format: missing comma separator.");
  }
  std::string_view payload = url.substr(comma + 1);
  payload = payload.substr(0, payload.find(','));
  auto bytes = image_detail::base64_decode(payload);
  if (!bytes) return ImageError::decoding(std::nullopt, bytes.error());
  return decode_image(*bytes);
}

ImageResult<Image> load_image_file(std::string_view path) {
  // The operating system would read a name cut at a NUL byte: that would be another file.
  if (path.find('\0') != std::string_view::npos) {
    return ImageError::io("file name contained an unexpected NUL byte");
  }
  const std::string name(path);
  auto os_error = [](int code) { return ImageError::io(http_client::IoError::from_errno(code).display()); };
  // Only a regular file is opened: a device or a pipe could be endless or block the reader for good.
  struct stat before{};
  if (::stat(name.c_str(), &before) != 0) return os_error(errno);
  if (S_ISDIR(before.st_mode)) return os_error(EISDIR);
  if (!S_ISREG(before.st_mode)) return ImageError::io("not a regular file");
  if (static_cast<std::uint64_t>(before.st_size) > kImageAllocationLimit) return file_too_large();
  // Opened without blocking, in case the name was changed to something else since.
  struct File {
    int fd;
    ~File() {
      if (fd >= 0) ::close(fd);
    }
  } file{::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK)};
  if (file.fd < 0) return os_error(errno);
  struct stat st{};
  if (::fstat(file.fd, &st) != 0) return os_error(errno);
  if (!S_ISREG(st.st_mode)) return ImageError::io("not a regular file");
  std::string contents;
  try {
    contents.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(st.st_size, kImageAllocationLimit)));
  } catch (const std::bad_alloc&) {
    return ImageError::limits();
  }
  char buffer[1 << 16];
  for (;;) {
    const ssize_t n = ::read(file.fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    // A file that grows while it is read is held to the same bound.
    if (static_cast<std::size_t>(n) > kImageAllocationLimit - contents.size()) return file_too_large();
    try {
      contents.append(buffer, static_cast<std::size_t>(n));
    } catch (const std::bad_alloc&) {
      return ImageError::limits();
    }
  }
  return decode_image(as_bytes(contents));
}

ImageResult<std::string> fetch_image_bytes(std::string_view url, const ImageDownloadLimits& limits,
                                           std::shared_ptr<const std::atomic<bool>> cancel) {
  const auto& tls = download_tls();
  if (!tls) return ImageError::io("error building the HTTP client: " + tls.error().debug_string());
  http_client::HttpClientConfig settings;
  settings.connect_timeout_secs = to_seconds(limits.connect_timeout);
  settings.timeout_secs = to_seconds(limits.total_timeout);
  settings.user_agent.reset();  // a plain client: no user agent of the platform's
  auto client = http_client::build_http_client(settings, *tls, telemetry::process_environment());
  if (!client) return ImageError::io("error building the HTTP client: " + client.error().debug_string());
  const std::string shown_url = url::display_url_text(url);

  std::string body;
  std::optional<unsigned> bad_status;
  bool too_large = false;
  bool out_of_memory = false;
  http_client::Request request;
  request.url = std::string(url);
  request.cancel = std::move(cancel);
  request.stall_timeout = limits.stall_timeout;
  request.on_head = [&](const http_client::ResponseHead& head) {
    // An error page is not the image that was asked for.
    if (head.status < 200 || head.status > 299) {
      bad_status = head.status;
      return false;
    }
    if (auto length = head.header("Content-Length")) {
      std::uint64_t declared = 0;
      bool digits = !length->empty();
      for (char c : *length) {
        if (c < '0' || c > '9' || declared > (UINT64_MAX - 9) / 10) {
          digits = false;
          break;
        }
        declared = declared * 10 + static_cast<unsigned>(c - '0');
      }
      if (digits && declared > limits.max_body_bytes) {
        too_large = true;
        return false;
      }
    }
    return true;
  };
  request.body_sink = [&](std::string_view chunk) {
    if (chunk.size() > limits.max_body_bytes - body.size()) {
      too_large = true;
      return false;
    }
    try {
      body.append(chunk);
    } catch (const std::bad_alloc&) {  // never thrown through libcurl
      out_of_memory = true;
      return false;
    }
    return true;
  };
  auto response = client->send(request);
  if (out_of_memory) return ImageError::limits();
  if (bad_status) return ImageError::io(fmt::format("HTTP status {} for url ({})", *bad_status, shown_url));
  if (too_large) {
    return ImageError::io(
        fmt::format("response body for url ({}) is larger than the image size limit of {} bytes", shown_url,
                    limits.max_body_bytes));
  }
  if (!response) return ImageError::io(response.error().display());
  return body;
}

ImageResult<Image> decode_downloaded_image(std::span<const std::uint8_t> body) {
  auto image = decode_image(body);
  if (!image) return image;
  // Only an image that the wire form takes as it is may come from a URL.
  if (auto refusal = image_detail::qoi_refusal(*image)) return std::move(*refusal);
  return image;
}

ImageResult<Image> download_image(std::string_view url, const ImageDownloadLimits& limits) {
  auto body = fetch_image_bytes(url, limits);
  if (!body) return body.error();
  return decode_downloaded_image(as_bytes(*body));
}

ImageResult<Image> load_image_source_blocking(std::string_view source, const ImageDownloadLimits& limits) {
  switch (classify_image_source(source)) {
    case ImageSourceKind::Remote:
      return download_image(source, limits);
    case ImageSourceKind::DataUrl:
      return decode_data_url(source);
    case ImageSourceKind::LocalFile:
      break;
  }
  return load_image_file(source);
}

// ---------------------------------------------------------------------------------------------
// Loads in progress

struct ImageSourceLoad::Download {
  std::mutex mutex;
  bool finished = false;
  ImageResult<std::string> body = ImageError::io("download not finished");
  std::function<void()> wake;
  std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
};

ImageSourceLoad ImageSourceLoad::start(std::string source, const ImageDownloadLimits& limits) {
  ImageSourceLoad load;
  if (classify_image_source(source) != ImageSourceKind::Remote) {
    load.done_.emplace(load_image_source_blocking(source, limits));
    return load;
  }
  auto download = std::make_shared<Download>();
  load.download_ = download;
  DownloadPool::instance().submit(
      [download, url = std::move(source), limits] {
        auto body = fetch_image_bytes(url, limits, download->cancel);
        std::function<void()> wake;
        {
          std::lock_guard lock(download->mutex);
          download->body = std::move(body);
          download->finished = true;
          wake = std::move(download->wake);
          download->wake = nullptr;
        }
        if (wake) wake();
      },
      download->cancel);
  return load;
}

ImageSourceLoad::ImageSourceLoad(ImageSourceLoad&&) noexcept = default;

ImageSourceLoad& ImageSourceLoad::operator=(ImageSourceLoad&& other) noexcept {
  ImageSourceLoad previous(std::move(other));  // ends (and so cancels) this load's old download
  std::swap(done_, previous.done_);
  std::swap(download_, previous.download_);
  std::swap(taken_, previous.taken_);
  return *this;
}

ImageSourceLoad::~ImageSourceLoad() {
  if (!download_) return;
  std::function<void()> wake;
  {
    std::lock_guard lock(download_->mutex);
    if (!download_->finished) download_->cancel->store(true);
    wake = std::move(download_->wake);  // dropped here, on the owner's thread, and never called
    download_->wake = nullptr;
  }
}

std::optional<ImageResult<Image>> ImageSourceLoad::poll(std::function<void()> wake) {
  if (taken_) panic("an image load was polled after it gave its result");
  if (done_) {
    taken_ = true;
    return std::move(*done_);
  }
  if (!download_) panic("polling an image load that was moved from");
  {
    std::lock_guard lock(download_->mutex);
    if (!download_->finished) {
      download_->wake = std::move(wake);
      return std::nullopt;
    }
  }
  taken_ = true;
  auto body = std::move(download_->body);
  download_.reset();
  if (!body) return ImageResult<Image>(body.error());
  return decode_downloaded_image(as_bytes(*body));
}

void load_image_source_async(std::string source, std::function<void(ImageResult<Image>)> done,
                             const ImageDownloadLimits& limits) {
  DownloadPool::instance().submit([source = std::move(source), done = std::move(done), limits] {
    done(load_image_source_blocking(source, limits));
  });
}

}  // namespace velmora::protocol
