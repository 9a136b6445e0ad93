// What the model operations make of the workers' replies.
#include "models/model_results.hpp"

#include <cmath>
#include <limits>

#include "models_testing/model_test_support.hpp"

namespace velmora {
namespace {

using namespace protocol;
using namespace velmora::testing;

// Tests the pure functions that turn worker replies into results. Generation replies become a
// thread with an appended answer and reset weights. Tokenized turns are paired with string turns
// by position. Log-probabilities are aligned, weighted, filtered and summed. Spawn and load stream
// items are turned into progress or faults. Small helpers build replies and stream items, and
// fault_text renders a fault as one comparable string.
std::vector<float> mults(const StringThread& t) {
  std::vector<float> out;
  for (const auto& [turn, w] : t.turns) out.push_back(w.mult);
  return out;
}

// The raw completion is set so that structured-output cases can check it reappears as raw_text.
GenerateResponse reply(std::vector<GenerateResponseFragment> fragments) {
  GenerateResponse r;
  r.fragments = std::move(fragments);
  r.raw_completion = "<raw>";
  return r;
}

TEST(Generation, FragmentsBecomeContent) {
  // An empty fragment list still yields one empty Text fragment. Otherwise each case maps to its
  // fragment by name, in order.
  EXPECT_EQ(convert_response_fragments({}), std::vector<TurnContentFragment>{fragment::Text{""}});
  const std::vector<TurnContentFragment> expected = {fragment::Reasoning{"r"}, fragment::Text{"x"},
                                                     fragment::FunctionCall{{"c", "n", "{}"}}};
  EXPECT_EQ(convert_response_fragments({Case<"Reasoning", std::string>{"r"}, Case<"Text", std::string>{"x"},
                                        Case<"FunctionCall", FunctionCallData>{{"c", "n", "{}"}}}),
            expected);
}

TEST(Generation, TheAnswerTurnAndTheWeights) {
  GenerateParameters constrained;
  constrained.constrained_decoding = ConstrainedDecoding{"{\"type\":\"object\"}", "xml"};
  const std::vector<GenerateResponseFragment> fragments = {
      Case<"Text", std::string>{"x"}, Case<"Reasoning", std::string>{"r"}, Case<"Text", std::string>{"y"}};
  // A constrained answer collapses into one StructuredOutput: the raw completion, the Text
  // fragments joined ("x" + "y" = "xy", with the Reasoning "r" dropped), and the schema.
  const Turn structured{"assistant", {fragment::StructuredOutput{{"<raw>", "xy", "{\"type\":\"object\"}"}}}};
  const Turn plain{"assistant", {fragment::Text{"x"}, fragment::Reasoning{"r"}, fragment::Text{"y"}}};
  struct Case {
    const char* what;
    GenerateParameters params;
    bool timings;
    std::vector<GenerateResponseFragment> fragments;
    Turn answer;
  };
  // With timings requested, the constrained case expects the plain fragments instead of a
  // structured output.
  const Case cases[] = {
      {"no fragments", {}, false, {}, Turn{"assistant", {fragment::Text{""}}}},
      {"constrained", constrained, false, fragments, structured},
      {"constrained, with timings", constrained, true, fragments, plain},
      {"plain", {}, false, fragments, plain},
  };
  for (const Case& c : cases) {
    GenerateResponse r = reply(c.fragments);
    r.timings = Timings{};
    // Every reply carries timings, but the output keeps them only when the caller asked for them.
    r.timings->tbt = codec::Duration{1, 5};
    const GeneratedThread out = generated_thread(two_turns(), r, c.params, c.timings);
    ASSERT_EQ(out.thread.turns.size(), 3u) << c.what;
    EXPECT_EQ(out.thread.turns[2].first, c.answer) << c.what;
    EXPECT_EQ(out.thread.turns[0].first, user_turn("hi"));
    // The input turns keep their flavors but get mult 0: user per-token 0.0, assistant last-token
    // 0.0 instead of 0.5. Only the new answer, per-token 1.0, counts.
    EXPECT_EQ(out.thread.turns[0].second, weight(true, 0.0f));
    EXPECT_EQ(out.thread.turns[1].second, weight(false, 0.0f));
    EXPECT_EQ(out.thread.turns[2].second, weight(true, 1.0f));
    EXPECT_EQ(out.timings, c.timings ? r.timings : std::nullopt) << c.what;
    EXPECT_FALSE(out.thread.uuid) << c.what;  // the reply has none: the input's is not kept
  }
  // Over an empty thread, the answer is the only turn. The uuid comes from the reply; bytes[0] = 1
  // keeps it apart from a default uuid. No timings come back, since the reply has none even though
  // they were requested.
  GenerateResponse with_uuid = reply({});
  with_uuid.uuid = codec::Uuid{};
  with_uuid.uuid->bytes[0] = 1;
  const GeneratedThread out = generated_thread(StringThread{}, with_uuid, {}, true);
  ASSERT_EQ(out.thread.turns.size(), 1u);
  EXPECT_EQ(out.thread.turns[0].second, weight(true, 1.0f));
  EXPECT_EQ(out.thread.uuid, with_uuid.uuid);
  EXPECT_FALSE(out.timings);
}

TEST(TokenGeneration, TheAnswerEntry) {
  TokenizedThread tokenized = paired_tokenized_thread(
      two_turns(), {TokenizedTurn{"user", {1}, {}, {{0, 1}}}, TokenizedTurn{"assistant", {2}, {}, {{0, 1}}}});
  GenerateParameters constrained;
  constrained.constrained_decoding = ConstrainedDecoding{"S", "json"};
  for (const GenerateParameters& params : {GenerateParameters{}, constrained}) {
    const TokenizedThread out = answered_tokenized_thread(tokenized, {}, "text", "{\"a\":1}", params);
    ASSERT_EQ(out.turns.size(), 3u);
    const auto& [answer_tokens, answer_turn, answer_weight] = out.turns[2];
    // The answer entry has an empty tokenized turn. Its string turn is either a StructuredOutput
    // (raw text, parsed JSON, schema "S") or plain assistant text.
    EXPECT_EQ(answer_tokens, (TokenizedTurn{"assistant", {}, {}, {}}));
    if (params.constrained_decoding)
      EXPECT_EQ(answer_turn, (Turn{"assistant", {fragment::StructuredOutput{{"text", "{\"a\":1}", "S"}}}}));
    else
      EXPECT_EQ(answer_turn, assistant_turn("text"));
    EXPECT_EQ(answer_weight, weight(true, 1.0f));
    EXPECT_EQ(std::get<TurnWeight>(out.turns[0]), weight(true, 0.0f));
    EXPECT_EQ(std::get<TurnWeight>(out.turns[1]), weight(false, 0.0f));
    // Unlike generated_thread, this keeps the input thread's uuid.
    EXPECT_EQ(out.uuid, two_turns().uuid);
  }
  const StringThread tools = tool_thread({user_turn("a"), assistant_turn("b")});
  // tool_thread gives every turn mult 1.0 and sets no uuid.
  EXPECT_EQ(mults(tools), (std::vector<float>{1.0f, 1.0f}));
  EXPECT_EQ(tools.turns[1].first, assistant_turn("b"));
  EXPECT_FALSE(tools.uuid);
}

TEST(Tokenization, PairingByPositionAndBack) {
  const StringThread thread = two_turns();
  const TokenizedTurn a{"user", {1, 2}, {}, {{0, 2}}}, b{"assistant", {3}, {}, {{0, 1}}};
  const TokenizedThread both = paired_tokenized_thread(thread, {a, b});
  ASSERT_EQ(both.turns.size(), 2u);
  // Entries pair the i-th tokenized turn with the i-th string turn and its weight. Detokenizing
  // gives back the whole thread, uuid included.
  EXPECT_EQ(both.turns[1], std::make_tuple(b, assistant_turn("yo"), weight(false, 0.5f)));
  EXPECT_EQ(detokenized_thread(both), thread);
  // The shorter list bounds the result, either way.
  EXPECT_EQ(paired_tokenized_thread(thread, {a}).turns.size(), 1u);
  EXPECT_EQ(paired_tokenized_thread(thread, {a, b, b}).turns.size(), 2u);
  // An empty string thread gives no entries and no uuid, whatever tokens are passed.
  const TokenizedThread none = paired_tokenized_thread(StringThread{}, {a});
  EXPECT_TRUE(none.turns.empty());
  EXPECT_FALSE(none.uuid);
}

TEST(Logprobs, ConstrainedSegmentsOfStructuredOutputs) {
  const TurnContentFragment so = fragment::StructuredOutput{{"r", "p", "S3"}};
  const std::vector<FragmentList> fragments = {
      {fragment::Text{"a"}, fragment::StructuredOutput{{"r", "p", "S1"}}},
      {fragment::Reasoning{"x"}, fragment::FunctionCall{{"c", "n", "a"}},
       fragment::ToolResponse{{std::nullopt, "t"}}},
      {fragment::Text{"b"}, so, so},  // the third has no range
      {so},                           // a turn without ranges
  };
  const std::vector<std::vector<codec::TokenRange>> ranges = {
      {{0, 1}, {1, 4}}, {{4, 5}, {5, 6}, {6, 7}}, {{7, 8}, {8, 12}}};
  // Ranges follow fragments by turn and index. Only a StructuredOutput that has a range makes a
  // segment, always with format "json". In turn 0, range {1,4} goes with S1; in turn 2, {8,12}
  // goes with S3. The unranged third fragment and turn 3 are skipped.
  const std::vector<ConstrainedSegment> expected = {{{1, 4}, {"S1", "json"}}, {{8, 12}, {"S3", "json"}}};
  EXPECT_EQ(collect_constrained_segments(fragments, ranges), expected);

  TokenizedThread t;
  t.turns.emplace_back(TokenizedTurn{}, Turn{"assistant", {so}}, weight(true, 1.0f));
  // turn_fragments lists each turn's fragments in order, for tokenized and string threads alike.
  EXPECT_EQ(turn_fragments(t), (std::vector<FragmentList>{{so}}));
  EXPECT_EQ(turn_fragments(two_turns()),
            (std::vector<FragmentList>{{fragment::Text{"hi"}}, {fragment::Text{"yo"}}}));
}

TEST(Logprobs, WeightedSumIn32BitSteps) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Summed in 32 bits, 2^24 + 1 + 1 stays 2^24; in 64 bits it would be 2^24 + 2.
  EXPECT_EQ(weighted_logprob_sum({16777216.0f, 1.0f, 1.0f}, {1, 1, 1, 1}).value(), 16777216.0f);
  // Aligned {0, -1.5, -2} against weights {9, 1, 0.5}: 9*0 - 1.5 - 0.5*2 = -2.5.
  EXPECT_EQ(weighted_logprob_sum({-1.5f, -2.0f}, {9, 1, 0.5f}).value(), -2.5f);  // A[0] is 0.0
  // Two weights use only the first two aligned values.
  EXPECT_EQ(weighted_logprob_sum({-1.0f, -2.0f, -3.0f}, {0, 0}).value(), 0.0f);  // extra values ignored
  EXPECT_EQ(weighted_logprob_sum({}, {}).value(), 0.0f);
  // A zero weight does not mask -inf, since 0 * -inf is NaN; a NaN weight propagates the same way.
  EXPECT_TRUE(std::isnan(weighted_logprob_sum({-inf}, {0, 0}).value()));
  EXPECT_TRUE(std::isnan(weighted_logprob_sum({-1.0f}, {1, nan}).value()));

  // Three weights need at least two log-probabilities, one fewer than the weights, because of the
  // leading 0; one is a short-reply fault.
  auto short_reply = weighted_logprob_sum({-1.0f}, {1, 1, 1});
  ASSERT_FALSE(short_reply);
  const ModelFault error = short_reply.error();
  const auto* fault = std::get_if<ModelFault::ShortReply>(&error.value);
  ASSERT_TRUE(fault);
  EXPECT_EQ(
      short_reply_text(*fault),
      "the worker returned 1 log-probabilities for a thread of 3 token weights (at least 2 were expected)");
}

TEST(Logprobs, FilteredByPositiveWeights) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    std::vector<float> reply, weights, logprobs, scores;
  };
  // Logprobs filter the aligned reply by weights greater than 0. Scores pair the raw reply with
  // the weights from index 0. NaN and negative weights drop their entry, and the shorter list
  // bounds each result. For example, with weights {0,1,0,1}, aligned {0,-1,-2,-3} keeps {-1,-3},
  // while the raw reply keeps only index 1 (-2).
  const Case cases[] = {
      // The leading 0.0 of the aligned reply is kept only when the first weight counts.
      {{-1, -2, -3}, {1, 1, 1, 1}, {0, -1, -2, -3}, {-1, -2, -3}},
      {{-1, -2, -3}, {0, 1, 0, 1}, {-1, -3}, {-2}},
      {{-1, -2, -3}, {0, 0, 0, 0}, {}, {}},
      {{-1, -2, -3}, {nan, -1, 1}, {-2}, {-3}},
      // The shorter of the two bounds the result.
      {{-1, -2, -3}, {1}, {0}, {-1}},
      {{-1}, {1, 1, 1, 1}, {0, -1}, {-1}},
      {{}, {1}, {0}, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(positive_weight_logprobs(c.reply, c.weights), c.logprobs);
    EXPECT_EQ(positive_weight_scores(c.reply, c.weights), c.scores);
  }
  // Aligning prepends a 0.0 for the first token, which has no log-probability, so even an empty
  // reply gives {0}.
  EXPECT_EQ(aligned_logprobs({-1, -2}), (std::vector<float>{0, -1, -2}));
  EXPECT_EQ(aligned_logprobs({}), std::vector<float>{0});
  // The score is the last value; an empty reply is an EmptyThread fault.
  EXPECT_EQ(last_token_score({0.5f, 0.25f}).value(), 0.25f);
  auto empty = last_token_score({});
  ASSERT_FALSE(empty);
  EXPECT_TRUE(std::holds_alternative<ModelFault::EmptyThread>(empty.error().value));
}

// These helpers build stream items. kSuccess is a final Ok result, kErrorText is a transport-level
// Err, and kWrongKind is a reply of neither the progress nor the result kind.
ResponseResult ok(Response r) { return Case<"Ok", Response>{std::move(r)}; }
ResponseResult progress(std::uint64_t current, std::uint64_t total) {
  return ok(reply::Progress{{codec::Size{current}, codec::Size{total}, Unit{}}});
}
ResponseResult worker_error(std::vector<std::string> messages) {
  return ok(reply::Result{UnitResult{Case<"Error", WorkerError>{{std::move(messages), {}, {}}}}});
}
const ResponseResult kSuccess = ok(reply::Result{UnitResult{Case<"Ok">{}}});
const ResponseResult kErrorText = Case<"Err", std::string>{"worker says no"};
const ResponseResult kWrongKind = ok(reply::IntArray{{1}});

TEST(SpawnProgress, FractionsStopShortOfCompletion) {
  const float below_one = std::nextafter(1.0f, 0.0f);
  // The fraction is current/total, or 0 when total is 0, capped just below 1. For
  // 16777217/16777216, the numerator rounds to 2^24 as a float, so the ratio is exactly 1 and is
  // capped.
  const std::tuple<std::uint64_t, std::uint64_t, float> cases[] = {
      {0, 0, 0.0f},      {5, 0, 0.0f}, {1, 4, 0.25f}, {3, 3, below_one}, {16777217, 16777216, below_one},
      {5, 4, below_one},
  };
  for (auto [current, total, fraction] : cases)
    EXPECT_EQ(progress_fraction(current, total), fraction) << current << "/" << total;
}

// This maps each fault case to a short label with its payload, so a test can check both case and
// content in one string. Unlisted cases become "other".
std::string fault_text(const ModelFault& fault) {
  return std::visit(
      [](const auto& f) -> std::string {
        using F = std::remove_cvref_t<decltype(f)>;
        if constexpr (std::is_same_v<F, ModelFault::ClientError>)
          return "client: " + f.message;
        else if constexpr (std::is_same_v<F, ModelFault::WorkerText>)
          return "text: " + f.text;
        else if constexpr (std::is_same_v<F, ModelFault::WorkerError>)
          return "worker: " + std::to_string(f.messages.size());
        else
          return "other";
      },
      fault.value);
}

TEST(SpawnProgress, OnlyTheFinalSuccessCompletes) {
  float p = 0.0f;
  EXPECT_EQ(next_spawn_progress(p, progress(1, 4)).value(), 0.25f);
  // Full progress stays below 1, so only a final success can report completion.
  EXPECT_LT(next_spawn_progress(p, progress(4, 4)).value(), 1.0f);
  EXPECT_EQ(next_spawn_progress(p, progress(0, 0)).value(), 0.0f);
  // Success returns 1.0 and writes it back through the reference.
  EXPECT_EQ(next_spawn_progress(p, kSuccess).value(), 1.0f);
  EXPECT_EQ(p, 1.0f);

  struct Case {
    std::optional<ResponseResult> item;
    std::string fault;
  };
  // Spawn worker errors become client errors, with messages joined by "; " after "Spawn failed: ".
  // Empty messages are kept, so {"", "b", ""} gives "; b; ". A missing item (nullopt) is "No
  // response".
  const Case failures[] = {
      {worker_error({"m1", "m2"}), "client: Spawn failed: m1; m2"},
      {worker_error({}), "client: Spawn failed: "},
      {worker_error({"", "b", ""}), "client: Spawn failed: ; b; "},
      {kErrorText, "text: worker says no"},
      {kWrongKind, "client: Internal Error, wrong type"},
      {std::nullopt, "client: No response"},
  };
  for (const Case& c : failures) {
    float kept = 0.5f;
    auto step = next_spawn_progress(kept, c.item);
    ASSERT_FALSE(step) << c.fault;
    EXPECT_EQ(fault_text(step.error()), c.fault);
    EXPECT_EQ(kept, 0.5f);  // a failure leaves the progress as it was
  }
}

TEST(LoadStream, ProgressIsSkippedUntilTheResult) {
  // The outer optional is empty for progress, meaning keep reading. It is engaged with a value on
  // success and with a fault otherwise.
  EXPECT_FALSE(next_load_step(progress(1, 2)));
  auto done = next_load_step(kSuccess);
  ASSERT_TRUE(done);
  EXPECT_TRUE(done->has_value());
  // Unlike spawn, a load keeps the worker error as a WorkerError with its two messages rather than
  // joining them into a client error.
  const std::pair<std::optional<ResponseResult>, std::string> failures[] = {
      {worker_error({"a", "b"}), "worker: 2"},
      {kErrorText, "text: worker says no"},
      {kWrongKind, "client: Internal Error, wrong type"},
      {std::nullopt, "client: No response"},
  };
  for (const auto& [item, text] : failures) {
    auto step = next_load_step(item);
    ASSERT_TRUE(step && !step->has_value()) << text;
    EXPECT_EQ(fault_text(step->error()), text);
  }
}

}  // namespace
}  // namespace velmora
