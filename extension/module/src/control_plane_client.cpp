// The Python class `ControlPlaneClient`: construction, its method table, the arguments of the job events,
// and the coroutines of the configuration queries.
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "bridge/host_json.hpp"
#include "bridge/lock.hpp"
#include "bridge/method.hpp"
#include "control_plane/control_plane.hpp"
#include "module_base/classes.hpp"
#include "module_base/control_plane_values.hpp"
#include "module_base/module_error.hpp"
#include "module_base/process_setup.hpp"

namespace velmora {

ControlPlaneClientRecord::~ControlPlaneClientRecord() {
  // A record without a plane has nothing to release.
  if (!plane) return;
  // In a forked child the client's runtimes and heartbeat are the parent's: left as they are.
  if (process != runtime::current_process()) {
    (void)plane.release();
    return;
  }
  // The interpreter lock is released while the plane is destroyed. Tearing it down may wait on
  // tasks that need the lock themselves, such as a grader query's callback.
  py::Unlocked unlocked;
  plane.reset();
}

/// A dataset record that a blocking method gives becomes its Python object once the lock is back (found
/// by the method declarations).
py::Ref build(DatasetConfigResponseRecord&& record) noexcept {
  return py::build_instance<DatasetConfigResponseClass>(std::move(record));
}

namespace {

using control_plane::ControlPlane;
using Self = py::Shared<ControlPlaneClientClass>;

// Every failure of this client, including argument parse failures, surfaces as HttpError.
ModuleError http_error(std::string message) {
  return ModuleError{ModuleError::HttpError{std::move(message)}};
}

/// A message outcome of the control plane as the module's outcome.
template <class T>
Expected<T> expected(control_plane::Result<T>&& outcome) {
  // For a void T there is no value to carry, hence the if constexpr branch.
  if (!outcome) return http_error(std::move(outcome.error().message));
  if constexpr (std::is_void_v<T>)
    return {};
  else
    return std::move(*outcome);
}

/// A job or artifact id in any of the UUID text forms; the failure names the argument.
Expected<codec::Uuid> parse_id(std::string_view text, std::string_view argument) {
  // parse_uuid writes its reason into why on failure. Example: job_id "abc" becomes "Invalid
  // job_id: " followed by that reason.
  std::string why;
  if (auto id = codec::parse_uuid(text, &why)) return *id;
  return http_error("Invalid " + std::string(argument) + ": " + why);
}

// ---- construction and representation ------------------------------------------------------

Expected<ControlPlaneClientRecord> make_control_plane_client(std::string api_endpoint, std::string api_token,
                                                             std::string project) noexcept {
  // The same one-time setup as get_client, done before the plane's clients are built.
  init_tracing_and_tls_once();
  auto built = control_plane::build_control_plane(api_endpoint, std::move(api_token), std::move(project));
  if (!built) {
    // A bad endpoint URL becomes UrlParseError with its kind, and every other build failure
    // becomes HttpError with the message.
    if (auto kind = built.error().url_error) return ModuleError{ModuleError::UrlParseError{*kind}};
    return http_error(std::move(built.error().message));
  }
  return ControlPlaneClientRecord(std::move(*built));
}

PyObject* control_plane_client_repr(PyObject* object) noexcept {
  auto self = Self::take(object);
  if (!self) return nullptr;
  // The repr text comes wholly from control_plane::describe of the plane.
  return py::str(control_plane::describe(*self->plane)).release();
}

// ---- arguments of the job events ---------------------------------------------------------------

/// A JSON argument (`metadata`, `model_checkpoint_names`, `user_data`), converted while the arguments are
/// bound, under the interpreter lock. A refusal is kept, not raised: the method reports it after the
/// checks that come before it.
struct StrictJson {
  // The converted JSON. It is not used when fault is set.
  codec::JsonValue value;
  // The converter's message, set only when conversion refused the object.
  std::optional<std::string> fault;
};

bool from_python(PyObject* object, StrictJson& out) noexcept {
  std::string fault;
  // fault is assigned only on refusal, so it stays empty when conversion succeeds.
  if (!py::strict_value_to_json(object, out.value, fault)) out.fault = std::move(fault);
  return true;
}

/// The artifact kind named by `kind` in any letter case.
std::optional<platform::ArtifactKind> artifact_kind(std::string_view kind) {
  // Lowercases ASCII letters only; any other byte at or above 0x80 rejects the whole name.
  // Example: "Eval" becomes "eval" and maps to EVALUATION.
  std::string lower;
  for (size_t i = 0; i < kind.size(); ++i) {
    const auto c = static_cast<unsigned char>(kind[i]);
    if (c >= 'A' && c <= 'Z') {
      lower += static_cast<char>(c - 'A' + 'a');
    } else if (kind.substr(i, 3) == "\xE2\x84\xAA") {
      lower += 'k';  // KELVIN SIGN, the one character outside ASCII whose lower case is an ASCII letter
      // This skips two bytes, and together with the loop's ++i it passes all three bytes that were
      // matched.
      i += 2;
    } else if (c >= 0x80) {
      return std::nullopt;
    } else {
      lower += static_cast<char>(c);
    }
  }
  using platform::Case;
  // Both "eval" and "evaluation" map to EVALUATION. Any name outside these six gives nullopt,
  // which register_job_artifact reports as an invalid kind.
  if (lower == "eval" || lower == "evaluation") return Case<"EVALUATION">{};
  if (lower == "custom") return Case<"CUSTOM">{};
  if (lower == "dataset") return Case<"DATASET">{};
  if (lower == "model") return Case<"MODEL">{};
  if (lower == "checkpoint") return Case<"CHECKPOINT">{};
  return std::nullopt;
}

// ---- job events (blocking) ------------------------------------------------------------------------

using Stage = std::tuple<std::string, int32_t, std::optional<std::string>>;
using platform::Case;
using platform::JobProgressEventInput;
using platform::PlaceholderInput;

// The shared path for events with no other argument checks: parse the job id, send one progress
// event, and map a failure to HttpError.
Expected<void> send_event(const ControlPlaneClientRecord& client, const std::string& job_id,
                          JobProgressEventInput event) {
  auto job = parse_id(job_id, "job_id");
  if (!job) return std::move(job).error();
  return expected(control_plane::send_job_progress_event(*client.plane, *job, std::move(event)));
}

Expected<void> register_job_stages(const ControlPlaneClientRecord& client, const std::string& job_id,
                                   const std::vector<Stage>& stages) noexcept {
  platform::RegisterStagesInput input;
  input.stages.reserve(stages.size());
  // Each (key, id, parent) tuple becomes one stage, in the given order; a None parent stays empty.
  for (const auto& [key, id, parent] : stages) input.stages.push_back({key, id, parent});
  return send_event(client, job_id, Case<"registerStages", platform::RegisterStagesInput>{std::move(input)});
}

Expected<void> update_job_progress(const ControlPlaneClientRecord& client, const std::string& job_id,
                                   const std::string& stage_key, std::optional<int32_t> total_num_samples,
                                   std::optional<int32_t> processed_num_samples,
                                   const std::optional<std::string>& monitoring_link,
                                   const std::optional<std::vector<std::string>>& checkpoints) noexcept {
  // The samples, monitoring link and checkpoints all stay optional and are passed through
  // unchanged.
  platform::TrainProgressInput train{monitoring_link, total_num_samples, processed_num_samples, checkpoints};
  // Only the train part of the progress is filled; its second member is sent empty.
  platform::UpdateProgressInput input{stage_key, {std::move(train), std::nullopt}};
  return send_event(client, job_id, Case<"updateProgress", platform::UpdateProgressInput>{std::move(input)});
}

Expected<void> report_job_error(const ControlPlaneClientRecord& client, const std::string& job_id,
                                const std::string& error) noexcept {
  // The error text is sent unchanged.
  return send_event(client, job_id, Case<"reportError", platform::ReportErrorInput>{{error}});
}

Expected<void> register_job_artifact(const ControlPlaneClientRecord& client, const std::string& job_id,
                                     const std::string& artifact_id, const std::string& name,
                                     const std::string& kind, const std::optional<StrictJson>& metadata,
                                     const std::optional<std::string>& session_id,
                                     const std::optional<std::string>& processing_mode) noexcept {
  // The checks run in order: job id, artifact id, kind, processing mode, metadata. The first
  // failure is the one reported, so a bad job_id hides a bad metadata. Example: kind "Model" with
  // processing_mode "on_completion" sends MODEL with an empty mode.
  auto job = parse_id(job_id, "job_id");
  if (!job) return std::move(job).error();
  auto artifact = parse_id(artifact_id, "artifact_id");
  if (!artifact) return std::move(artifact).error();
  auto artifact_kind_sent = artifact_kind(kind);
  if (!artifact_kind_sent) return http_error("Invalid artifact kind: " + kind);
  std::optional<platform::ProcessingMode> mode;
  // Comparing an empty optional with a string gives false, so None skips both branches and leaves
  // mode empty.
  if (processing_mode == "on_registration") {
    mode = Case<"ON_REGISTRATION">{};
  } else if (processing_mode && processing_mode != "on_completion") {
    // "on_completion" is the platform's default: it goes as null, like None.
    return http_error("Invalid processing_mode: " + *processing_mode);
  }
  // The metadata fault is reported only here, after the id, kind and mode checks.
  if (metadata && metadata->fault) return http_error("Invalid metadata: " + *metadata->fault);
  // metadata arrives by const reference, so its JSON value is copied into the input.
  platform::RegisterArtifactInput input{*artifact,
                                        name,
                                        std::move(*artifact_kind_sent),
                                        metadata ? std::optional(metadata->value) : std::nullopt,
                                        session_id,
                                        std::move(mode)};
  return expected(control_plane::send_job_progress_event(
      *client.plane, *job, Case<"registerArtifact", platform::RegisterArtifactInput>{std::move(input)}));
}

Expected<void> report_checkpoint(const ControlPlaneClientRecord& client, const std::string& job_id,
                                 const std::string& artifact_id, int64_t step, double completion_percentage,
                                 const StrictJson& model_checkpoint_names, const StrictJson& user_data,
                                 const std::optional<std::string>& stage_name) noexcept {
  // The checks run in order: job id, artifact id, then the checkpoint names' conversion and shape,
  // then user_data.
  auto job = parse_id(job_id, "job_id");
  if (!job) return std::move(job).error();
  auto artifact = parse_id(artifact_id, "artifact_id");
  if (!artifact) return std::move(artifact).error();
  if (model_checkpoint_names.fault)
    return http_error("Invalid model_checkpoint_names: " + *model_checkpoint_names.fault);
  // Only model_checkpoint_names must be a JSON object, so a list such as [1] fails here; user_data
  // may hold any JSON value.
  if (!model_checkpoint_names.value.as_object())
    return http_error("model_checkpoint_names must be a JSON object");
  if (user_data.fault) return http_error("Invalid user_data: " + *user_data.fault);
  platform::ReportCheckpointInput input{
      *artifact, step, completion_percentage, model_checkpoint_names.value, user_data.value, stage_name};
  return expected(control_plane::send_job_progress_event(
      *client.plane, *job, Case<"reportCheckpoint", platform::ReportCheckpointInput>{std::move(input)}));
}

Expected<void> mark_running(const ControlPlaneClientRecord& client, const std::string& job_id) noexcept {
  // markRunning and complete carry an empty placeholder payload; only the event case tells them
  // apart.
  return send_event(client, job_id, Case<"markRunning", PlaceholderInput>{});
}

Expected<void> complete_job(const ControlPlaneClientRecord& client, const std::string& job_id) noexcept {
  return send_event(client, job_id, Case<"complete", PlaceholderInput>{});
}

// ---- heartbeat -----------------------------------------------------------------------------------

Expected<void> job_heartbeat(const Self& self, std::string job_id, uint64_t interval_s) noexcept {
  // Unlike the event methods, this one is not wrapped in py::unlocked in the method table. The
  // interval is passed on in seconds.
  auto job = parse_id(job_id, "job_id");
  if (!job) return std::move(job).error();
  return expected(control_plane::start_heartbeat(*self->plane, *job, interval_s));
}

// Acts on the plane's single heartbeat and takes no job id.
void stop_heartbeat(const Self& self) noexcept { control_plane::stop_heartbeat(*self->plane); }

// ---- files, datasets, artifacts, recipes --------------------------------------------------------------

Expected<std::string> upload_file(const ControlPlaneClientRecord& client, std::string file_path,
                                  std::string content_type) noexcept {
  // The file and URL methods block inside the plane. The method table wraps them in py::unlocked,
  // so the work runs without the interpreter lock.
  return expected(control_plane::upload_file(*client.plane, std::move(file_path), std::move(content_type)));
}

Expected<std::string> get_recipe_download_url(const ControlPlaneClientRecord& client,
                                              std::string recipe_key) noexcept {
  return expected(control_plane::get_recipe_download_url(*client.plane, std::move(recipe_key)));
}

Expected<void> download_file(const ControlPlaneClientRecord& client, std::string url,
                             std::string dest_path) noexcept {
  return expected(control_plane::download_file(*client.plane, std::move(url), std::move(dest_path)));
}

Expected<DatasetConfigResponseRecord> download_dataset(const ControlPlaneClientRecord& client,
                                                       std::string dataset_key,
                                                       std::string dest_path) noexcept {
  // The returned record becomes a Python object in build() once the lock is taken back.
  return expected(
      control_plane::download_dataset(*client.plane, std::move(dataset_key), std::move(dest_path)));
}

Expected<std::string> get_checkpoint_metadata(const ControlPlaneClientRecord& client,
                                              std::string artifact_id) noexcept {
  // The id is only validated here; the text form of artifact_id is also passed on.
  auto id = parse_id(artifact_id, "artifact_id");
  if (!id) return std::move(id).error();
  return expected(control_plane::get_checkpoint_metadata(*client.plane, std::move(artifact_id), *id));
}

Expected<void> download_artifact(const ControlPlaneClientRecord& client, std::string artifact_id,
                                 std::string dest_path) noexcept {
  // Unlike get_checkpoint_metadata, the id is not parsed here; it reaches the plane exactly as
  // given.
  return expected(
      control_plane::download_artifact(*client.plane, std::move(artifact_id), std::move(dest_path)));
}

// ---- the configuration queries -----------------------------------------------------------------------

/// What a query task hands to its coroutine: the outcome, and the waker of the coroutine's latest poll.
template <class Outcome>
struct QuerySlot {
  // Guards outcome, waker and abandoned, which the task's thread and the coroutine both touch.
  std::mutex mutex;
  std::optional<Outcome> outcome;
  py::WakeHandle waker;
  // Set by the coroutine's destructor; from then on, complete drops every outcome.
  bool abandoned = false;

  /// Keeps the outcome for the coroutine and wakes it; once the coroutine has gone, drops it here. An
  /// outcome holding Python objects arrives with the interpreter lock held.
  void complete(Outcome value) {
    // The waker is taken out under the mutex and called after it is released, so wake never runs
    // while the mutex is held.
    py::WakeHandle wake;
    {
      std::lock_guard lock(mutex);
      // Returning here destroys value on the completing side, since the coroutine is gone.
      if (abandoned) return;
      outcome.emplace(std::move(value));
      // Only the waker of the latest poll is woken. Moving it out clears it, so it fires at most
      // once.
      wake = std::move(waker);
    }
    if (wake) wake->wake();
  }
};

/// The coroutine of one query: the task starts at the first poll, and the coroutine keeps its client
/// object until the outcome is delivered. Dropped early, it leaves the task running and its outcome
/// unread.
template <class Query>
class QueryOperation final : public py::Operation {
 public:
  using Outcome = typename Query::Outcome;

  QueryOperation(Self self, std::string key)
      : self_(std::move(self)), key_(std::move(key)), slot_(std::make_shared<QuerySlot<Outcome>>()) {}

  // An outcome that arrived but was never read is swapped into unread. unread is declared before
  // the lock guard, so it is destroyed after the mutex is released.
  ~QueryOperation() override {
    std::optional<Outcome> unread;  // released here, under the interpreter lock
    std::lock_guard lock(slot_->mutex);
    slot_->abandoned = true;
    unread.swap(slot_->outcome);
    slot_->waker.reset();
  }

  py::Poll poll(const py::WakeHandle& waker) override {
    // The task is spawned at the first poll only, so a query coroutine that is never awaited
    // starts nothing.
    if (!started_) {
      // Made in the parent, awaited in a forked child: the client's runtime is not there.
      if (!usable_here(*self_)) return py::Poll::failed();
      started_ = true;
      // key_ is moved into the task and used only here. The callback holds the slot by shared_ptr,
      // so the slot outlives a coroutine that is dropped early.
      awaiter_ = Query::spawn(*self_->plane, std::move(key_),
                              [slot = slot_](auto outcome) { Query::complete(*slot, std::move(outcome)); });
    }
    std::optional<Outcome> outcome;
    {
      // Taking the outcome or storing the waker happens under one lock. A completion that races
      // this check either leaves its outcome to be taken or finds the new waker.
      std::lock_guard lock(slot_->mutex);
      if (slot_->outcome)
        outcome.swap(slot_->outcome);
      else
        slot_->waker = waker;
    }
    if (!outcome) return py::Poll::pending();
    // The client handle and the awaiter are released before delivery, so a finished coroutine
    // keeps neither.
    self_.reset();
    awaiter_.reset();
    return Query::deliver(std::move(*outcome));
  }

 private:
  Self self_;
  std::string key_;
  std::shared_ptr<QuerySlot<Outcome>> slot_;
  // Released with the coroutine before its outcome came, it leaves the task running as an abandoned one.
  control_plane::QueryAwaiter awaiter_;
  bool started_ = false;
};

/// A query whose task gives a record, wrapped in an instance of class `C` when delivered.
template <class C, auto Spawn>
struct RecordQuery {
  using Outcome = control_plane::Result<typename C::Record>;
  static control_plane::QueryAwaiter spawn(const ControlPlane& plane, std::string key,
                                           std::function<void(Outcome)> done) {
    // Spawn is the control_plane spawner given as the template argument; done runs when the task
    // ends.
    return Spawn(plane, std::move(key), std::move(done));
  }
  static void complete(QuerySlot<Outcome>& slot, Outcome outcome) { slot.complete(std::move(outcome)); }
  // A failed outcome is raised as HttpError. A success wraps the record in a new C instance, and a
  // null object is reported as failed.
  static py::Poll deliver(Outcome outcome) {
    if (!outcome) {
      module_error_to_exception(http_error(std::move(outcome.error().message)));
      return py::Poll::failed();
    }
    py::Ref object = py::build_instance<C>(std::move(*outcome));
    return object ? py::Poll::ready(std::move(object)) : py::Poll::failed();
  }
};

using ModelQuery = RecordQuery<ModelConfigResponseClass, control_plane::spawn_model_config>;
using DatasetQuery = RecordQuery<DatasetConfigResponseClass, control_plane::spawn_dataset_config>;

/// The grader query: its task ends on the runtime's worker thread by handing the grader to the host
/// package's grader model, under the interpreter lock.
struct GraderQuery {
  using Outcome = Expected<py::Ref>;
  static control_plane::QueryAwaiter spawn(const ControlPlane& plane, std::string key,
                                           std::function<void(Outcome)> done) {
    // The record is converted on the runtime's worker thread inside this callback, so the outcome
    // handed to the slot already holds a Python reference.
    return control_plane::spawn_grader_config(
        plane, std::move(key), [done = std::move(done)](control_plane::Result<GraderRecord> grader) {
          if (!grader) {
            done(http_error(std::move(grader.error().message)));
            return;
          }
          // The interpreter lock is held only for the conversion below.
          py::LockedUnlessExiting lock;
          // Once the interpreter exits, the grader model is out of reach and nobody awaits the query.
          if (!lock) {
            done(http_error("Join error: task was cancelled"));
            return;
          }
          // grader_to_host already gives an Expected<py::Ref>, so it is handed on unchanged.
          done(grader_to_host(*grader));
        });
  }
  static void complete(QuerySlot<Outcome>& slot, Outcome outcome) { slot.complete(std::move(outcome)); }
  static py::Poll deliver(Outcome outcome) {
    if (!outcome) {
      // The error is already a ModuleError and is raised as it is, without being turned into
      // HttpError.
      module_error_to_exception(std::move(outcome).error());
      return py::Poll::failed();
    }
    return py::Poll::ready(std::move(*outcome));
  }
};

py::Async get_grader_config(Self self, std::string grader_key) noexcept {
  // Each query method only builds the coroutine; the client handle is moved in and held until
  // delivery.
  return std::make_unique<QueryOperation<GraderQuery>>(std::move(self), std::move(grader_key));
}

py::Async get_dataset_config(Self self, std::string dataset_key) noexcept {
  return std::make_unique<QueryOperation<DatasetQuery>>(std::move(self), std::move(dataset_key));
}

py::Async get_model_config(Self self, std::string model_key) noexcept {
  return std::make_unique<QueryOperation<ModelQuery>>(std::move(self), std::move(model_key));
}

// ---- the class -----------------------------------------------------------------------------------------

using M = py::Methods<ControlPlaneClientClass>;
// The event and file methods are wrapped in py::unlocked, the three config queries return
// coroutines, and the heartbeat pair runs directly. The argument texts give the defaults, for
// example content_type as application/octet-stream.
PyMethodDef control_plane_client_methods[] = {
    M::def<"get_grader_config", get_grader_config, "grader_key",
           "Returns a `TessarinGrader` Pydantic model instance directly.">,
    M::def<"get_dataset_config", get_dataset_config, "dataset_key">,
    M::def<"get_model_config", get_model_config, "model_key">,
    M::def<"register_job_stages", py::unlocked<register_job_stages>, "job_id, stages">,
    M::def<"update_job_progress", py::unlocked<update_job_progress>,
           "job_id, stage_key, total_num_samples=None, processed_num_samples=None, monitoring_link=None, "
           "checkpoints=None">,
    M::def<"report_job_error", py::unlocked<report_job_error>, "job_id, error">,
    M::def<"register_job_artifact", py::unlocked<register_job_artifact>,
           "job_id, artifact_id, name, kind, metadata=None, session_id=None, processing_mode=None">,
    M::def<"report_checkpoint", py::unlocked<report_checkpoint>,
           "job_id, artifact_id, step, completion_percentage, model_checkpoint_names, user_data, stage_name">,
    M::def<"mark_running", py::unlocked<mark_running>, "job_id">,
    M::def<"complete_job", py::unlocked<complete_job>, "job_id">,
    M::def<"job_heartbeat", job_heartbeat, "job_id, interval_s">,
    M::def<"stop_heartbeat", stop_heartbeat>,
    M::def<"upload_file", py::unlocked<upload_file>, R"(file_path, content_type="application/octet-stream")",
           "Upload a file from a local path using chunked upload API.\n\n"
           "Reads the file in chunks to avoid loading the entire file into memory.">,
    M::def<"get_recipe_download_url", py::unlocked<get_recipe_download_url>, "recipe_key",
           "Get the download URL for a recipe by its key.">,
    M::def<"download_file", py::unlocked<download_file>, "url, dest_path",
           "Download a file from a URL and save it to the specified path.">,
    M::def<"download_dataset", py::unlocked<download_dataset>, "dataset_key, dest_path",
           "Download a dataset by its key to a local file.\n"
           "Returns the local file path where the dataset was saved.">,
    M::def<"get_checkpoint_metadata", py::unlocked<get_checkpoint_metadata>, "artifact_id",
           "Fetch checkpoint artifact metadata as a JSON string.\n\n"
           "Validates that the artifact is of kind \"checkpoint\", then returns the full\n"
           "metadata object as a JSON string for parsing on the Python side.">,
    M::def<"download_artifact", py::unlocked<download_artifact>, "artifact_id, dest_path",
           "Download an artifact file by its ID to a local path.\n\n"
           "Fetches the artifact's download URL from Tavrilon, then downloads the file.">,
    {},
};

}  // namespace

// The constructor binds three string arguments and passes them to make_control_plane_client, whose
// Expected outcome decides whether construction succeeds.
const py::ClassSpec ControlPlaneClientClass::spec{
    .constructor = py::Methods<ControlPlaneClientClass>::constructor<make_control_plane_client,
                                                                     "api_endpoint, api_token, project">,
    .repr = control_plane_client_repr,
    .methods = control_plane_client_methods,
};

}  // namespace velmora
