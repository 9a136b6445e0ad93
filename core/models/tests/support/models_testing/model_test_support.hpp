// Small fixtures shared by the model tests: a model state, threads, and the worker JSON of a request.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "codec/codec.hpp"
#include "models/model_state.hpp"

namespace velmora::testing {

/// A model named `tag` spawned from a builder for "org/m" (64 tokens to generate), without session.
inline InferenceModelState test_model(std::string tag = "m") {
  auto handle = new_model_handle(std::move(tag), new_model_builder("org/m", nullptr, 1024, 64));
  return spawned_model_state(handle->settings.inf_info.create_params, false, handle);
}

/// The test model's parameters in the worker's JSON form.
inline const std::string kParamsJson =
    R"({"stop_sequences":[],"max_num_tokens":64,"min_num_tokens":0,"temperature":1.0,"top_p":1.0,)"
    R"("max_ttft_ms":36000000,"tool_uris":[],"constrained_decoding":null})";

inline protocol::TurnWeight weight(bool per_token, float mult) {
  if (per_token) return protocol::per_token_weight(mult);
  return protocol::TurnWeight{protocol::weight_flavor::LastToken{}, mult};
}

/// user "hi" {PerToken, 1.0}, assistant "yo" {LastToken, 0.5}, with a uuid.
inline protocol::StringThread two_turns() {
  protocol::StringThread t;
  t.turns.emplace_back(protocol::user_turn("hi"), weight(true, 1.0f));
  t.turns.emplace_back(protocol::assistant_turn("yo"), weight(false, 0.5f));
  t.uuid = codec::Uuid{};
  t.uuid->bytes[15] = 7;
  return t;
}

template <class T>
std::string json(const T& value) {
  auto text = codec::to_json(value);
  EXPECT_TRUE(text.has_value());
  return text ? *text : std::string();
}

}  // namespace velmora::testing
