// PlatformClient, the client of the platform's HTTP API, and its operations: the six GraphQL operations,
// the chunked upload requests and file downloads, each with the retry policy.
//
// Every operation is an Asio coroutine that takes its own copy of the client and the blocking pool of the
// runtime that drives it (see runtime.hpp):
//
//   GetDatasetVariables variables{"my-dataset", "my-project"};
//   auto data = co_await execute_get_dataset_with_retry(client, pool, std::move(variables));
//
// Arguments are named values, never temporaries: GCC 12 copies a temporary argument of a coroutine bit for
// bit into the callee's frame, leaving its strings pointing into the caller's frame.
//   auto id = block_on(runtime, init_chunked_upload_with_retry(client, pool, "text/csv", std::nullopt, 3));
#pragma once

#include "http_client/client.hpp"
#include "http_client/error.hpp"
#include "platform_api_client/error.hpp"
#include "platform_api_client/records.hpp"
#include "platform_api_client/retry.hpp"
#include "platform_api_client/runtime.hpp"
#include "platform_api_client/variables.hpp"
#include "telemetry/environment.hpp"
#include "url/url.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/system/result.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace velmora::platform {

/// The user agent of every platform request, whatever the settings say.
inline constexpr std::string_view kUserAgent = "velmora-platform-api-client/0.1.0";

/// The largest reply body that an operation reads whole (GraphQL replies, the upload's open reply); real
/// ones are a few kB. A larger one fails the operation.
inline constexpr std::size_t kReplyBodyLimit = 64 << 20;

/// The outcome of one platform operation.
template <class T>
using Outcome = boost::system::result<T, PlatformClientError>;

/// Why a client could not be built: "Failed to append graphql to base URL: …", "Invalid http client
/// configuration: …" or "Failed to build HTTP client: …".
struct PlatformClientBuildError {
  std::string message;
};
[[noreturn]] void throw_exception_from_error(const PlatformClientBuildError& e,
                                             const boost::source_location& loc);

/// The platform's URLs, the bearer token, the retry settings and one HTTP client. Immutable; copies are
/// cheap and share the HTTP client (its connection pool) and may be used from any thread at once.
class PlatformClient {
 public:
  const url::Url& base_url() const { return base_url_; }
  const url::Url& graphql_url() const { return graphql_url_; }
  const std::optional<RetryConfig>& retry() const { return retry_; }
  const http_client::HttpClient& http() const { return http_; }

  /// A request through the client's HTTP stack. The bearer token goes only to the platform's own
  /// origin (the scheme, host and port of the base URL).
  http_client::Request request(std::string method, const url::Url& url) const;

 private:
  friend boost::system::result<PlatformClient, PlatformClientBuildError> new_platform_client(
      const url::Url&, std::string, std::optional<RetryConfig>, const telemetry::Environment&);

  PlatformClient(url::Url base_url, url::Url graphql_url, std::string token, std::optional<RetryConfig> retry,
                 http_client::HttpClient http)
      : base_url_(std::move(base_url)),
        graphql_url_(std::move(graphql_url)),
        token_(std::move(token)),
        retry_(retry),
        http_(std::move(http)) {}

  url::Url base_url_;
  url::Url graphql_url_;
  std::string token_;
  std::optional<RetryConfig> retry_;
  http_client::HttpClient http_;
};

/// Builds the client: "graphql" resolved against `base_url` (whose path should end in "/"), and one HTTP
/// client from the environment's settings, with the client's own user agent in place of the settings'
/// one. The environment is read now only.
boost::system::result<PlatformClient, PlatformClientBuildError> new_platform_client(
    const url::Url& base_url, std::string token, std::optional<RetryConfig> retry,
    const telemetry::Environment& env = telemetry::process_environment());

// ---------------------------------------------------------------- GraphQL

/// Error replies of every operation keep only the start of their body, the first 500 characters of its
/// text; a reply read whole (GraphQL, the upload's open reply) fails, without a retry, once it is larger
/// than `kReplyBodyLimit`.

/// Posts one operation and reads its reply, under the retry policy. A reply with data succeeds; errors
/// that come with data are logged at WARN when the operation's root field is there, and fail the call
/// when it is null or missing. Errors without data fail with `GraphQL`, neither with `NoData`.
boost::asio::awaitable<Outcome<UpdateJobProgressData>> execute_update_job_progress_with_retry(
    PlatformClient client, BlockingPool pool, UpdateJobProgressVariables variables);
boost::asio::awaitable<Outcome<GetModelConfigData>> execute_get_model_config_with_retry(
    PlatformClient client, BlockingPool pool, GetModelConfigVariables variables);
boost::asio::awaitable<Outcome<GetGraderData>> execute_get_grader_with_retry(PlatformClient client,
                                                                             BlockingPool pool,
                                                                             GetGraderVariables variables);
boost::asio::awaitable<Outcome<GetDatasetData>> execute_get_dataset_with_retry(PlatformClient client,
                                                                               BlockingPool pool,
                                                                               GetDatasetVariables variables);
boost::asio::awaitable<Outcome<GetRecipeData>> execute_get_recipe_with_retry(PlatformClient client,
                                                                             BlockingPool pool,
                                                                             GetRecipeVariables variables);
boost::asio::awaitable<Outcome<GetArtifactData>> execute_get_artifact_with_retry(
    PlatformClient client, BlockingPool pool, GetArtifactVariables variables);
/// GetArtifact for one artifact of a project.
boost::asio::awaitable<Outcome<GetArtifactData>> get_artifact(PlatformClient client, BlockingPool pool,
                                                              std::string project, codec::Uuid id);

// ---------------------------------------------------------------- chunked upload

/// Opens an upload session ("v1/upload/init") and returns its id.
boost::asio::awaitable<Outcome<std::string>> init_chunked_upload_with_retry(
    PlatformClient client, BlockingPool pool, std::string content_type,
    std::optional<codec::JsonValue> metadata, std::uint64_t total_parts_count);
/// Sends one part ("v1/upload/part?session_id=…&part_number=…"). `data` must stay valid until the
/// operation ends; every attempt sends it as it is, without a copy. A 2xx reply accepts the part as soon as
/// its head arrives: its body is not waited for.
boost::asio::awaitable<Outcome<void>> upload_part_with_retry(PlatformClient client, BlockingPool pool,
                                                             std::string session_id,
                                                             std::uint64_t part_number,
                                                             std::span<const char> data);
/// Abandons a session ("v1/upload/abort"), once and without looking at the outcome.
boost::asio::awaitable<void> abort_chunked_upload(PlatformClient client, BlockingPool pool,
                                                  std::string session_id);

// ---------------------------------------------------------------- download

/// Downloads `url` (an absolute "http://" or "https://" URL, or a reference resolved against the base URL)
/// into `dest_path`, under the retry policy. A directory is refused before anything is sent; a symbolic
/// link is followed to its target. A missing or regular file is written through a temporary file beside
/// it, which takes the place of the destination (its permission bits, its other hard links) only once the
/// whole body has arrived: a failed download leaves no partial file and leaves a file already there as it
/// was. A device, a pipe or another file that is not regular is written in place.
boost::asio::awaitable<Outcome<void>> download_url_to_file(PlatformClient client, BlockingPool pool,
                                                           std::string url, std::string dest_path);
/// The same for a URL already resolved.
boost::asio::awaitable<Outcome<void>> download_to_file_with_retry(PlatformClient client, BlockingPool pool,
                                                                  url::Url url, std::string dest_path);

/// Where the platform's `downloadUrl` of a dataset or an artifact is fetched from: the text placed after
/// the endpoint's path (its trailing slashes removed, then one "/" unless the text begins with one),
/// read as a URL. The endpoint's query and fragment stay out of it.
boost::system::result<url::Url, url::ParseErrorKind> join_download_url(const url::Url& endpoint,
                                                                       std::string_view download_url);

}  // namespace velmora::platform
