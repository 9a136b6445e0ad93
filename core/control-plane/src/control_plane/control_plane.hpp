// The control plane's operations on the platform, with no Python: the state of one client (its platform
// client, project, endpoint, runtimes and heartbeat slot), the job events, queries, transfers and the
// heartbeat loop. Failures are the message texts that reach Python as `VelmoraError`.
#pragma once

#include <boost/system/result.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "codec/values.hpp"
#include "control_plane/control_plane_handle.hpp"
#include "control_plane/control_plane_records.hpp"
#include "platform_api_client/variables.hpp"
#include "url/error.hpp"

namespace velmora::control_plane {

/// Why an operation failed: the text that reaches Python as `VelmoraError`.
struct Failure {
  // Not made from a bare text, so that a `Result<std::string>` takes a text as its value.
  Failure() = default;
  static Failure with(std::string message) {
    Failure failure;
    failure.message = std::move(message);
    return failure;
  }
  std::string message;
};

template <class T>
using Result = boost::system::result<T, Failure>;

/// The name of every thread of the client's runtimes (the kernel shows its first 15 bytes).
inline constexpr std::string_view kThreadName = "controle-plane-client";
/// Worker threads of each of the client's two runtimes.
inline constexpr unsigned kWorkerThreads = 2;
/// The target of the heartbeat loop's log events.
inline constexpr std::string_view kLogTarget = "velmora_client::control_plane_client";

// `ControlPlanePtr` (control_plane_handle.hpp) owns the state of one client. Releasing it stops its
// runtimes, joining their worker threads (a caller holding the interpreter lock gives it up first, since a
// query task may be waiting for it on one of them), except the task runtime while a heartbeat runs on it:
// the heartbeat holds a share of it and goes on.

/// Why a client could not be built: an endpoint that does not parse (`url_error`), or the message.
struct BuildError {
  std::optional<url::ParseErrorKind> url_error;
  std::string message;
};

/// Parses the endpoint, resolves "/api/" against it as the platform's base URL and builds the platform
/// client (retrying transient failures 5 times after 1, 2, 4, 8 and 16 seconds) and the two runtimes.
boost::system::result<ControlPlanePtr, BuildError> build_control_plane(std::string_view api_endpoint,
                                                                       std::string api_token,
                                                                       std::string project);

/// "ControlPlaneClient(api_endpoint=<normalized endpoint, its password as ***>, project=<project>)".
std::string describe(const ControlPlane& plane);

// ---- blocking operations -------------------------------------------------------------
// Each blocks the calling thread until its operation has ended; the calling thread drives it, with its
// blocking work on the pool of the runtime named. None touches Python.

/// Sends one job event (blocking runtime). Once a job is completed, every heartbeat of that job stops,
/// whichever client started it.
Result<void> send_job_progress_event(const ControlPlane& plane, const codec::Uuid& job_id,
                                     platform::JobProgressEventInput event);

/// Uploads a local file in parts (blocking runtime); gives the session id.
Result<std::string> upload_file(const ControlPlane& plane, std::string file_path, std::string content_type);
/// Downloads a URL (absolute, or resolved against the platform's base URL) to a file (blocking runtime).
Result<void> download_file(const ControlPlane& plane, std::string url, std::string dest_path);
/// Looks a dataset up and downloads it (blocking runtime); `file_path` is `dest_path`.
Result<DatasetConfigResponseRecord> download_dataset(const ControlPlane& plane, std::string dataset_key,
                                                     std::string dest_path);
/// Looks an artifact up and downloads its file (blocking runtime).
Result<void> download_artifact(const ControlPlane& plane, std::string artifact_id, std::string dest_path);
/// A custom recipe's download URL, as the platform gives it (blocking runtime).
Result<std::string> get_recipe_download_url(const ControlPlane& plane, std::string recipe_key);
/// A checkpoint artifact's metadata as compact JSON text (blocking runtime).
Result<std::string> get_checkpoint_metadata(const ControlPlane& plane, std::string artifact_id,
                                            const codec::Uuid& id);

// ---- queries run as tasks ----------------------------------------------------------------
// Each spawns its operation as a task on the task runtime and returns at once. `done` is called exactly
// once: on a worker thread of the task runtime with the outcome; with "Join error: …" where the task is
// dropped unfinished; or at once on the calling thread when the runtime cannot start.

/// Held by whoever awaits a query's outcome. Released before the outcome has come, it abandons the query:
/// the task runs on to its end (its request and retries go on), but its work no longer takes room that
/// later queries need.
using QueryAwaiter = std::shared_ptr<void>;

QueryAwaiter spawn_model_config(const ControlPlane& plane, std::string model_key,
                                std::function<void(Result<ModelConfigResponseRecord>)> done);
QueryAwaiter spawn_dataset_config(const ControlPlane& plane, std::string dataset_key,
                                  std::function<void(Result<DatasetConfigResponseRecord>)> done);
QueryAwaiter spawn_grader_config(const ControlPlane& plane, std::string grader_key,
                                 std::function<void(Result<GraderRecord>)> done);

// ---- heartbeat ---------------------------------------------------------------------------

/// Stops the running heartbeat, if any, and starts one for `job_id` on the task runtime: a heartbeat at
/// once, then one `interval_s` seconds after each send has finished, until it is stopped, replaced, its
/// job completed, ten sends in a row have failed, or the process exits. Releasing the client does not
/// stop it. Fails only when the runtime cannot start (the running heartbeat then goes on).
Result<void> start_heartbeat(const ControlPlane& plane, const codec::Uuid& job_id, std::uint64_t interval_s);
/// Stops the running heartbeat, if any; it ends at its next wait.
void stop_heartbeat(const ControlPlane& plane);

}  // namespace velmora::control_plane
