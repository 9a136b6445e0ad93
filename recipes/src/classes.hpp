// The module's classes: one tag per class naming its record and its class object.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "bridge/instance.hpp"
#include "kestrion_shared/responses.hpp"
#include "kestrion_shared/turns.hpp"

namespace velmora {

#define VELMORA_CLASS(Tag, RecordType)          \
  struct Tag {                                  \
    using Record = RecordType;                  \
    static inline PyTypeObject* cell = nullptr; \
    static const py::ClassSpec& spec();         \
  }

// ---- records held by instances ----------------------------------------------------

struct ToolRecord {
  std::string name;
  std::string description;
  py::Ref parameters;  // null: no parameters
};

/// A `Timings` instance holds the reply's timing record unchanged.
using TimingsRecord = protocol::Timings;

/// A duration in seconds: whole seconds plus nanoseconds / 1e9.
inline double seconds_of(const codec::Duration& d) {
  return static_cast<double>(d.secs) + static_cast<double>(d.nanos) / 1e9;
}

/// Worker-side state of a model object; filled in with the inference models.
struct InferenceModelRecord {};
struct TrainingModelRecord {};
/// A `TrainingModel` instance: the `InferenceModel` layout (record and the one
/// borrow flag of the whole instance), then the training record.
struct TrainingModelInstance {
  py::Instance<InferenceModelRecord> base;
  TrainingModelRecord own;
};

struct VelmoraClientRecord {};
struct ModelBuilderRecord {};
struct SpawnFutureRecord {};
struct ControlPlaneClientRecord {};

/// `StringThreadWithMetadata`: the thread and the caller's free object.
struct StringThreadRecord {
  protocol::StringThread inner;
  py::Ref metadata;  // never null: None when the caller gave none
};
/// `TokenizedThreadWithMetadata`.
struct TokenizedThreadRecord {
  protocol::TokenizedThread inner;
  py::Ref metadata;
};

struct EvalSampleInteractionRecord {
  StringThreadRecord thread;
  std::optional<std::string> source;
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
};
struct EvaluationArtifactBaseRecord {
  std::string id;
  std::string name;
  std::string uri;
};

struct ModelConfigResponseRecord {
  std::string model_id;
  std::string model_key;
  std::string velmora_url;
  std::optional<uint32_t> tp;
  std::optional<uint32_t> kv_cache_len;
  std::optional<uint32_t> max_seq_len;
  std::optional<std::string> extra_params;
};
struct DatasetConfigResponseRecord {
  std::string dataset_id;
  std::string dataset_key;
  std::string name;
  std::string file_path;
  std::string kind;  // the dataset kind's text
};

// ---- class tags ---------------------------------------------------------------------

VELMORA_CLASS(ToolClass, ToolRecord);
VELMORA_CLASS(TimingsClass, TimingsRecord);
VELMORA_CLASS(InferenceModelClass, InferenceModelRecord);
VELMORA_CLASS(TrainingModelClass, InferenceModelRecord);
VELMORA_CLASS(SpawnTrainingFutureClass, SpawnFutureRecord);
VELMORA_CLASS(SpawnInferenceFutureClass, SpawnFutureRecord);
VELMORA_CLASS(VelmoraClientClass, VelmoraClientRecord);
VELMORA_CLASS(ModelBuilderClass, ModelBuilderRecord);
VELMORA_CLASS(StringThreadClass, StringThreadRecord);
VELMORA_CLASS(TokenizedThreadClass, TokenizedThreadRecord);
VELMORA_CLASS(EvalSampleClass, EvalSampleRecord);
VELMORA_CLASS(EvalSampleInteractionClass, EvalSampleInteractionRecord);
VELMORA_CLASS(GradeClass, GradeRecord);
VELMORA_CLASS(EvaluationArtifactBaseClass, EvaluationArtifactBaseRecord);
VELMORA_CLASS(ControlPlaneClientClass, ControlPlaneClientRecord);
VELMORA_CLASS(ModelConfigResponseClass, ModelConfigResponseRecord);
VELMORA_CLASS(DatasetConfigResponseClass, DatasetConfigResponseRecord);

#undef VELMORA_CLASS

/// The TrainingModel's own record, behind the shared `InferenceModel` layout.
inline TrainingModelRecord& training_record(PyObject* self) noexcept {
  return reinterpret_cast<TrainingModelInstance*>(self)->own;
}

}  // namespace velmora
