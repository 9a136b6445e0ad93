// The training requests as the worker receives them: each loss's request from a serialisation, the
// weights and masks that decide where values land, pairs, tangents and optimizer steps.
#include "training/training_requests.hpp"

#include <bit>
#include <cmath>
#include <limits>

#include "models_testing/model_test_support.hpp"
#include "thread_text/thread_text.hpp"

namespace velmora {
namespace {

using namespace protocol;
using namespace velmora::testing;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

/// Floats compared by their bits, so that NaN equals NaN and -0.0 differs from 0.0.
std::vector<std::uint32_t> bits(const std::vector<float>& values) {
  std::vector<std::uint32_t> out;
  for (float v : values) out.push_back(std::bit_cast<std::uint32_t>(v));
  return out;
}

// Patches default to none, which the pair tests rely on, since a pair carrying an image is
// refused.
SerializedThread serialised(std::vector<std::uint32_t> tokens, std::vector<float> weights,
                            std::vector<ImagePatchEntry> patches = {}) {
  // Fragment ranges come with every serialisation and are never sent on.
  return SerializedThread{std::move(tokens), std::move(weights), std::move(patches), {{{0, 1}}}};
}

/// n token ids 100, 101, ...
std::vector<std::uint32_t> ids(std::size_t n) {
  std::vector<std::uint32_t> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(static_cast<std::uint32_t>(100 + i));
  return out;
}

// These build the three LossArg shapes used in the expected loss_args maps: a float list, an
// integer list and a single float.
LossArg floats(std::vector<float> v) { return loss_arg::Floats{FloatArray{std::move(v)}}; }
LossArg ints(std::vector<std::uint32_t> v) { return loss_arg::Ints{IntArray{std::move(v)}}; }
LossArg one(float v) { return loss_arg::Float{v}; }

std::vector<float> floats_of(const TrainRequest& request, const std::string& name) {
  // at() throws when the argument is missing and std::get throws when it is not a float list, so a
  // wrong shape fails the test loudly instead of comparing.
  return std::get<loss_arg::Floats>(request.loss_args.at(name)).value.data.to_vector();
}

/// The message of a client-side fault, or "EmptyThread".
std::string fault_of(const ModelFault& fault) {
  if (std::holds_alternative<ModelFault::EmptyThread>(fault.value)) return "EmptyThread";
  // Any fault other than EmptyThread is read as a ClientError; std::get would throw on any further
  // alternative.
  return std::get<ModelFault::ClientError>(fault.value).message;
}

/// The thread with weight i given to turn i.
StringThread reweighted(StringThread thread, const std::vector<TurnWeight>& weights) {
  // The first lambda hands set_weights the weight half of each (turn, weight) pair, and the second
  // gives the new weight for turn i. weights.at(i) throws if fewer weights than turns are given.
  set_weights(
      thread.turns, [](auto& e) -> auto& { return e.second; },
      [&](std::size_t i, const WeightedTurn&) { return weights.at(i); });
  return thread;
}

FaultOr<TrainRequest> single(TrainingLoss loss, SerializedThread s) {
  std::vector<SerializedThread> answers;
  answers.push_back(std::move(s));
  // A single answer is the shape the one-thread losses expect; the pair test builds a two-answer
  // list instead.
  return loss_request(test_model("m"), std::move(loss), std::move(answers));
}

TEST(LossRoad, ValuesLandOnTheWeightedPositions) {
  struct Case {
    std::vector<float> weights;
    std::vector<float> values;
    std::vector<float> expanded;  // empty with `fits` false: the mask mismatch
    bool fits = true;
  };
  // Take weights {0,1,0,2.5}: the weighted positions are 1 and 3, so values {7,8} land there and
  // give {0,7,0,8}. The value count must equal the weighted count exactly, so one or three values
  // fail.
  const Case cases[] = {
      {{0.0f, 1.0f, 0.0f, 2.5f}, {7, 8}, {0, 7, 0, 8}},
      {{0.0f, 1.0f, 0.0f, 2.5f}, {7}, {}, false},
      {{0.0f, 1.0f, 0.0f, 2.5f}, {7, 8, 9}, {}, false},
      // NaN and negative weights take a value, -0.0 does not.
      {{kNaN, 0.0f, -0.0f, 1.0f}, {1, 2}, {1, 0, 0, 2}},
      {{-1.0f, -0.0f}, {5}, {5, 0}},
      {{-0.0f}, {5}, {}, false},
      {{0.0f, 0.0f, 0.0f}, {}, {0, 0, 0}},
      {{0.0f, 0.0f, 0.0f}, {1}, {}, false},
      {{0.0f, 0.0f, 3.0f, 0.0f}, {-0.0f}, {0, 0, -0.0f, 0}},
      {{1.0f, 1.0f, 1.0f}, {kNaN, 2, 3}, {kNaN, 2, 3}},
      {{}, {}, {}},
      {{}, {1}, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.weights) + " <- " + ::testing::PrintToString(c.values));
    // weighted_positions turns the weights into a mask, and expand_by_mask places each value on
    // its masked position and fills the rest with +0.0.
    auto expanded = expand_by_mask(c.values, weighted_positions(c.weights));
    ASSERT_EQ(expanded.has_value(), c.fits);
    if (c.fits)
      EXPECT_EQ(bits(expanded->to_vector()), bits(c.expanded));
    else
      EXPECT_EQ(fault_of(expanded.error()), "Vector doesn't match mask");
  }
}

TEST(LossRoad, ShiftCountAndLastTurnWeighting) {
  // The shift drops the first entry: {NaN,-0.0,2} becomes {-0.0,2}, a single entry becomes empty,
  // and an empty input is the EmptyThread fault.
  EXPECT_EQ(bits(*next_token_shift({kNaN, -0.0f, 2})), bits({-0.0f, 2}));
  EXPECT_TRUE(next_token_shift({1})->empty());
  EXPECT_EQ(fault_of(next_token_shift({}).error()), "EmptyThread");
  // Only 1, 0.5 and 1e-30 are counted, giving 3. NaN, -1 and both zeros are not counted, although
  // NaN and -1 do count as weighted positions in expand_by_mask.
  EXPECT_EQ(completion_count(std::vector<float>{1, kNaN, -1, 0, -0.0f, 0.5f, 1e-30f}), 3u);

  StringThread three;
  three.turns.emplace_back(user_turn("a"), weight(true, 1.0f));
  three.turns.emplace_back(assistant_turn("b"), weight(false, 0.5f));
  three.turns.emplace_back(user_turn("c"), weight(true, 1.0f));
  three.uuid = two_turns().uuid;
  // Earlier turns keep their first weight argument with the value set to 0, and the last turn
  // becomes weight(false, 1.0) whatever it held before.
  StringThread expected = reweighted(three, {weight(true, 0.0f), weight(false, 0.0f), weight(false, 1.0f)});
  EXPECT_EQ(weight_last_turn_only(three), expected);

  StringThread alone;
  alone.turns.emplace_back(user_turn("a"), TurnWeight{weight_flavor::Normalized{}, 0.0f});
  // A lone turn is also the last one, so even a Normalized 0 weight becomes weight(false, 1.0). An
  // empty thread comes back unchanged.
  EXPECT_EQ(weight_last_turn_only(alone).turns[0].second, weight(false, 1.0f));
  EXPECT_EQ(weight_last_turn_only(StringThread{}), StringThread{});
}

TEST(LossRoad, SerialiseRequestsOfEachLoss) {
  const InferenceModelState model = test_model("m");
  StringThread pos = two_turns();
  StringThread neg;
  neg.turns.emplace_back(user_turn("no"), weight(true, 1.0f));
  TokenizedThread tokenized;
  tokenized.turns.emplace_back(TokenizedTurn{"user", {5}, {}, {}}, user_turn("hi"), weight(true, 0.25f));
  StringThread last_only = reweighted(pos, {weight(true, 0.0f), weight(false, 1.0f)});
  StringThread neg_last_only = reweighted(neg, {weight(false, 1.0f)});

  struct Case {
    const char* what;
    TrainingLoss loss;
    std::vector<WorkerCall<reply::SerializedThread>> expected;
  };
  // MSE and ranking serialise the last-turn-only rewrite of their threads, language modelling and
  // DPO send them as given, and the tokenized losses use the tokenized request.
  const Case cases[] = {
      {"language modelling", LanguageModellingLoss{pos}, {serialize_string_thread_request(model, pos)}},
      {"mse", MseLoss{pos, 1.0f}, {serialize_string_thread_request(model, last_only)}},
      {"ppo", PpoLoss{tokenized, {}, {}, 0.2f}, {serialize_tokenized_thread_request(model, tokenized)}},
      {"mse per token",
       MsePerTokenLoss{tokenized, {}},
       {serialize_tokenized_thread_request(model, tokenized)}},
      {"ranking",
       RankingLoss{pos, neg},
       {serialize_string_thread_request(model, last_only),
        serialize_string_thread_request(model, neg_last_only)}},
      {"dpo",
       DpoLoss{pos, neg, 0, 0, 0},
       {serialize_string_thread_request(model, pos), serialize_string_thread_request(model, neg)}},
  };
  for (const Case& c : cases) {
    const auto calls = serialise_calls(model, c.loss);
    ASSERT_EQ(calls.size(), c.expected.size()) << c.what;
    for (std::size_t i = 0; i < calls.size(); ++i)
      EXPECT_EQ(json(calls[i].request), json(c.expected[i].request)) << c.what;
  }
  // The rewrite happens in the request only.
  EXPECT_EQ(pos, two_turns());
}

TEST(LossRequests, EachLossFromOneSerialisation) {
  const std::vector<ImagePatchEntry> patch{{3, ImagePatch({9})}};
  struct Case {
    const char* what;
    TrainingLoss loss;
    std::vector<float> weights;
    std::vector<float> loss_target;
    std::string qualifier;
    LossArgs args;
  };
  // Three weighted positions; the shift drops the first weight, so the policy losses' loss_target
  // is {0,1,1,1} over five tokens.
  const std::vector<float> ppo_weights{0, 0, 1, 1, 1};
  // The regression losses (mse, mse per token, trust region) keep the weights unshifted as
  // loss_target. For mse, 2.5 lands on the single weighted position, giving {0,0,0,2.5}. For mse
  // per token, 3, 4 and 5 land on positions 1, 2 and 4. PPO expands {1,2,3} to {0,0,1,2,3} and
  // shifts it to {0,1,2,3}. GSPO counts 3 completions and passes its advantage list as given.
  const Case cases[] = {
      {"language modelling",
       LanguageModellingLoss{},
       ppo_weights,
       {0, 1, 1, 1},
       "tessarin.loss/cross_entropy_loss",
       {}},
      {"mse",
       MseLoss{{}, 2.5f},
       {0, 0, 0, 1},
       {0, 0, 0, 1},
       "tessarin.loss/mse_loss",
       {{"target_value", floats({0, 0, 0, 2.5f})}}},
      {"mse per token",
       MsePerTokenLoss{{}, {3, 4, 5}},
       {0, 1, 1, 0, 2},
       {0, 1, 1, 0, 2},
       "tessarin.loss/mse_loss_no_mask",
       {{"target_value", floats({0, 3, 4, 0, 5})}}},
      {"trust region mse",
       TrustRegionMseLoss{{}, {1, 2, 3}, {4, 5, 6}, 0.2f},
       ppo_weights,
       ppo_weights,
       "tessarin.loss/tr_mse_loss",
       {{"returns", floats({0, 0, 1, 2, 3})},
        {"initial_values", floats({0, 0, 4, 5, 6})},
        {"clip_range", one(0.2f)}}},
      {"ppo",
       PpoLoss{{}, {1, 2, 3}, {4, 5, 6}, 0.2f},
       ppo_weights,
       {0, 1, 1, 1},
       "tessarin.loss/ppo_loss",
       {{"trajectory_logprobs", floats({0, 1, 2, 3})},
        {"advantages", floats({0, 4, 5, 6})},
        {"clip_range", one(0.2f)}}},
      {"grpo",
       GrpoLoss{{}, {1, 2, 3}, {7, 8, 9}, {4, 5, 6}, 0.2f, 0.1f},
       ppo_weights,
       {0, 1, 1, 1},
       "tessarin.loss/grpo_loss",
       {{"trajectory_logprobs", floats({0, 1, 2, 3})},
        {"reference_logprobs", floats({0, 7, 8, 9})},
        {"advantages", floats({0, 4, 5, 6})},
        {"clip_range", one(0.2f)},
        {"kl_beta", one(0.1f)}}},
      {"gspo",
       GspoLoss{{}, {1, 2, 3}, {7, 8, 9}, {0.5f, -1}, 0.1f, 0.3f, 0.05f},
       ppo_weights,
       {0, 1, 1, 1},
       "tessarin.loss/gspo_loss",
       {{"trajectory_logprobs", floats({0, 1, 2, 3})},
        {"reference_logprobs", floats({0, 7, 8, 9})},
        {"completion_lens", ints({3})},
        {"advantage", floats({0.5f, -1})},
        {"left_clip", one(0.1f)},
        {"right_clip", one(0.3f)},
        {"kl_beta", one(0.05f)}}},
  };
  for (const Case& c : cases) {
    const std::size_t n = c.weights.size();
    auto request = single(c.loss, serialised(ids(n), c.weights, patch));
    ASSERT_TRUE(request.has_value()) << c.what;
    // Tokens and patches come straight from the serialisation, adapter_idx is null, and cum_lens
    // is {0, n} for one thread.
    const TrainRequest expected{"m",         ids(n),       patch,  c.loss_target,
                                c.qualifier, std::nullopt, c.args, {0, static_cast<std::uint32_t>(n)}};
    EXPECT_EQ(*request, expected) << c.what;
  }

  // The whole request as the worker reads it, for a loss with no arguments and one with one.
  EXPECT_EQ(
      json(Request{request::TrainRequest{*single(LanguageModellingLoss{}, serialised({7, 8}, {0, 0.5f}))}}),
      R"({"TrainRequest":{"model_tag":"m","tokens":[7,8],"image_patches":[],"loss_target":[0.5],)"
      R"("loss_qualifier":"tessarin.loss/cross_entropy_loss","adapter_idx":null,"loss_args":{},"cum_lens":[0,2]}})");
  // A NaN argument is written as JSON null.
  EXPECT_EQ(json(single(MseLoss{{}, kNaN}, serialised({7}, {1}))->loss_args),
            R"({"target_value":{"Floats":{"data":[null]}}})");
}

TEST(LossRequests, WeightsAndMasksOfThePolicyLosses) {
  struct Case {
    const char* what;
    std::vector<float> weights;
    std::vector<float> values;
    std::vector<float> shifted;      // the values expanded and shifted
    std::vector<float> loss_target;  // the weights shifted
    std::uint32_t completion = 0;
    std::string fault;  // non-empty: the call ends before the loss request
  };
  // In the second case, weights {NaN,0,-0.0,1,-1} are weighted at 0, 3 and 4. Values {1,2,3}
  // expand to {1,0,0,2,3} and shift to {0,0,2,3}, while the target is the shifted weights
  // {0,-0.0,1,-1}. Only the weight 1 counts as a completion.
  const Case cases[] = {
      {"worked example", {0, 0, 1, 1, 1}, {1, 2, 3}, {0, 1, 2, 3}, {0, 1, 1, 1}, 3},
      {"NaN, -0.0 and negative weights",
       {kNaN, 0, -0.0f, 1, -1},
       {1, 2, 3},
       {0, 0, 2, 3},
       {0, -0.0f, 1, -1},
       1},
      {"NaN inside", {0, kNaN, 1}, {1, 2}, {1, 2}, {kNaN, 1}, 1},
      {"all zero", {0, 0, 0}, {}, {0, 0}, {0, 0}, 0},
      {"one weighted position, the first", {1, 0, 0}, {9}, {0, 0}, {0, 0}, 1},
      {"one token", {1}, {9}, {}, {}, 1},
      {"too few values", {0, 1, 1}, {1}, {}, {}, 0, "Vector doesn't match mask"},
      {"too many values", {0, 1, 1}, {1, 2, 3}, {}, {}, 0, "Vector doesn't match mask"},
      {"empty serialisation, a value", {}, {1}, {}, {}, 0, "Vector doesn't match mask"},
      {"empty serialisation", {}, {}, {}, {}, 0, "EmptyThread"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t n = c.weights.size();
    // The second list is the first plus 10, so a swap between the two would show up.
    std::vector<float> other = c.values;
    for (float& v : other) v += 10;
    std::vector<float> other_shifted = c.shifted;
    // Entries holding +0.0 are the fill from expansion, so only the others gain 10. This holds
    // only because no case places a value of 0 on a weighted position.
    for (std::size_t i = 0; i < other_shifted.size(); ++i)
      if (bits({other_shifted[i]}) != bits({0.0f})) other_shifted[i] += 10;

    auto ppo = single(PpoLoss{{}, c.values, other, 0.5f}, serialised(ids(n), c.weights));
    auto gspo = single(GspoLoss{{}, c.values, other, {}, 0, 0, 0}, serialised(ids(n), c.weights));
    auto lm = single(LanguageModellingLoss{}, serialised(ids(n), c.weights));
    if (!c.fault.empty()) {
      ASSERT_FALSE(ppo.has_value());
      ASSERT_FALSE(gspo.has_value());
      EXPECT_EQ(fault_of(ppo.error()), c.fault);
      EXPECT_EQ(fault_of(gspo.error()), c.fault);
      // Language modelling takes no value lists, so among the fault cases it fails only on the
      // empty serialisation.
      if (c.values.empty()) EXPECT_EQ(fault_of(lm.error()), c.fault);
      continue;
    }
    ASSERT_TRUE(ppo.has_value());
    ASSERT_TRUE(gspo.has_value());
    ASSERT_TRUE(lm.has_value());
    for (const TrainRequest* r : {&*ppo, &*gspo, &*lm}) {
      EXPECT_EQ(r->tokens, ids(n));
      EXPECT_EQ(bits(r->loss_target), bits(c.loss_target));
      EXPECT_EQ(r->cum_lens, (std::vector<std::uint32_t>{0, static_cast<std::uint32_t>(n)}));
    }
    EXPECT_EQ(bits(floats_of(*ppo, "trajectory_logprobs")), bits(c.shifted));
    EXPECT_EQ(bits(floats_of(*ppo, "advantages")), bits(other_shifted));
    EXPECT_EQ(bits(floats_of(*gspo, "reference_logprobs")), bits(other_shifted));
    EXPECT_EQ(std::get<loss_arg::Ints>(gspo->loss_args.at("completion_lens")).value.data,
              std::vector<std::uint32_t>{c.completion});
  }

  // Each list must fit on its own, and the regression losses check theirs the same way.
  const SerializedThread two_weighted = serialised(ids(3), {0, 1, 1});
  // Either list failing on its own is enough; here the second list is one value short of the two
  // weighted positions.
  EXPECT_EQ(fault_of(single(PpoLoss{{}, {1, 2}, {1}, 0}, two_weighted).error()), "Vector doesn't match mask");
  EXPECT_EQ(fault_of(single(GrpoLoss{{}, {1, 2}, {1, 2, 3}, {1, 2}, 0, 0}, two_weighted).error()),
            "Vector doesn't match mask");
  EXPECT_EQ(fault_of(single(TrustRegionMseLoss{{}, {1, 2}, {1}, 0}, two_weighted).error()),
            "Vector doesn't match mask");
  EXPECT_EQ(fault_of(single(MsePerTokenLoss{{}, {1, 2, 3}}, two_weighted).error()),
            "Vector doesn't match mask");
  // train_mse needs exactly one weighted position.
  for (const std::vector<float>& weights : {std::vector<float>{}, {0, 0}, {1, 1}, {kNaN, 1}})
    EXPECT_EQ(fault_of(single(MseLoss{{}, 1}, serialised(ids(weights.size()), weights)).error()),
              "Vector doesn't match mask");
  // The regression losses shift nothing, so an empty serialisation with no values is sent.
  auto empty = single(MsePerTokenLoss{{}, {}}, serialised({}, {}));
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->tokens.empty() && empty->loss_target.empty() &&
              floats_of(*empty, "target_value").empty());
  EXPECT_EQ(empty->cum_lens, (std::vector<std::uint32_t>{0, 0}));
}

TEST(LossRequests, PairsRejectedThreadFirst) {
  auto pair = [](TrainingLoss loss, SerializedThread pos, SerializedThread neg) {
    std::vector<SerializedThread> answers;
    answers.push_back(std::move(pos));  // serialised in this order: preferred, then rejected
    answers.push_back(std::move(neg));
    return loss_request(test_model("m"), std::move(loss), std::move(answers));
  };
  std::vector<std::uint32_t> pos_tokens = ids(7), neg_tokens{1, 2, 3, 4, 5};
  // The rejected thread's tokens come first and the preferred thread's follow, although the
  // answers are given preferred first.
  std::vector<std::uint32_t> joined = neg_tokens;
  joined.insert(joined.end(), pos_tokens.begin(), pos_tokens.end());

  // Preferred weights {0,0,1,1,1,NaN,-1} count 3 completions and rejected {0,0,1,0.5,0} count 2,
  // so completion_lens is {2,3}, rejected first. cum_lens {0,5,12} covers 5 rejected then 7
  // preferred tokens, and loss_target is the single {1.0}.
  auto dpo = pair(DpoLoss{{}, {}, -1.5f, -2.5f, 0.1f}, serialised(pos_tokens, {0, 0, 1, 1, 1, kNaN, -1}),
                  serialised(neg_tokens, {0, 0, 1, 0.5f, 0}));
  ASSERT_TRUE(dpo.has_value());
  EXPECT_EQ(*dpo, (TrainRequest{"m",
                                joined,
                                {},
                                {1.0f},
                                "tessarin.loss/dpo_loss",
                                std::nullopt,
                                {{"ref_good_logprobs", floats({-1.5f})},
                                 {"ref_bad_logprobs", floats({-2.5f})},
                                 {"completion_lens", ints({2, 3})},
                                 {"beta", one(0.1f)}},
                                {0, 5, 12}}));

  // Ranking's loss_target joins the unshifted weights, rejected first: {-0.0} then {0,0,1}.
  // cum_lens is {0,1,4}.
  auto ranking = pair(RankingLoss{}, serialised({7, 8, 9}, {0, 0, 1}), serialised({4}, {-0.0f}));
  ASSERT_TRUE(ranking.has_value());
  EXPECT_EQ(ranking->tokens, (std::vector<std::uint32_t>{4, 7, 8, 9}));
  EXPECT_EQ(bits(ranking->loss_target), bits({-0.0f, 0, 0, 1}));
  EXPECT_TRUE(ranking->loss_args.empty() && ranking->image_patches.empty());
  EXPECT_EQ(ranking->loss_qualifier, "tessarin.loss/ranking_loss");
  EXPECT_EQ(ranking->cum_lens, (std::vector<std::uint32_t>{0, 1, 4}));

  // All-zero weights still train; threads without tokens give empty segments.
  auto zero = pair(DpoLoss{}, serialised({1}, {0}), serialised({}, {}));
  ASSERT_TRUE(zero.has_value());
  EXPECT_EQ(std::get<loss_arg::Ints>(zero->loss_args.at("completion_lens")).value.data,
            (std::vector<std::uint32_t>{0, 0}));
  // The empty rejected thread gives the empty first segment 0..0, then the preferred one token
  // gives 0..1.
  EXPECT_EQ(zero->cum_lens, (std::vector<std::uint32_t>{0, 0, 1}));

  // A pair request carries no image: a thread with one ends the call, whichever of the two it is.
  const std::vector<ImagePatchEntry> patch{{0, ImagePatch({1})}};
  for (bool preferred : {true, false}) {
    auto with_image =
        pair(RankingLoss{}, serialised({1}, {1}, preferred ? patch : std::vector<ImagePatchEntry>{}),
             serialised({2}, {1}, preferred ? std::vector<ImagePatchEntry>{} : patch));
    EXPECT_EQ(fault_of(with_image.error()), "Pairwise losses do not support threads with images");
    // DPO refuses an image the same way ranking does.
    EXPECT_FALSE(pair(DpoLoss{}, serialised({1}, {1}, patch), serialised({2}, {1})).has_value());
  }
}

TEST(Tangents, ListsSentAsGiven) {
  const InferenceModelState model = test_model("m");
  EXPECT_EQ(json(tangents_request(model, {1, 2, 3}, {}, {0.5f}, {}).request),
            R"({"TrainTangents":{"model_tag":"m","prompt":[1,2,3],"adapter_idx":null,"image_patches":[],)"
            R"("tangents":[0.5],"targets":[]}})");
  // The lists go out as given: patches become [index, bytes] pairs, NaN becomes null and the
  // largest 32-bit target is kept.
  EXPECT_EQ(json(tangents_request(model, {}, {{7, {1, 2, 255}}, {0, {}}}, {kNaN}, {4294967295u}).request),
            R"({"TrainTangents":{"model_tag":"m","prompt":[],"adapter_idx":null,)"
            R"("image_patches":[[7,[1,2,255]],[0,[]]],"tangents":[null],"targets":[4294967295]}})");
}

TEST(OptimStep, NumberedByTheSharedCounter) {
  const TrainingModelState model = spawned_training_state(test_model("m"));
  // The copy shares the step counter with the original, so the two draw from one sequence.
  TrainingModelState copy = model;  // a setter's copy
  copy.inference.create_params.temperature = 0.5f;

  const OptimStepCall first = optim_step_request(model, 1e-5f, 0.1f, 1.0f);
  EXPECT_EQ(first.step, 1u);
  EXPECT_EQ(
      json(first.call.request),
      R"({"OptimStep":{"lr":0.00001,"wd":0.1,"max_grad_norm":1.0,"step":1,"model_tag":"m","adapter_idx":null}})");
  EXPECT_EQ(optim_step_request(copy, 0, 0, 0).step, 2u);
  // Each request returns the counter's value and advances it. After steps 1 and 2 it holds 3, the
  // next step number.
  EXPECT_EQ(model.step_counter->load(), 3u);

  model.step_counter->store(10);
  // Storing 10 makes 10 the next step for every holder of the counter, and the counter then moves
  // to 11.
  EXPECT_EQ(optim_step_request(copy, 0, 0, 0).step, 10u);
  EXPECT_EQ(model.step_counter->load(), 11u);
  // A model spawned anew counts on its own.
  EXPECT_EQ(optim_step_request(spawned_training_state(test_model("m")), 0, 0, 0).step, 1u);

  EXPECT_EQ(json(step_logs_request(model.inference)), R"({"GetLogs":{"model_tag":"m"}})");
}

}  // namespace
}  // namespace velmora
