// Image sources of thread fragments: http(s) URLs, data URLs and local file paths turned into
// decoded images, with downloads carried off the calling thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "images/image.hpp"

namespace velmora::protocol {

/// Decided by the leading bytes only: "http://" or "https://" → Remote, "data:image" → DataUrl,
/// anything else (the empty text included) → LocalFile.
enum class ImageSourceKind : std::uint8_t { Remote, DataUrl, LocalFile };
ImageSourceKind classify_image_source(std::string_view source) noexcept;

/// The data URL branch: the payload between the first and the second comma, canonical standard
/// base64, decoded by content. The header (media type) is ignored.
ImageResult<Image> decode_data_url(std::string_view url);

/// The local file branch: the whole file, decoded by content. A read failure is an I/O error with
/// the operating system's text. Only a regular file is opened ("not a regular file" otherwise; a
/// directory gives the system's "Is a directory" text), and one larger than `kImageAllocationLimit` is
/// refused without being read.
ImageResult<Image> load_image_file(std::string_view path);

/// Bounds of one image download. A non-2xx final status, a connect or total time-out, a body
/// larger than `max_body_bytes`, and no byte received for `stall_timeout` once connected each fail
/// the download with an I/O error.
struct ImageDownloadLimits {
  std::chrono::milliseconds connect_timeout{30'000};
  std::chrono::milliseconds total_timeout{300'000};
  std::chrono::milliseconds stall_timeout{30'000};
  std::uint64_t max_body_bytes = kImageAllocationLimit;
};

/// GETs `url` unchanged through a new HTTP client (proxies from the environment, the system roots
/// loaded once per process, default redirects) and returns the body. Blocks the calling thread. When
/// `cancel` becomes true the download ends soon after with an error. Texts show the URL with its
/// password, if any, as "***".
ImageResult<std::string> fetch_image_bytes(std::string_view url, const ImageDownloadLimits& limits = {},
                                           std::shared_ptr<const std::atomic<bool>> cancel = nullptr);

/// What the remote branch does with a downloaded body: decode by content, then check that the image
/// can be QOI-encoded as it is (8-bit RGB or RGBA only).
ImageResult<Image> decode_downloaded_image(std::span<const std::uint8_t> body);

/// The whole remote branch, blocking: `fetch_image_bytes` then `decode_downloaded_image`.
ImageResult<Image> download_image(std::string_view url, const ImageDownloadLimits& limits = {});

/// Any source, blocking: the remote branch downloads on the calling thread.
ImageResult<Image> load_image_source_blocking(std::string_view source,
                                              const ImageDownloadLimits& limits = {});

/// One `load_image_source` in progress. Data URLs and files complete in `start`; a remote source
/// downloads on a process-wide pool of download threads (one per download in progress) while the
/// caller polls, and its body is decoded on the polling thread. Dropping an unfinished load cancels
/// its download.
class ImageSourceLoad {
 public:
  static ImageSourceLoad start(std::string source, const ImageDownloadLimits& limits = {});

  ImageSourceLoad(ImageSourceLoad&&) noexcept;
  ImageSourceLoad& operator=(ImageSourceLoad&&) noexcept;
  ~ImageSourceLoad();

  /// Never blocks. Gives the result once it is there (each load gives its result once; polling
  /// again afterwards is a misuse, fatal). Otherwise keeps `wake`, which a download thread calls
  /// exactly once when the download has ended (possibly before `poll` returns), and gives nothing.
  /// A later poll replaces the kept `wake`.
  std::optional<ImageResult<Image>> poll(std::function<void()> wake);

  struct Download;

 private:
  ImageSourceLoad() = default;
  std::optional<ImageResult<Image>> done_;
  std::shared_ptr<Download> download_;
  bool taken_ = false;
};

/// Callback form of a load: the whole load (decoding included) runs on a download thread and
/// `done` is called there once with the result.
void load_image_source_async(std::string source, std::function<void(ImageResult<Image>)> done,
                             const ImageDownloadLimits& limits = {});

}  // namespace velmora::protocol
