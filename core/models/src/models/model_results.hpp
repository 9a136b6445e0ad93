// What the model operations make of the workers' replies: new threads, reduced log-probabilities and
// scores, and the meaning of each item of a spawn's or a load's stream. No Python here.
#pragma once

#include <boost/system/result.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "protocol/generation.hpp"
#include "protocol/requests.hpp"
#include "protocol/responses.hpp"
#include "protocol/turns.hpp"

namespace velmora {

/// A failure found in what the worker answered (failures of the session itself are the session's).
struct ModelFault {
  /// Reported as the request error `ClientError` holding `message`.
  struct ClientError {
    std::string message;
  };
  /// The worker's own error text, shown unchanged.
  struct WorkerText {
    std::string text;
  };
  /// The worker's `UnitResult` error: reported as the request error `WorkerError`.
  struct WorkerError {
    std::vector<std::string> messages;
  };
  /// "Empty thread error".
  struct EmptyThread {};
  /// A log-probability reply too short for the thread's token weights.
  struct ShortReply {
    std::size_t values = 0;
    std::size_t weights = 0;
  };
  std::variant<ClientError, WorkerText, WorkerError, EmptyThread, ShortReply> value;
};

/// The text of a short log-probability reply, naming both lengths.
std::string short_reply_text(const ModelFault::ShortReply& fault);

template <class T>
using FaultOr = boost::system::result<T, ModelFault>;

/// Reading the value of a failed result is a broken invariant, hence fatal.
[[noreturn]] void throw_exception_from_error(const ModelFault& fault, const boost::source_location& where);

// ---- generation ----------------------------------------------------------------------

/// One content fragment per generated fragment, order kept; no fragments give one empty `Text`.
std::vector<protocol::TurnContentFragment> convert_response_fragments(
    std::vector<protocol::GenerateResponseFragment> fragments);

/// What `generate` returns: the thread and, when asked for, the reply's timings.
struct GeneratedThread {
  protocol::StringThread thread;
  std::optional<protocol::Timings> timings;
};

/// `input` with every turn's mult set to 0.0 (flavors kept), as a generated answer weights the turns before
/// it; a turn already so weighted stays shared. It needs no reply: `generate` does it while its request
/// travels.
protocol::StringThread weighed_for_answer(protocol::StringThread input);

/// `input` extended by the generated assistant turn, weighted {PerToken, 1.0} with every earlier turn's
/// mult set to 0.0, and the reply's uuid. With constrained decoding and no timings asked for, the turn
/// is one `StructuredOutput`; otherwise the generated fragments.
GeneratedThread generated_thread(protocol::StringThread input, protocol::GenerateResponse reply,
                                 const protocol::GenerateParameters& create_params, bool return_timings);

// ---- token-level generation and tool threads -----------------------------------------

/// `tokenized` extended by the answer entry: the generated ids as a tokenized assistant turn, its text
/// (or, with constrained decoding, a `StructuredOutput` of text and `parsed_completion`) as the string
/// turn, weighted as `generate` weights.
protocol::TokenizedThread answered_tokenized_thread(protocol::TokenizedThread tokenized,
                                                    std::vector<std::uint32_t> generated,
                                                    std::string answer_text, std::string parsed_completion,
                                                    const protocol::GenerateParameters& create_params);

/// The turns a tool thread came back with, each weighted {PerToken, 1.0}, without uuid.
protocol::StringThread tool_thread(std::vector<protocol::Turn> turns);

// ---- tokenization ---------------------------------------------------------------------

/// The worker's tokenized turns paired by position with the thread's turns and weights (the shorter
/// list bounds the result); the uuid kept.
protocol::TokenizedThread paired_tokenized_thread(protocol::StringThread thread,
                                                  std::vector<protocol::TokenizedTurn> tokenized);

/// The string turns and weights of a tokenized thread, with its uuid.
protocol::StringThread detokenized_thread(const protocol::TokenizedThread& thread);

// ---- log-probabilities and scores ----------------------------------------------------

/// The content fragments of each turn, taken before the thread is serialised.
std::vector<protocol::FragmentList> turn_fragments(const protocol::StringThread& thread);
std::vector<protocol::FragmentList> turn_fragments(const protocol::TokenizedThread& thread);

/// One segment per `StructuredOutput` fragment: its token range (paired by turn, then by fragment) and
/// its schema with the format "json".
std::vector<protocol::ConstrainedSegment> collect_constrained_segments(
    const std::vector<protocol::FragmentList>& fragments,
    const std::vector<std::vector<codec::TokenRange>>& fragment_ranges);

/// The sum of A[i] × W[i] over the weights W, A being the reply with 0.0 put in front; each product
/// and sum rounded to 32 bits in index order. A reply shorter than the weights need is a fault.
FaultOr<float> weighted_logprob_sum(const std::vector<float>& reply, const std::vector<float>& weights);

/// A[i] where W[i] > 0, over the positions both have, compacted in the reply's own buffer.
std::vector<float> positive_weight_logprobs(std::vector<float> reply, const std::vector<float>& weights);

/// R[i] where W[i] > 0, over the positions both have, compacted in place (no 0.0 in front).
std::vector<float> positive_weight_scores(std::vector<float> reply, const std::vector<float>& weights);

/// The last score; an empty reply is the empty-thread fault.
FaultOr<float> last_token_score(const std::vector<float>& reply);

/// The reply with 0.0 put in front: one value per token.
std::vector<float> aligned_logprobs(std::vector<float> reply);

// ---- streams of spawns and loads ------------------------------------------------------

/// The fraction a progress report shows: 0.0 when `total` is 0, and never 1.0, which only the final
/// result gives.
float progress_fraction(std::uint64_t current, std::uint64_t total);

/// Reads one item of a spawn's stream (`item` absent: the stream ended). A progress report or the final
/// success updates `progress` (1.0 exactly once the spawn is complete) and gives it; a failure leaves it.
FaultOr<float> next_spawn_progress(float& progress, std::optional<protocol::ResponseResult> item);

/// Reads one item of a load's stream: nothing while the load goes on (progress reports), else its end.
std::optional<FaultOr<void>> next_load_step(std::optional<protocol::ResponseResult> item);

}  // namespace velmora
