// Mutation fuzzing of the server-frame readers (binary and text), seeded with real frames: every input
// ends in a frame or an error, accepted frames survive a write-read round trip (compared by their
// encodings), and accepted data messages go through the reliable-delivery bookkeeping.
// VELMORA_FRAMES_FUZZ_ITERATIONS sets the rounds.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>

#include "codec/api.hpp"
#include "codec/debug_writer.hpp"
#include "protocol/frames.hpp"
#include "codec_testing/fuzz_mutate.hpp"
#include "transport/stream_state.hpp"
#include "transport/wire.hpp"

namespace velmora::vurek {
namespace {

using namespace protocol;

std::size_t iterations() {
  if (const char* env = std::getenv("VELMORA_FRAMES_FUZZ_ITERATIONS")) return std::strtoull(env, nullptr, 10);
  return 20000;
}

std::vector<ServerFrame> seed_frames() {
  using Data = ServerFrame::Data;
  auto data = [](ServerMessage m) { return ServerFrame{Data{std::move(m)}}; };
  codec::Uuid id;
  for (std::size_t i = 0; i < 16; ++i) id.bytes[i] = static_cast<std::uint8_t>(i * 17);
  GenerateResponse generated;
  generated.fragments.push_back(GenerateResponseFragment{Case<"Text", std::string>{"héllo"}});
  generated.raw_completion = "raw";
  return {
      data(ServerMessage{server_message::Response{
          {2, ResponseWithId{ResponseResult{Case<"Ok", Response>{reply::IntArray{{1, 2, 300}}}}, 2}}}}),
      data(ServerMessage{server_message::Response{
          {3, ResponseWithId{ResponseResult{Case<"Ok", Response>{reply::CreateResponse{generated}}}, 5}}}}),
      data(ServerMessage{
          server_message::Response{{4, ResponseWithId{ResponseResult{Case<"Err", std::string>{"no"}}, 6}}}}),
      data(ServerMessage{server_message::StreamResponse{
          {5, StreamResponse{StreamItem{Case<"Item", ResponseResult>{ResponseResult{
                                 Case<"Ok", Response>{reply::Progress{ProgressResponse{{1}, {2}, {}}}}}}},
                             7}}}}),
      data(ServerMessage{
          server_message::StreamResponse{{6, StreamResponse{StreamItem{Case<"Finish">{}}, 7}}}}),
      data(ServerMessage{server_message::Event{{1, SSE{sse::SessionId{id}}}}}),
      data(ServerMessage{server_message::Event{{7, SSE{sse::Log{"log line"}}}}}),
      data(ServerMessage{server_message::Event{{8, SSE{sse::Error{"bad"}}}}}),
      data(ServerMessage{server_message::Raw{"protocol text"}}),
      data(ServerMessage{server_message::Closed{{9, {}}}}),
      ServerFrame{ServerFrame::AckCase{Ack{4, {6, 8}}}},
  };
}

/// The binary form of a frame: frames compare by it, since a float that is NaN never equals itself.
std::vector<std::uint8_t> encoded(const ServerFrame& frame) {
  auto bytes = codec::to_compact(frame);
  EXPECT_TRUE(bytes);
  return bytes ? std::move(*bytes) : std::vector<std::uint8_t>{};
}

/// An accepted frame reads back the same from its own binary form, and its data message is bookkept.
void check_accepted(const ServerFrame& frame, StreamState& state) {
  auto bytes = codec::to_compact(frame);
  ASSERT_TRUE(bytes);
  auto again = read_frame_binary(*bytes);
  ASSERT_TRUE(again);
  ASSERT_EQ(encoded(*again), *bytes);
  if (const auto* data = std::get_if<ServerFrame::Data>(&frame)) {
    std::uint64_t seq = 0;
    bool numbered = std::visit(
        [&](const auto& m) {
          if constexpr (requires { m.value.seq; }) {
            seq = m.value.seq;
            return true;
          } else {
            return false;
          }
        },
        static_cast<const ServerMessage::variant&>(data->value));
    if (numbered) ASSERT_TRUE(state.accept_data_seq(seq % 64, data->value, bytes->size()));
  } else {
    ASSERT_TRUE(state.apply_ack(std::get<ServerFrame::AckCase>(frame).value));
  }
}

TEST(ServerFrameFuzz, AnAcceptedFrameCarryingNaNPassesTheRoundTripCheck) {
  // A NaN never equals itself: the frames compare by their encodings.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const ServerFrame frame{ServerFrame::Data{ServerMessage{server_message::Response{
      {2, ResponseWithId{ResponseResult{Case<"Ok", Response>{reply::FloatArray{{nan, 1.5f}}}}, 2}}}}}};
  StreamState state;
  check_accepted(frame, state);
}

TEST(ServerFrameFuzz, BinaryAndTextReadersEndInAFrameOrAnError) {
  std::vector<std::vector<std::uint8_t>> binary;
  std::vector<std::string> text;
  for (const auto& frame : seed_frames()) {
    binary.push_back(codec::to_compact(frame).value());
    text.push_back(codec::to_json(frame).value());
  }
  std::mt19937_64 rng(20261213);
  StreamState state;
  std::size_t accepted = 0;
  for (std::size_t i = 0, n = iterations(); i < n; ++i) {
    if (i % 2 == 0) {
      auto input = codec::testing::mutate(binary[rng() % binary.size()], rng);
      auto frame = read_binary_message(input, WireFormat::CompactBinary);
      if (frame) {
        ++accepted;
        check_accepted(*frame, state);
      }
    } else {
      auto input = codec::testing::mutate(text[rng() % text.size()], rng);
      std::vector<std::uint8_t> as_bytes(input.begin(), input.end());
      auto from_bytes = read_binary_message(as_bytes, WireFormat::Json);
      // A text message is valid UTF-8 (the websocket layer checks it): read it as the read task does.
      if (!codec::is_valid_utf8(input)) continue;
      auto frame = read_text_message(input);  // never fails: a text that is no frame is Raw
      check_accepted(frame, state);
      if (from_bytes) ASSERT_EQ(encoded(*from_bytes), encoded(frame));
    }
    if (HasFatalFailure()) return;
  }
  EXPECT_GT(accepted, 0u);
}

}  // namespace
}  // namespace velmora::vurek
