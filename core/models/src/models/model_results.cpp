// What the model operations make of the workers' replies.
#include "models/model_results.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "fatal/panic.hpp"
#include "protocol/protocol_helpers.hpp"
#include "thread_text/thread_text.hpp"

namespace velmora {
namespace {

using namespace protocol;

/// Every earlier entry's weight keeps its flavor and gets mult 0.0; the new last one keeps its weight.
template <class Entry, class WeightOf>
void weigh_new_answer(codec::SharedList<Entry>& entries, WeightOf weight_of) {
  // Called only right after an entry was appended, so the list is non-empty and `last` is the new
  // answer's index.
  const std::size_t last = entries.size() - 1;
  set_weights(entries, weight_of, [&](std::size_t i, const Entry& e) {
    TurnWeight weight = weight_of(e);
    // Only `mult` is cleared, so each earlier turn keeps its weight's other fields but adds
    // nothing.
    if (i != last) weight.mult = 0.0f;
    return weight;
  });
}

// An assistant turn holding a single structured-output fragment: the raw text, its parsed JSON and
// the constraint's schema.
Turn structured_answer(std::string raw_text, std::string parsed_json, const ConstrainedDecoding& constraint) {
  Turn turn{"assistant", {}};
  turn.content.push_back(
      fragment::StructuredOutput{{std::move(raw_text), std::move(parsed_json), constraint.schema}});
  return turn;
}

}  // namespace

// Boost's `result::value()` calls this on a failed result; here it panics instead of throwing.
void throw_exception_from_error(const ModelFault&, const boost::source_location&) {
  velmora::panic("called `value()` on the failed result of a model operation");
}

// Mirrors the check in `weighted_logprob_sum`. For example, 3 values for 5 weights reports that at
// least 4 were expected, and since a fault needs weights > values + 1, `weights - 1` cannot wrap.
std::string short_reply_text(const ModelFault::ShortReply& fault) {
  return fmt::format(
      "the worker returned {} log-probabilities for a thread of {} token weights (at least {} were expected)",
      fault.values, fault.weights, fault.weights - 1);
}

namespace {

/// The reply's fragments as turn content, appended to `out`; an empty reply is one empty text.
template <class Out>
void append_response_fragments(Out& out, std::vector<GenerateResponseFragment>&& fragments) {
  // An empty reply still yields one empty text fragment, so the answer turn never has empty
  // content.
  if (fragments.empty()) {
    out.push_back(fragment::Text{""});
    return;
  }
  out.reserve(out.size() + fragments.size());
  for (auto& f : fragments) {
    std::visit(
        [&](auto& c) {
          using C = std::remove_cvref_t<decltype(c)>;
          if constexpr (std::is_same_v<C, Case<"Text", std::string>>)
            out.push_back(fragment::Text{std::move(c.value)});
          else if constexpr (std::is_same_v<C, Case<"Reasoning", std::string>>)
            out.push_back(fragment::Reasoning{std::move(c.value)});
          else
            out.push_back(fragment::FunctionCall{
                {std::move(c.value.call_id), std::move(c.value.name), std::move(c.value.arguments)}});
        },
        static_cast<GenerateResponseFragment::variant&>(f));
  }
}

}  // namespace

std::vector<TurnContentFragment> convert_response_fragments(std::vector<GenerateResponseFragment> fragments) {
  std::vector<TurnContentFragment> out;
  append_response_fragments(out, std::move(fragments));
  return out;
}

// Every input turn's `mult` is set to 0, so only a turn appended afterwards carries weight.
StringThread weighed_for_answer(StringThread input) {
  set_weights(input.turns, [](auto& e) -> auto& { return e.second; },
              [](std::size_t, const WeightedTurn& e) {
                TurnWeight weight = e.second;
                weight.mult = 0.0f;
                return weight;
              });
  return input;
}

GeneratedThread generated_thread(StringThread input, GenerateResponse reply,
                                 const GenerateParameters& create_params, bool return_timings) {
  Turn answer{"assistant", {}};
  // Timings take precedence: with `return_timings` set, even a constrained reply keeps its plain
  // fragments rather than a structured answer.
  if (!return_timings && create_params.constrained_decoding)
    answer = structured_answer(std::move(reply.raw_completion), concat_text_fragments(reply.fragments),
                               *create_params.constrained_decoding);
  else
    append_response_fragments(answer.content, std::move(reply.fragments));  // a single one stays inline
  input = weighed_for_answer(std::move(input));  // nothing to do for a thread weighed while it waited
  input.turns.emplace_back(std::move(answer), per_token_weight(1.0f));
  // The thread takes the reply's uuid in place of its own.
  input.uuid = reply.uuid;
  return GeneratedThread{std::move(input), return_timings ? std::move(reply.timings) : std::nullopt};
}

TokenizedThread answered_tokenized_thread(TokenizedThread tokenized, std::vector<std::uint32_t> generated,
                                          std::string answer_text, std::string parsed_completion,
                                          const GenerateParameters& create_params) {
  // With constrained decoding, the generated text is paired with the completion's parsed form and
  // schema; otherwise it becomes a plain assistant turn.
  Turn answer = create_params.constrained_decoding
                    ? structured_answer(std::move(answer_text), std::move(parsed_completion),
                                        *create_params.constrained_decoding)
                    : assistant_turn(std::move(answer_text));
  tokenized.turns.emplace_back(assistant_tokenized_turn(std::move(generated)), std::move(answer),
                               per_token_weight(1.0f));
  // The earlier turns are zeroed after the append, with the same result as `generated_thread`,
  // which zeroes before appending.
  weigh_new_answer(tokenized.turns, [](auto& e) -> auto& { return std::get<TurnWeight>(e); });
  return tokenized;
}

StringThread tool_thread(std::vector<Turn> turns) {
  StringThread thread;
  thread.turns.reserve(turns.size());
  // Every turn gets a per-token weight of 1.0, and the uuid is left as default-constructed.
  for (auto& turn : turns) thread.turns.emplace_back(std::move(turn), per_token_weight(1.0f));
  return thread;
}

TokenizedThread paired_tokenized_thread(StringThread thread, std::vector<TokenizedTurn> tokenized) {
  TokenizedThread out;
  out.uuid = thread.uuid;
  // Pairs by position and stops at the shorter list; for example, 3 turns with 2 tokenized turns
  // give 2 entries, and the third turn is dropped.
  const std::size_t count = std::min(thread.turns.size(), tokenized.size());
  out.turns.reserve(count);
  auto entry = thread.turns.begin();
  for (std::size_t i = 0; i < count; ++i, ++entry)
    out.turns.emplace_back(std::move(tokenized[i]), entry->first, entry->second);
  return out;
}

StringThread detokenized_thread(const TokenizedThread& thread) {
  StringThread out;
  out.uuid = thread.uuid;
  out.turns.reserve(thread.turns.size());
  // The inverse pairing: the uuid, turns and weights are kept, and the tokenized turns are
  // dropped.
  for (const auto& [tokenized, turn, weight] : thread.turns) out.turns.emplace_back(turn, weight);
  return out;
}

std::vector<FragmentList> turn_fragments(const StringThread& thread) {
  std::vector<FragmentList> out;
  out.reserve(thread.turns.size());
  for (const auto& [turn, weight] : thread.turns) out.push_back(turn.content);
  return out;
}

std::vector<FragmentList> turn_fragments(const TokenizedThread& thread) {
  std::vector<FragmentList> out;
  out.reserve(thread.turns.size());
  for (const auto& [tokenized, turn, weight] : thread.turns) out.push_back(turn.content);
  return out;
}

std::vector<ConstrainedSegment> collect_constrained_segments(
    const std::vector<FragmentList>& fragments,
    const std::vector<std::vector<codec::TokenRange>>& fragment_ranges) {
  std::vector<ConstrainedSegment> segments;
  // Turns and fragments are paired by index and cut at the shorter list. Only structured-output
  // fragments produce a segment, each with its token range, schema and "json".
  const std::size_t turns = std::min(fragments.size(), fragment_ranges.size());
  for (std::size_t t = 0; t < turns; ++t) {
    const std::size_t count = std::min(fragments[t].size(), fragment_ranges[t].size());
    for (std::size_t f = 0; f < count; ++f)
      if (const auto* structured = std::get_if<fragment::StructuredOutput>(&fragments[t][f]))
        segments.emplace_back(fragment_ranges[t][f], ConstrainedDecoding{structured->value->schema, "json"});
  }
  return segments;
}

FaultOr<float> weighted_logprob_sum(const std::vector<float>& reply, const std::vector<float>& weights) {
  // `reply[i]` lines up with token `i + 1`, so token 0 has no log-probability and counts as 0. At
  // most n + 1 weights fit: for example, 4 weights against 2 values is a short reply.
  const std::size_t n = reply.size(), m = weights.size();
  if (m > n + 1) return ModelFault{ModelFault::ShortReply{n, m}};
  // The project builds without contracting a product and a sum into one rounding (see the build file),
  // so each product and each sum is rounded to 32 bits as written.
  float sum = 0.0f;
  for (std::size_t i = 0; i < m; ++i) {
    // Example: reply [a, b] with weights [w0, w1, w2] sums to 0·w0 + a·w1 + b·w2. Fewer weights
    // leave the trailing log-probabilities out.
    const float aligned = i == 0 ? 0.0f : reply[i - 1];
    const float product = aligned * weights[i];
    sum = sum + product;
  }
  return sum;
}

std::vector<float> positive_weight_logprobs(std::vector<float> reply, const std::vector<float>& weights) {
  // The reply is compacted in place to the aligned list [0, R0, R1, …], keeping only positions
  // with positive weight. For example, [a, b] with weights [1, 0, 1] gives [0, b].
  const std::size_t limit = std::min(reply.size() + 1, weights.size());
  std::size_t kept = 0;
  float aligned = 0.0f;  // A[i]: 0.0, then R[i - 1]
  for (std::size_t i = 0; i < limit; ++i) {
    const float value = aligned;
    // R[i] is read before position i can be overwritten (kept <= i).
    if (i < reply.size()) aligned = reply[i];
    if (weights[i] > 0.0f) {
      if (kept < reply.size())
        reply[kept] = value;
      else
        reply.push_back(value);  // every position of A kept: one more than the reply holds
      ++kept;
    }
  }
  reply.resize(kept);
  return reply;
}

std::vector<float> positive_weight_scores(std::vector<float> reply, const std::vector<float>& weights) {
  // There is no shift here: scores are kept at their own positions and cut at the shorter list.
  // For example, [s0, s1, s2] with weights [0, 1, 1] gives [s1, s2].
  const std::size_t limit = std::min(reply.size(), weights.size());
  std::size_t kept = 0;
  for (std::size_t i = 0; i < limit; ++i)
    if (weights[i] > 0.0f) reply[kept++] = reply[i];
  reply.resize(kept);
  return reply;
}

FaultOr<float> last_token_score(const std::vector<float>& reply) {
  // An empty reply is reported as an empty thread rather than indexed.
  if (reply.empty()) return ModelFault{ModelFault::EmptyThread{}};
  return reply.back();
}

std::vector<float> aligned_logprobs(std::vector<float> reply) {
  // A leading 0 makes index `i` line up with token `i`, e.g. [a, b] becomes [0, a, b].
  reply.insert(reply.begin(), 0.0f);
  return reply;
}

float progress_fraction(std::uint64_t current, std::uint64_t total) {
  // A zero total reports no progress instead of dividing by zero.
  if (total == 0) return 0.0f;
  const float fraction = static_cast<float>(current) / static_cast<float>(total);
  // A report can round up to 1.0 (or claim more than the total) while the spawn is still running;
  // 1.0 means complete, which only the final result says.
  constexpr float kBelowOne = 0x1.fffffep-1f;
  // `kBelowOne` is the largest float under 1.0, so an overshooting report, e.g. 5 of 4, shows as
  // just under complete.
  return std::min(fraction, kBelowOne);
}

// `progress` is updated only by a progress report or a successful result; every fault leaves it as
// it was.
FaultOr<float> next_spawn_progress(float& progress, std::optional<ResponseResult> item) {
  if (!item) return ModelFault{ModelFault::ClientError{"No response"}};
  if (auto* text = std::get_if<Case<"Err", std::string>>(&*item))
    return ModelFault{ModelFault::WorkerText{std::move(text->value)}};
  Response& response = std::get<Case<"Ok", Response>>(*item).value;
  if (const auto* report = std::get_if<reply::Progress>(&response)) {
    progress = progress_fraction(report->value.current, report->value.total);
    return progress;
  }
  if (auto* result = std::get_if<reply::Result>(&response)) {
    if (auto* error = std::get_if<Case<"Error", WorkerError>>(&result->value)) {
      std::string joined;
      const auto& messages = error->value.msg;
      // Worker messages are joined with "; ", e.g. ["a", "b"] becomes "a; b", before being
      // formatted as a spawn failure.
      for (size_t i = 0; i < messages.size(); ++i) {
        if (i > 0) joined += "; ";
        joined += messages[i];
      }
      return ModelFault{ModelFault::ClientError{format_spawn_failed(joined)}};
    }
    progress = 1.0f;
    return progress;
  }
  return ModelFault{ModelFault::ClientError{"Internal Error, wrong type"}};
}

// An empty optional means a progress item, so keep reading; a filled one is the final outcome.
// Unlike a spawn, a worker error keeps its messages as a list.
std::optional<FaultOr<void>> next_load_step(std::optional<ResponseResult> item) {
  if (!item) return FaultOr<void>(ModelFault{ModelFault::ClientError{"No response"}});
  if (auto* text = std::get_if<Case<"Err", std::string>>(&*item))
    return FaultOr<void>(ModelFault{ModelFault::WorkerText{std::move(text->value)}});
  Response& response = std::get<Case<"Ok", Response>>(*item).value;
  if (std::holds_alternative<reply::Progress>(response)) return std::nullopt;
  if (auto* result = std::get_if<reply::Result>(&response)) {
    if (auto* error = std::get_if<Case<"Error", WorkerError>>(&result->value))
      return FaultOr<void>(ModelFault{ModelFault::WorkerError{std::move(error->value.msg)}});
    return FaultOr<void>();
  }
  return FaultOr<void>(ModelFault{ModelFault::ClientError{"Internal Error, wrong type"}});
}

}  // namespace velmora
