// The module's classes: one tag per class naming its Python name, its record and its spec.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "bridge/instance.hpp"
#include "control_plane/control_plane_handle.hpp"
#include "control_plane/control_plane_records.hpp"
#include "models/model_builder.hpp"
#include "models/model_state.hpp"
#include "models/session_handle.hpp"
#include "protocol/responses.hpp"
#include "protocol/turns.hpp"
#include "runtime/channel.hpp"
#include "runtime/process.hpp"

namespace velmora {

// A record that holds Python objects lists them in `python_refs` (cycle collection).

// ---- records held by instances ----------------------------------------------------

struct ToolRecord {
  std::string name;
  std::string description;
  py::Ref parameters;  // null: no parameters
  static constexpr auto python_refs = std::tuple{&ToolRecord::parameters};
};

/// A `Timings` instance holds the reply's timing record unchanged.
using TimingsRecord = protocol::Timings;

/// A duration in seconds: whole seconds plus nanoseconds / 1e9.
inline double seconds_of(const codec::Duration& d) {
  return static_cast<double>(d.secs) + static_cast<double>(d.nanos) / 1e9;
}

/// A model object's state. A `TrainingModel` instance holds the `InferenceModel` record (which the
/// inherited methods read), then its own.
using InferenceModelRecord = InferenceModelState;
using TrainingModelRecord = TrainingModelState;

/// A `VelmoraClient` holds its share of the session.
struct VelmoraClientRecord {
  SessionHandle session;
};
/// A spawn on its way: the items of its streamed reply (progress reports, then the final result), the
/// progress read so far (exactly 1.0 once complete) and the handle naming the model being spawned.
struct SpawnFutureRecord {
  protocol::GenerateParameters create_params;
  runtime::Receiver<protocol::ResponseResult> items;
  float progress = 0.0f;
  std::shared_ptr<ModelHandle> handle;
};

/// `ControlPlaneClient`: its state, released with the interpreter lock given up (the runtimes' threads
/// are joined, and a query task may be waiting for the lock on one of them).
struct ControlPlaneClientRecord {
  control_plane::ControlPlanePtr plane;
  int process = runtime::current_process();  // the process that made it
  ControlPlaneClientRecord() = default;
  explicit ControlPlaneClientRecord(control_plane::ControlPlanePtr state) noexcept
      : plane(std::move(state)) {}
  ControlPlaneClientRecord(ControlPlaneClientRecord&&) noexcept = default;
  ControlPlaneClientRecord& operator=(ControlPlaneClientRecord&&) noexcept = default;
  ~ControlPlaneClientRecord();
};

/// `StringThreadWithMetadata`: the thread and the caller's free object.
struct StringThreadRecord {
  protocol::StringThread inner;
  py::Ref metadata;  // None when the caller gave none; empty only once collected
  static constexpr auto python_refs = std::tuple{&StringThreadRecord::metadata};
};
/// `TokenizedThreadWithMetadata`.
struct TokenizedThreadRecord {
  protocol::TokenizedThread inner;
  py::Ref metadata;
  static constexpr auto python_refs = std::tuple{&TokenizedThreadRecord::metadata};
};

struct EvalSampleInteractionRecord {
  StringThreadRecord thread;
  std::optional<std::string> source;
  static constexpr auto python_refs = std::tuple{&EvalSampleInteractionRecord::thread};
};
struct GradeRecord {
  float value = 0;
  std::string grader_key;
  std::optional<std::string> reasoning;
};
struct EvalSampleRecord {
  EvalSampleInteractionRecord interaction;
  py::Ref grades;
  std::string dataset_key;
  std::string id;
  static constexpr auto python_refs = std::tuple{&EvalSampleRecord::interaction, &EvalSampleRecord::grades};
};
struct EvaluationArtifactBaseRecord {
  std::string id;
  std::string name;
  std::string uri;
};

// ---- objects a forked child inherited -----------------------------------------------

// In a process forked from the one that made them, sessions and the objects that send through them
// (builders, models, spawn futures), and control-plane clients, refuse every method with `VelmoraError`
// (the method tables ask these before each call): their sockets, tasks and threads are the parent's.
bool usable_here(const VelmoraClientRecord& client) noexcept;
bool usable_here(const ModelBuilderRecord& builder) noexcept;
bool usable_here(const InferenceModelRecord& model) noexcept;
bool usable_here(const TrainingModelRecord& model) noexcept;
bool usable_here(const SpawnFutureRecord& future) noexcept;
bool usable_here(const ControlPlaneClientRecord& client) noexcept;

/// The same refusal for a session reached otherwise (an operation made in the parent, awaited in the
/// child); false with `VelmoraError` set.
bool session_usable_here(const Session* session) noexcept;

// ---- class tags ---------------------------------------------------------------------

#define VELMORA_CLASS(Tag, ...)         \
  struct Tag : py::Class<__VA_ARGS__> { \
    static const py::ClassSpec spec;    \
  }

VELMORA_CLASS(ToolClass, "Tool", ToolRecord);
VELMORA_CLASS(TimingsClass, "Timings", TimingsRecord);
VELMORA_CLASS(InferenceModelClass, "InferenceModel", InferenceModelRecord);
VELMORA_CLASS(TrainingModelClass, "TrainingModel", TrainingModelRecord, InferenceModelClass);
VELMORA_CLASS(SpawnTrainingFutureClass, "SpawnTrainingFuture", SpawnFutureRecord);
VELMORA_CLASS(SpawnInferenceFutureClass, "SpawnInferenceFuture", SpawnFutureRecord);
VELMORA_CLASS(VelmoraClientClass, "VelmoraClient", VelmoraClientRecord);
VELMORA_CLASS(ModelBuilderClass, "ModelBuilder", ModelBuilderRecord);
VELMORA_CLASS(StringThreadClass, "StringThread", StringThreadRecord);
VELMORA_CLASS(TokenizedThreadClass, "TokenizedThread", TokenizedThreadRecord);
VELMORA_CLASS(EvalSampleClass, "EvalSample", EvalSampleRecord);
VELMORA_CLASS(EvalSampleInteractionClass, "EvalSampleInteraction", EvalSampleInteractionRecord);
VELMORA_CLASS(GradeClass, "Grade", GradeRecord);
VELMORA_CLASS(EvaluationArtifactBaseClass, "EvaluationArtifactBase", EvaluationArtifactBaseRecord);
VELMORA_CLASS(ControlPlaneClientClass, "ControlPlaneClient", ControlPlaneClientRecord);
VELMORA_CLASS(ModelConfigResponseClass, "ModelConfigResponse", ModelConfigResponseRecord);
VELMORA_CLASS(DatasetConfigResponseClass, "DatasetConfigResponse", DatasetConfigResponseRecord);

#undef VELMORA_CLASS

}  // namespace velmora
