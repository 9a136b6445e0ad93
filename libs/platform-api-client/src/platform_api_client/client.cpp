// The platform client's construction, its requests, and the attempts of its operations under the retry
// policy. An attempt runs whole on the blocking pool (send, reply, reading); the waits between attempts
// are timer waits of the driving runtime.
#include "platform_api_client/client.hpp"

#include "codec/codec.hpp"
#include "fatal/panic.hpp"
#include "http_client/config.hpp"
#include "platform_api_client/blocking.hpp"
#include "platform_api_client/download.hpp"
#include "platform_api_client/reply_body.hpp"
#include "telemetry/log.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

namespace velmora::platform {

namespace asio = boost::asio;
using http_client::HttpError;

// ---------------------------------------------------------------- construction and requests

boost::system::result<PlatformClient, PlatformClientBuildError> new_platform_client(
    const url::Url& base_url, std::string token, std::optional<RetryConfig> retry,
    const telemetry::Environment& env) {
  auto graphql = url::Url::parse("graphql", base_url);
  if (!graphql) {
    return PlatformClientBuildError{"Failed to append graphql to base URL: " +
                                    std::string(url::parse_error_text(graphql.error()))};
  }
  auto config = http_client::load_env_config(env);
  if (!config)
    return PlatformClientBuildError{"Invalid http client configuration: " + config.error().debug_string()};
  // The platform always sees this client's own user agent, never the one of the settings.
  config->http_client.user_agent = std::string(kUserAgent);
  auto http = http_client::build_http_client(config->http_client, env);
  if (!http) return PlatformClientBuildError{"Failed to build HTTP client: " + http.error().debug_string()};
  return PlatformClient(base_url, std::move(*graphql), std::move(token), retry, std::move(*http));
}

void throw_exception_from_error(const PlatformClientBuildError& e, const boost::source_location&) {
  velmora::panic("called value() on a platform client build error: " + e.message);
}

http_client::Request PlatformClient::request(std::string method, const url::Url& url) const {
  http_client::Request r;
  r.method = std::move(method);
  r.url = url.href();
  if (base_url_.same_origin(url)) {
    r.headers.push_back(http_client::Header{"Authorization", "Bearer " + token_, /*sensitive=*/true});
  }
  return r;
}

namespace {

bool is_success(unsigned status) { return status >= 200 && status <= 299; }

/// A failure of `send`: before the reply head it is the middleware's, after it the body's.
PlatformClientError transport_error(HttpError e) {
  if (e.status) return {PlatformClientError::Http{std::move(e)}};
  return {PlatformClientError::Middleware{std::move(e)}};
}

/// The longest 2xx body that is read to its end only to keep the connection for the next request.
constexpr std::size_t kDrainLimit = 64 * 1024;

/// What a 2xx reply's body is for.
enum class SuccessBody {
  Keep,  // read whole, up to `kReplyBodyLimit`
  Drop,  // not read: the head is the answer
};

/// A reply read within bounds.
struct BoundedReply {
  unsigned status = 0;
  /// A 2xx body that is kept, whole; for another status, the error's text of the body (its first 500
  /// characters; empty when the body broke off).
  std::string body;
};

/// Sends `request` and reads its reply without ever holding more than the bounds allow. Failures: before
/// the reply head `Middleware`; a 2xx body that breaks off, or that is larger than `kReplyBodyLimit`,
/// `Http` (the second is never retried). A dropped 2xx body cannot fail.
Outcome<BoundedReply> send_bounded(const PlatformClient& client, http_client::Request& request,
                                   SuccessBody success) {
  BoundedReply reply;
  ErrorBody error_body;
  bool head = false;
  bool too_large = false;
  bool dropped = false;
  std::size_t drained = 0;
  request.on_head = [&](const http_client::ResponseHead& h) {
    head = true;
    reply.status = h.status;
    if (!is_success(h.status)) return true;
    const auto length = content_length(h);
    if (success == SuccessBody::Drop) {
      // A short body of known length is read to its end, so that the connection serves the next request.
      if (length && *length <= kDrainLimit) return true;
      dropped = true;
      return false;
    }
    if (length && *length > kReplyBodyLimit) {
      too_large = true;
      return false;
    }
    return true;
  };
  request.body_sink = [&](std::string_view piece) {
    if (!is_success(reply.status)) return error_body.append(piece);
    if (success == SuccessBody::Drop) {
      drained += piece.size();
      dropped = drained > kDrainLimit;
      return !dropped;
    }
    if (piece.size() > kReplyBodyLimit - reply.body.size()) {
      too_large = true;
      return false;
    }
    reply.body.append(piece);
    return true;
  };
  auto sent = client.http().send(request);
  if (!head && !sent) return transport_error(std::move(sent.error()));
  if (!head) reply.status = sent->status;  // a reply whose head was never handed over (none is known)
  if (!is_success(reply.status)) {
    // An error body that broke off is not shown: only a complete one, or the part that was enough.
    if (sent || error_body.full()) reply.body = error_body.text();
    return reply;
  }
  if (sent || dropped || success == SuccessBody::Drop) return reply;
  if (too_large) {
    return {PlatformClientError::Http{HttpError{
        HttpError::Kind::Body, url::display_url_text(request.url),
        fmt::format("the reply is larger than the limit of {} MiB ({} bytes)", kReplyBodyLimit >> 20,
                    kReplyBodyLimit),
        reply.status, 0}}};
  }
  return transport_error(std::move(sent.error()));
}

/// Runs `attempt` (a coroutine giving an Outcome<T>) until it succeeds, fails for good or the schedule
/// is exhausted.
template <class T, class Attempt>
asio::awaitable<Outcome<T>> with_retry(std::optional<RetryConfig> config, Attempt attempt) {
  Outcome<T> outcome = co_await attempt();
  if (!config) co_return outcome;
  RetrySchedule schedule(*config);
  while (!outcome && is_transient_error(outcome.error())) {
    auto wait = schedule.next();
    if (!wait) break;
    log_retry(outcome.error(), *wait);
    asio::steady_timer timer(co_await asio::this_coro::executor, *wait);
    co_await timer.async_wait(asio::use_awaitable);
    outcome = co_await attempt();
  }
  co_return outcome;
}

/// Each attempt on the blocking pool, inside the span that was current when the operation started (so the
/// request's span and trace context continue the caller's).
template <class T, class Work>
asio::awaitable<Outcome<T>> with_retry_on(const PlatformClient& client, const BlockingPool& pool, Work work) {
  telemetry::Span parent = telemetry::current_span();
  co_return co_await with_retry<T>(client.retry(), [&]() {
    return run_blocking<Outcome<T>>(pool, [&](const CancelFlag& cancel) {
      auto entered = parent.enter();
      return work(cancel);
    });
  });
}

// ---------------------------------------------------------------- GraphQL

/// Whether the operation's root field holds a value (a required root field always does).
template <class Data>
bool root_field_present(const Data& data) {
  bool present = true;
  boost::mp11::mp_for_each<codec::detail::members_t<Data>>([&](auto member) {
    using F = std::remove_cvref_t<decltype(data.*member.pointer)>;
    if constexpr (codec::detail::is_optional<F>::value) present = (data.*member.pointer).has_value();
  });
  return present;
}

std::string error_messages(const std::vector<GraphQLError>& errors) {
  std::string out = "[";
  for (const GraphQLError& e : errors) {
    if (out.size() > 1) out += ", ";
    codec::append_debug_quoted(out, e.message);
  }
  return out + "]";
}

/// One attempt. Errors that came with a usable reply are handed out in `errors_beside_data`.
template <class Data>
Outcome<Data> graphql_attempt(const PlatformClient& client, std::string_view body,
                              std::vector<GraphQLError>& errors_beside_data, const CancelFlag& cancel) {
  http_client::Request request = client.request("POST", client.graphql_url());
  request.headers.push_back({"Content-Type", "application/json"});
  request.body_view = body;
  request.cancel = cancel;
  auto reply = send_bounded(client, request, SuccessBody::Keep);
  if (!reply) return std::move(reply.error());
  if (!is_success(reply->status))
    return {PlatformClientError::HttpStatus{status_text(reply->status), std::move(reply->body)}};

  std::string text = reply_text(reply->body);
  auto envelope = codec::from_json<GraphQLResponse<Data>>(text);
  if (!envelope) return {PlatformClientError::ParseResponse{envelope.error().text(), body_preview(text)}};
  if (envelope->data) {
    if (envelope->errors && !envelope->errors->empty()) {
      // Errors beside data are never silent: a missing root field is their doing, else they are warned of.
      if (!root_field_present(*envelope->data))
        return {PlatformClientError::GraphQL{std::move(*envelope->errors)}};
      errors_beside_data = std::move(*envelope->errors);
    }
    return std::move(*envelope->data);
  }
  if (envelope->errors) return {PlatformClientError::GraphQL{std::move(*envelope->errors)}};
  return {PlatformClientError::NoData{}};
}

template <class Data, class Variables>
asio::awaitable<Outcome<Data>> execute_graphql_with_retry(PlatformClient client, BlockingPool pool,
                                                          const GraphQLOperation& operation,
                                                          const Variables& variables) {
  std::string body;
  write_query_body(body, codec::to_json(variables).value(), operation);
  std::vector<GraphQLError> errors_beside_data;
  Outcome<Data> outcome = co_await with_retry_on<Data>(client, pool, [&](const CancelFlag& cancel) {
    return graphql_attempt<Data>(client, body, errors_beside_data, cancel);
  });
  if (outcome && !errors_beside_data.empty()) {
    VLOG_WARN(kLogTarget, "GraphQL reply carried errors beside its data",
              telemetry::field("operation", operation.name),
              telemetry::field("errors", telemetry::display(error_messages(errors_beside_data))));
  }
  co_return outcome;
}

// ---------------------------------------------------------------- upload

Outcome<url::Url> resolve_against_base(const PlatformClient& client, std::string_view path) {
  auto resolved = url::Url::parse(path, client.base_url());
  if (!resolved) return {PlatformClientError::UrlParse{resolved.error()}};
  return std::move(*resolved);
}

Outcome<std::string> init_attempt(const PlatformClient& client, const url::Url& url,
                                  const InitChunkedUploadRequest& body, const CancelFlag& cancel) {
  http_client::Request request = client.request("POST", url);
  request.headers.push_back({"Content-Type", "application/json"});
  request.body = codec::to_json(body).value();
  request.cancel = cancel;
  auto reply = send_bounded(client, request, SuccessBody::Keep);
  if (!reply) return std::move(reply.error());
  if (!is_success(reply->status)) {
    return {PlatformClientError::UploadInit{status_text(reply->status), std::move(reply->body)}};
  }
  auto decoded = codec::from_json<InitChunkedUploadResponse>(reply->body);
  if (!decoded) {
    return {PlatformClientError::Http{
        HttpError{HttpError::Kind::Body, std::string(url.href()), decoded.error().text(), reply->status, 0}}};
  }
  return std::move(decoded->session_id);
}

Outcome<void> part_attempt(const PlatformClient& client, const url::Url& url, std::uint64_t part_number,
                           std::span<const char> data, const CancelFlag& cancel) {
  http_client::Request request = client.request("POST", url);
  request.headers.push_back({"Content-Type", "application/octet-stream"});
  request.body_view = std::string_view(data.data(), data.size());
  request.cancel = cancel;
  // The part is accepted with its status: the body of a 2xx reply is not waited for.
  auto reply = send_bounded(client, request, SuccessBody::Drop);
  if (!reply) return std::move(reply.error());
  if (is_success(reply->status)) return {};
  return {PlatformClientError::UploadPart{part_number, status_text(reply->status), std::move(reply->body)}};
}

}  // namespace

// ---------------------------------------------------------------- GraphQL operations

asio::awaitable<Outcome<UpdateJobProgressData>> execute_update_job_progress_with_retry(
    PlatformClient client, BlockingPool pool, UpdateJobProgressVariables variables) {
  co_return co_await execute_graphql_with_retry<UpdateJobProgressData>(
      std::move(client), std::move(pool), operations::kUpdateJobProgress, variables);
}

asio::awaitable<Outcome<GetModelConfigData>> execute_get_model_config_with_retry(
    PlatformClient client, BlockingPool pool, GetModelConfigVariables variables) {
  co_return co_await execute_graphql_with_retry<GetModelConfigData>(std::move(client), std::move(pool),
                                                                    operations::kGetModelConfig, variables);
}

asio::awaitable<Outcome<GetGraderData>> execute_get_grader_with_retry(PlatformClient client,
                                                                      BlockingPool pool,
                                                                      GetGraderVariables variables) {
  co_return co_await execute_graphql_with_retry<GetGraderData>(std::move(client), std::move(pool),
                                                               operations::kGetGrader, variables);
}

asio::awaitable<Outcome<GetDatasetData>> execute_get_dataset_with_retry(PlatformClient client,
                                                                        BlockingPool pool,
                                                                        GetDatasetVariables variables) {
  co_return co_await execute_graphql_with_retry<GetDatasetData>(std::move(client), std::move(pool),
                                                                operations::kGetDataset, variables);
}

asio::awaitable<Outcome<GetRecipeData>> execute_get_recipe_with_retry(PlatformClient client,
                                                                      BlockingPool pool,
                                                                      GetRecipeVariables variables) {
  co_return co_await execute_graphql_with_retry<GetRecipeData>(std::move(client), std::move(pool),
                                                               operations::kGetRecipe, variables);
}

asio::awaitable<Outcome<GetArtifactData>> execute_get_artifact_with_retry(PlatformClient client,
                                                                          BlockingPool pool,
                                                                          GetArtifactVariables variables) {
  co_return co_await execute_graphql_with_retry<GetArtifactData>(std::move(client), std::move(pool),
                                                                 operations::kGetArtifact, variables);
}

asio::awaitable<Outcome<GetArtifactData>> get_artifact(PlatformClient client, BlockingPool pool,
                                                       std::string project, codec::Uuid id) {
  // A named value: GCC 12 copies a temporary argument of a coroutine bit for bit into the callee's frame,
  // leaving its strings pointing into this frame.
  GetArtifactVariables variables{std::move(project), id};
  co_return co_await execute_get_artifact_with_retry(std::move(client), std::move(pool),
                                                     std::move(variables));
}

// ---------------------------------------------------------------- upload operations

asio::awaitable<Outcome<std::string>> init_chunked_upload_with_retry(PlatformClient client, BlockingPool pool,
                                                                     std::string content_type,
                                                                     std::optional<codec::JsonValue> metadata,
                                                                     std::uint64_t total_parts_count) {
  Outcome<url::Url> url = resolve_against_base(client, "v1/upload/init");
  if (!url) co_return url.error();
  const InitChunkedUploadRequest body{std::move(content_type), std::move(metadata), total_parts_count};
  co_return co_await with_retry_on<std::string>(
      client, pool, [&](const CancelFlag& cancel) { return init_attempt(client, *url, body, cancel); });
}

asio::awaitable<Outcome<void>> upload_part_with_retry(PlatformClient client, BlockingPool pool,
                                                      std::string session_id, std::uint64_t part_number,
                                                      std::span<const char> data) {
  Outcome<url::Url> url = resolve_against_base(client, "v1/upload/part");
  if (!url) co_return url.error();
  url->append_query_pair("session_id", session_id);
  url->append_query_pair("part_number", std::to_string(part_number));
  co_return co_await with_retry_on<void>(client, pool, [&](const CancelFlag& cancel) {
    return part_attempt(client, *url, part_number, data, cancel);
  });
}

asio::awaitable<void> abort_chunked_upload(PlatformClient client, BlockingPool pool, std::string session_id) {
  Outcome<url::Url> url = resolve_against_base(client, "v1/upload/abort");
  if (!url) co_return;
  // Sent once; whatever comes back is of no interest.
  co_await run_blocking<bool>(pool, [&](const CancelFlag& cancel) {
    http_client::Request request = client.request("DELETE", *url);
    request.headers.push_back({"Content-Type", "application/json"});
    request.body = codec::to_json(AbortChunkedUploadRequest{session_id}).value();
    request.cancel = cancel;
    return client.http().send(request).has_value();
  });
}

// ---------------------------------------------------------------- download operations

asio::awaitable<Outcome<void>> download_url_to_file(PlatformClient client, BlockingPool pool, std::string url,
                                                    std::string dest_path) {
  std::string_view text = url;
  // Only an exact lower-case scheme prefix is taken as it stands; anything else is a reference.
  const bool absolute = text.starts_with("http://") || text.starts_with("https://");
  auto resolved = absolute ? url::Url::parse(text) : url::Url::parse(text, client.base_url());
  if (!resolved) co_return PlatformClientError{PlatformClientError::UrlParse{resolved.error()}};
  co_return co_await download_to_file_with_retry(std::move(client), std::move(pool), std::move(*resolved),
                                                 std::move(dest_path));
}

asio::awaitable<Outcome<void>> download_to_file_with_retry(PlatformClient client, BlockingPool pool,
                                                           url::Url url, std::string dest_path) {
  co_return co_await with_retry_on<void>(client, pool, [&](const CancelFlag& cancel) {
    return download_attempt(client, url, dest_path, cancel);
  });
}

boost::system::result<url::Url, url::ParseErrorKind> join_download_url(const url::Url& endpoint,
                                                                       std::string_view download_url) {
  // The endpoint without its query and fragment, and without trailing slashes.
  std::string_view base = endpoint.href();
  if (auto fragment = endpoint.fragment()) base.remove_suffix(fragment->size() + 1);
  if (auto query = endpoint.query()) base.remove_suffix(query->size() + 1);
  while (base.ends_with('/')) base.remove_suffix(1);
  std::string joined(base);
  if (!download_url.starts_with('/')) joined += '/';
  joined += download_url;
  return url::Url::parse(joined);
}

}  // namespace velmora::platform
