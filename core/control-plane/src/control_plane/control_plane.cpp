// The control plane's operations: each blocking call drives its platform operation from the calling
// thread, each query runs as a task on the task runtime, and the heartbeat loop lives there too.
#include "control_plane/control_plane.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <chrono>
#include <exception>
#include <mutex>
#include <random>
#include <utility>

#include "codec/json_value.hpp"
#include "codec/json_writer.hpp"
#include "control_plane/blocking_lanes.hpp"
#include "control_plane/control_plane_replies.hpp"
#include "control_plane/running_heartbeats.hpp"
#include "fatal/panic.hpp"
#include "platform_api_client/client.hpp"
#include "platform_api_client/upload_file.hpp"
#include "runtime/asio.hpp"
#include "telemetry/log.hpp"
#include "url/url.hpp"

namespace velmora::control_plane {

// Arguments of coroutines are always named values, never braced temporaries: GCC 12 copies a braced
// temporary into the coroutine's frame bit for bit, and its strings then point into the caller's frame.

namespace asio = boost::asio;
using platform::PlatformClient;
using platform::PlatformClientError;

namespace {

// ---- heartbeat slot ------------------------------------------------------------------

/// A flag set once, from any thread, that wakes the task waiting on it.
class CancelToken {
 public:
  void cancel() {
    std::function<void()> wake;
    {
      std::lock_guard lock(mutex_);
      if (cancelled_) return;
      cancelled_ = true;
      wake = std::move(wake_);
    }
    if (wake) wake();
  }
  bool cancelled() const {
    std::lock_guard lock(mutex_);
    return cancelled_;
  }
  /// What `cancel` calls, until `clear_waker`.
  void set_waker(std::function<void()> wake) {
    std::lock_guard lock(mutex_);
    wake_ = std::move(wake);
  }
  void clear_waker() {
    std::function<void()> old;
    std::lock_guard lock(mutex_);
    old.swap(wake_);
  }

 private:
  mutable std::mutex mutex_;
  bool cancelled_ = false;
  std::function<void()> wake_;
};

}  // namespace

/// The token of the client's latest heartbeat (or a fresh one).
struct HeartbeatSlot {
  std::mutex mutex;
  std::shared_ptr<CancelToken> token = std::make_shared<CancelToken>();
};

class ControlPlane {
 public:
  ControlPlane(PlatformClient client, std::string project, url::Url api_endpoint,
               std::shared_ptr<runtime::Runtime> task_runtime,
               std::shared_ptr<runtime::Runtime> blocking_runtime)
      : client(std::move(client)),
        project(std::move(project)),
        api_endpoint(std::move(api_endpoint)),
        task_runtime(std::move(task_runtime)),
        blocking_runtime(std::move(blocking_runtime)),
        task_lanes(std::make_shared<BlockingLanes>(this->task_runtime->core())) {}

  PlatformClient client;
  std::string project;
  url::Url api_endpoint;
  std::shared_ptr<runtime::Runtime> task_runtime;
  std::shared_ptr<runtime::Runtime> blocking_runtime;
  /// The blocking work of the tasks on `task_runtime`: queries and heartbeats.
  std::shared_ptr<BlockingLanes> task_lanes;
  std::shared_ptr<HeartbeatSlot> heartbeat_slot = std::make_shared<HeartbeatSlot>();
};

void ControlPlaneDeleter::operator()(ControlPlane* plane) const noexcept {
  // A running heartbeat is left running: it holds what it needs (the task runtime among it), and a job
  // whose heartbeat stopped with a forgotten client object would be ended by the platform.
  delete plane;
}

namespace {

template <class T>
Result<T> failure(std::string message) {
  return Failure::with(std::move(message));
}

/// The endpoint's text without its trailing slashes, as messages show it.
std::string endpoint_base(const url::Url& endpoint) {
  std::string_view text = endpoint.href();
  while (text.ends_with('/')) text.remove_suffix(1);
  return std::string(text);
}

/// The blocking pool of `runtime`, which carries an operation's HTTP transfers and file work.
platform::BlockingPool pool_of(const runtime::Runtime& runtime) {
  return runtime.core()->blocking_executor();
}

/// Runs `operation` to completion, driven by the calling thread (its blocking work on the pool it was
/// given): the wait needs no worker thread of a runtime, which a query task may be holding while it
/// waits for the interpreter lock.
template <class T>
T block_on(asio::awaitable<T> operation) {
  return runtime::run_here(std::move(operation));
}

/// Delivers a task's outcome exactly once; dropped undelivered (the task went with its runtime), it
/// delivers the join error.
template <class T>
class Delivery {
 public:
  explicit Delivery(std::function<void(Result<T>)> done) : done_(std::move(done)) {}
  ~Delivery() {
    if (done_) done_(failure<T>("Join error: task was cancelled"));
  }
  Delivery(const Delivery&) = delete;
  Delivery& operator=(const Delivery&) = delete;

  void deliver(Result<T> outcome) {
    auto done = std::exchange(done_, nullptr);
    done(std::move(outcome));
  }

 private:
  std::function<void(Result<T>)> done_;
};

template <class T>
void spawn_task(runtime::Runtime& runtime, asio::awaitable<Result<T>> task,
                std::function<void(Result<T>)> done) {
  auto executor = runtime::task_executor(runtime);
  if (!executor) {
    done(failure<T>(std::move(executor).error()));
    return;
  }
  auto delivery = std::make_shared<Delivery<T>>(std::move(done));
  asio::co_spawn(*executor, std::move(task), [delivery](std::exception_ptr e, Result<T> outcome) {
    delivery->deliver(e ? failure<T>("Join error: task panicked") : std::move(outcome));
  });
}

/// A query's place in the task lanes, and the awaiter that abandons it when released.
struct QuerySpot {
  std::shared_ptr<BlockingLanes::Operation> operation = BlockingLanes::query();
  QueryAwaiter awaiter;

  explicit QuerySpot(const std::shared_ptr<BlockingLanes>& lanes)
      : awaiter(nullptr, [lanes, operation = operation](void*) { lanes->abandon(*operation); }) {}
};

// ---- queries ---------------------------------------------------------------------------

asio::awaitable<Result<ModelConfigResponseRecord>> fetch_model_config(PlatformClient client,
                                                                      platform::BlockingPool pool,
                                                                      std::string model_key) {
  platform::GetModelConfigVariables variables{model_key};
  auto reply = co_await platform::execute_get_model_config_with_retry(std::move(client), std::move(pool),
                                                                      std::move(variables));
  if (!reply)
    co_return failure<ModelConfigResponseRecord>("Failed to get model config: " + reply.error().display());
  if (!reply->model) co_return failure<ModelConfigResponseRecord>("Model '" + model_key + "' not found");
  auto record = model_config_from_reply(model_key, *reply->model);
  if (!record) co_return failure<ModelConfigResponseRecord>(std::move(record).error());
  co_return std::move(*record);
}

asio::awaitable<Result<GraderRecord>> fetch_grader_config(PlatformClient client, platform::BlockingPool pool,
                                                          std::string grader_key, std::string project) {
  platform::GetGraderVariables variables{grader_key, std::move(project)};
  auto reply = co_await platform::execute_get_grader_with_retry(std::move(client), std::move(pool),
                                                                std::move(variables));
  if (!reply) co_return failure<GraderRecord>("Failed to get grader: " + reply.error().display());
  auto grader = grader_from_reply(std::move(grader_key), reply->grader);
  if (!grader) co_return failure<GraderRecord>("Failed to convert grader config: " + grader.error());
  co_return std::move(*grader);
}

struct DatasetFound {
  platform::GetDatasetDataset dataset;
  url::Url download_url;
};

/// The dataset's record and the URL its content comes from: the endpoint followed by the platform's
/// `downloadUrl`, with the query pair format=recipe.
asio::awaitable<Result<DatasetFound>> look_up_dataset(const PlatformClient& client,
                                                      const platform::BlockingPool& pool,
                                                      const std::string& dataset_key,
                                                      const std::string& project, const url::Url& endpoint) {
  platform::GetDatasetVariables variables{dataset_key, project};
  auto reply = co_await platform::execute_get_dataset_with_retry(client, pool, std::move(variables));
  if (!reply) {
    co_return failure<DatasetFound>(fmt::format("Failed to get dataset '{}' for project '{}' from {}: {}",
                                                dataset_key, project, endpoint_base(endpoint),
                                                reply.error().display()));
  }
  if (!reply->dataset) {
    co_return failure<DatasetFound>(
        fmt::format("Dataset '{}' not found for project '{}'", dataset_key, project));
  }
  auto url = platform::join_download_url(endpoint, reply->dataset->downloadUrl);
  if (!url) {
    co_return failure<DatasetFound>("Failed to parse download URL: " +
                                    std::string(url::parse_error_text(url.error())));
  }
  url->append_query_pair("format", "recipe");
  co_return DatasetFound{std::move(*reply->dataset), std::move(*url)};
}

asio::awaitable<Result<DatasetConfigResponseRecord>> fetch_dataset_config(PlatformClient client,
                                                                          platform::BlockingPool pool,
                                                                          std::string dataset_key,
                                                                          std::string project,
                                                                          url::Url endpoint) {
  auto found = co_await look_up_dataset(client, pool, dataset_key, project, endpoint);
  if (!found) co_return std::move(found).error();
  co_return dataset_config_from_reply(found->dataset, std::string(found->download_url.href()));
}

asio::awaitable<Result<DatasetConfigResponseRecord>> download_dataset_to_path(
    PlatformClient client, platform::BlockingPool pool, std::string dataset_key, std::string project,
    url::Url endpoint, std::string dest_path) {
  auto found = co_await look_up_dataset(client, pool, dataset_key, project, endpoint);
  if (!found) co_return std::move(found).error();
  auto downloaded =
      co_await platform::download_to_file_with_retry(client, pool, found->download_url, dest_path);
  if (!downloaded) {
    co_return failure<DatasetConfigResponseRecord>("Failed to download dataset: " +
                                                   downloaded.error().display());
  }
  co_return dataset_config_from_reply(found->dataset, std::move(dest_path));
}

/// GetArtifact for an artifact that must exist; the messages name the id as the caller wrote it.
asio::awaitable<Result<platform::GetArtifactArtifact>> find_artifact(const PlatformClient& client,
                                                                     const platform::BlockingPool& pool,
                                                                     const std::string& project,
                                                                     const std::string& id_text,
                                                                     const codec::Uuid& id) {
  auto reply = co_await platform::get_artifact(client, pool, project, id);
  if (!reply) {
    co_return failure<platform::GetArtifactArtifact>(
        fmt::format("Failed to get artifact '{}': {}", id_text, reply.error().display()));
  }
  if (!reply->artifact)
    co_return failure<platform::GetArtifactArtifact>("Artifact '" + id_text + "' not found");
  co_return std::move(*reply->artifact);
}

asio::awaitable<Result<std::string>> fetch_checkpoint_metadata(PlatformClient client,
                                                               platform::BlockingPool pool,
                                                               std::string project, std::string id_text,
                                                               codec::Uuid id) {
  auto artifact = co_await find_artifact(client, pool, project, id_text, id);
  if (!artifact) co_return std::move(artifact).error();
  if (!std::holds_alternative<platform::Case<"CHECKPOINT">>(
          static_cast<const platform::ArtifactKind::variant&>(artifact->kind))) {
    co_return failure<std::string>(fmt::format("Artifact '{}' is not a checkpoint (kind: {})", id_text,
                                               platform::kind_text(artifact->kind)));
  }
  std::string text;
  {
    codec::JsonWriter writer(text);
    codec::write_json_value(writer, artifact->metadata);
  }
  co_return text;
}

asio::awaitable<Result<void>> download_artifact_to_path(PlatformClient client, platform::BlockingPool pool,
                                                        std::string project, url::Url endpoint,
                                                        std::string id_text, std::string dest_path) {
  std::string why;
  auto id = codec::parse_uuid(id_text, &why);
  if (!id) co_return failure<void>("Invalid artifact_id: " + why);
  auto artifact = co_await find_artifact(client, pool, project, id_text, *id);
  if (!artifact) co_return std::move(artifact).error();
  if (!artifact->downloadUrl) co_return failure<void>("Artifact '" + id_text + "' has no download URL");
  // The artifact's kind plays no part: any artifact with a download URL is downloaded.
  auto failed = [&](const PlatformClientError& e) {
    return failure<void>(fmt::format("Failed to download artifact '{}': {}", id_text, e.display()));
  };
  auto url = platform::join_download_url(endpoint, *artifact->downloadUrl);
  if (!url) co_return failed(PlatformClientError{PlatformClientError::UrlParse{url.error()}});
  auto downloaded =
      co_await platform::download_to_file_with_retry(client, pool, std::move(*url), std::move(dest_path));
  if (!downloaded) co_return failed(downloaded.error());
  co_return Result<void>{};
}

asio::awaitable<Result<std::string>> fetch_recipe_download_url(PlatformClient client,
                                                               platform::BlockingPool pool,
                                                               std::string project, std::string recipe_key) {
  platform::GetRecipeVariables variables{std::move(project), recipe_key};
  auto reply = co_await platform::execute_get_recipe_with_retry(client, pool, std::move(variables));
  if (!reply) {
    co_return failure<std::string>(
        fmt::format("Failed to get recipe '{}': {}", recipe_key, reply.error().display()));
  }
  if (!reply->customRecipe) co_return failure<std::string>("Recipe '" + recipe_key + "' not found");
  if (!reply->customRecipe->downloadUrl) {
    co_return failure<std::string>("Recipe '" + recipe_key + "' does not have a download URL");
  }
  co_return std::move(*reply->customRecipe->downloadUrl);
}

// ---- heartbeat loop ------------------------------------------------------------------------

/// What the heartbeat task owns: its own share of the task runtime, so that it goes on after the client
/// object is released, until it is stopped, its job completes, it fails ten times in a row or the process
/// exits. When it ends holding the runtime's last share, the runtime ends on its own worker thread, which
/// it allows (its threads are left to end by themselves).
struct HeartbeatTask {
  // Released last: process exit waits for it, and nothing of the task may be left by then.
  HeartbeatRegistration registration;
  std::shared_ptr<runtime::Runtime> runtime;
  PlatformClient client;
  platform::BlockingPool pool;
  codec::Uuid job_id;
  std::uint64_t interval_s = 0;
  std::shared_ptr<CancelToken> token;
};

/// The end of a wait of `interval_s` seconds from now; an interval beyond the clock's range waits 30
/// years of 365 days.
std::chrono::steady_clock::time_point deadline_after(std::uint64_t interval_s) {
  using namespace std::chrono;
  constexpr std::uint64_t kFarFuture = 946'080'000;
  const auto now = steady_clock::now();
  const auto room =
      static_cast<std::uint64_t>(duration_cast<seconds>(steady_clock::time_point::max() - now).count());
  return now + seconds(interval_s <= room ? interval_s : kFarFuture);
}

bool coin_flip() {
  thread_local std::minstd_rand random(std::random_device{}());
  return (random() & 1) != 0;
}

/// Waits for the interval to pass or the token to be cancelled; true when the interval came first.
/// When both are due, either may be taken.
asio::awaitable<bool> wait_interval(CancelToken& token, std::uint64_t interval_s) {
  auto executor = co_await asio::this_coro::executor;
  const auto deadline = deadline_after(interval_s);
  auto timer = std::make_shared<asio::steady_timer>(executor, deadline);
  token.set_waker([executor, weak = std::weak_ptr<asio::steady_timer>(timer)] {
    asio::post(executor, [weak] {
      if (auto t = weak.lock()) t->cancel();
    });
  });
  // However the wait ends (also by the task's cancellation at process exit), the token forgets the waker.
  std::unique_ptr<CancelToken, void (*)(CancelToken*)> forget(&token,
                                                              [](CancelToken* t) { t->clear_waker(); });
  for (;;) {
    const bool cancelled = token.cancelled();
    const bool due = std::chrono::steady_clock::now() >= deadline;
    if (cancelled || due) co_return cancelled && due ? coin_flip() : due;
    boost::system::error_code ignored;
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
}

asio::awaitable<void> run_job_heartbeat_loop(HeartbeatTask task) {
  constexpr std::uint32_t kFailureLimit = 10;
  std::uint32_t failures = 0;
  for (;;) {
    platform::UpdateJobProgressVariables heartbeat{
        task.job_id,
        platform::JobProgressEventInput(platform::Case<"heartbeat", platform::PlaceholderInput>{})};
    auto sent = co_await platform::execute_update_job_progress_with_retry(task.client, task.pool,
                                                                          std::move(heartbeat));
    // Cancelled by process exit: the send was cut short, and nothing more is to be said.
    const auto cancelled = (co_await asio::this_coro::cancellation_state).cancelled();
    if (cancelled != asio::cancellation_type::none) co_return;
    if (sent) {
      failures = 0;  // whatever `success` and `message` say
    } else {
      ++failures;
      VLOG_WARN(kLogTarget, "unable to send heartbeat", telemetry::field("consecutive_failures", failures));
      if (failures >= kFailureLimit) {
        VLOG_ERROR(kLogTarget, "heartbeat loop exiting after 10 consecutive failures");
        co_return;
      }
    }
    if (!co_await wait_interval(*task.token, task.interval_s)) {
      VLOG_INFO(kLogTarget, "heartbeat loop cancelled");
      co_return;
    }
  }
}


}  // namespace

// ---- construction -----------------------------------------------------------------------

namespace {

/// One of the client's two runtimes. Its worker threads start with its first task (the blocking runtime
/// never has any: its calls are driven by their callers); its pool grows to `blocking_threads` threads,
/// each ending after 10 s without work. A grader query's task waits for the interpreter lock on a worker
/// thread, so queued work must wake the other one.
std::shared_ptr<runtime::Runtime> make_runtime(unsigned blocking_threads) {
  return runtime::Runtime::start({.thread_name = std::string(kThreadName),
                                  .worker_threads = kWorkerThreads,
                                  .blocking_threads = blocking_threads,
                                  .blocking_keep_alive = std::chrono::seconds(10),
                                  .lazy_workers = true,
                                  .handlers_may_block = true});
}

}  // namespace

boost::system::result<ControlPlanePtr, BuildError> build_control_plane(std::string_view api_endpoint,
                                                                       std::string api_token,
                                                                       std::string project) {
  // The task runtime's pool is bounded by its lanes (64 jobs of awaited queries, 16 more of abandoned ones
  // beside those that were running when they were abandoned, and the heartbeats); its own bound is a
  // safety net only.
  auto task_runtime = make_runtime(1024);
  auto endpoint = url::Url::parse(api_endpoint);
  if (!endpoint) return BuildError{endpoint.error(), {}};
  // An absolute path: the base keeps the endpoint's origin and drops its path, query and fragment.
  auto base = url::Url::parse("/api/", *endpoint);
  if (!base)
    return BuildError{std::nullopt,
                      "Failed to build API URL: " + std::string(url::parse_error_text(base.error()))};
  using std::chrono::seconds;
  auto client = platform::new_platform_client(*base, std::move(api_token),
                                              platform::RetryConfig{seconds(1), seconds(30), 5});
  if (!client) return BuildError{std::nullopt, std::move(client.error().message)};
  auto blocking_runtime = make_runtime(64);
  return ControlPlanePtr(new ControlPlane(std::move(*client), std::move(project), std::move(*endpoint),
                                          std::move(task_runtime), std::move(blocking_runtime)));
}

std::string describe(const ControlPlane& plane) {
  // The endpoint's password is a secret like the token: shown as "***".
  return fmt::format("ControlPlaneClient(api_endpoint={}, project={})", plane.api_endpoint.display(),
                     plane.project);
}

// ---- blocking operations --------------------------------------------------------------------

Result<void> send_job_progress_event(const ControlPlane& plane, const codec::Uuid& job_id,
                                     platform::JobProgressEventInput event) {
  const bool completes = std::holds_alternative<platform::Case<"complete", platform::PlaceholderInput>>(
      static_cast<const platform::JobProgressEventInput::variant&>(event));
  platform::UpdateJobProgressVariables variables{job_id, std::move(event)};
  auto sent = block_on(platform::execute_update_job_progress_with_retry(
      plane.client, pool_of(*plane.blocking_runtime), std::move(variables)));
  if (!sent) return failure<void>("Failed to update job progress: " + sent.error().display());
  // A completed job needs no heartbeat any more, whichever client started it.
  if (completes) stop_heartbeats_of(job_id);
  return {};
}

Result<std::string> upload_file(const ControlPlane& plane, std::string file_path, std::string content_type) {
  auto file = platform::open_upload_file(std::move(file_path));
  if (!file) return failure<std::string>(std::move(file.error().message));
  auto uploaded = block_on(platform::upload_file_chunked(plane.client, pool_of(*plane.blocking_runtime),
                                                         std::move(*file), std::move(content_type)));
  if (!uploaded) return failure<std::string>(std::move(uploaded.error().message));
  return std::move(*uploaded);
}

Result<void> download_file(const ControlPlane& plane, std::string url, std::string dest_path) {
  auto downloaded = block_on(platform::download_url_to_file(plane.client, pool_of(*plane.blocking_runtime),
                                                            std::move(url), std::move(dest_path)));
  if (!downloaded) return failure<void>("Failed to download file: " + downloaded.error().display());
  return {};
}

Result<DatasetConfigResponseRecord> download_dataset(const ControlPlane& plane, std::string dataset_key,
                                                     std::string dest_path) {
  return block_on(download_dataset_to_path(plane.client, pool_of(*plane.blocking_runtime),
                                           std::move(dataset_key), plane.project, plane.api_endpoint,
                                           std::move(dest_path)));
}

Result<void> download_artifact(const ControlPlane& plane, std::string artifact_id, std::string dest_path) {
  return block_on(download_artifact_to_path(plane.client, pool_of(*plane.blocking_runtime), plane.project,
                                            plane.api_endpoint, std::move(artifact_id),
                                            std::move(dest_path)));
}

Result<std::string> get_recipe_download_url(const ControlPlane& plane, std::string recipe_key) {
  return block_on(fetch_recipe_download_url(plane.client, pool_of(*plane.blocking_runtime), plane.project,
                                            std::move(recipe_key)));
}

Result<std::string> get_checkpoint_metadata(const ControlPlane& plane, std::string artifact_id,
                                            const codec::Uuid& id) {
  return block_on(fetch_checkpoint_metadata(plane.client, pool_of(*plane.blocking_runtime), plane.project,
                                            std::move(artifact_id), id));
}

// ---- queries ----------------------------------------------------------------------------------

QueryAwaiter spawn_model_config(const ControlPlane& plane, std::string model_key,
                                std::function<void(Result<ModelConfigResponseRecord>)> done) {
  QuerySpot spot(plane.task_lanes);
  spawn_task(*plane.task_runtime,
             fetch_model_config(plane.client, plane.task_lanes->pool(spot.operation), std::move(model_key)),
             std::move(done));
  return std::move(spot.awaiter);
}

QueryAwaiter spawn_dataset_config(const ControlPlane& plane, std::string dataset_key,
                                  std::function<void(Result<DatasetConfigResponseRecord>)> done) {
  QuerySpot spot(plane.task_lanes);
  spawn_task(*plane.task_runtime,
             fetch_dataset_config(plane.client, plane.task_lanes->pool(spot.operation),
                                  std::move(dataset_key), plane.project, plane.api_endpoint),
             std::move(done));
  return std::move(spot.awaiter);
}

QueryAwaiter spawn_grader_config(const ControlPlane& plane, std::string grader_key,
                                 std::function<void(Result<GraderRecord>)> done) {
  QuerySpot spot(plane.task_lanes);
  spawn_task(*plane.task_runtime,
             fetch_grader_config(plane.client, plane.task_lanes->pool(spot.operation), std::move(grader_key),
                                 plane.project),
             std::move(done));
  return std::move(spot.awaiter);
}

// ---- heartbeat ----------------------------------------------------------------------------------

Result<void> start_heartbeat(const ControlPlane& plane, const codec::Uuid& job_id, std::uint64_t interval_s) {
  auto executor = runtime::task_executor(*plane.task_runtime);
  if (!executor) return failure<void>(std::move(executor).error());
  auto token = std::make_shared<CancelToken>();
  {
    HeartbeatSlot& slot = *plane.heartbeat_slot;
    std::lock_guard lock(slot.mutex);
    slot.token->cancel();
    slot.token = token;
  }
  // On a strand of its own, where process exit's cancellation reaches it.
  auto exit =
      std::make_shared<HeartbeatExit>(job_id, [token] { token->cancel(); }, asio::make_strand(*executor));
  // Its own lane: the heartbeat never waits behind queries.
  HeartbeatTask task{register_heartbeat(exit),
                     plane.task_runtime,
                     plane.client,
                     plane.task_lanes->pool(BlockingLanes::heartbeat()),
                     job_id,
                     interval_s,
                     std::move(token)};
  asio::co_spawn(exit->strand, run_job_heartbeat_loop(std::move(task)),
                 asio::bind_cancellation_slot(exit->signal.slot(), asio::detached));
  return {};
}

void stop_heartbeat(const ControlPlane& plane) {
  HeartbeatSlot& slot = *plane.heartbeat_slot;
  std::lock_guard lock(slot.mutex);
  slot.token->cancel();
}

}  // namespace velmora::control_plane
