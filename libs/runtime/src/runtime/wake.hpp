// The one thing every waiting side gives a primitive: something to wake when it can make progress.
#pragma once

#include <memory>

namespace velmora::runtime {

/// A waiting party: an Asio coroutine parked on the runtime, or a Python-driven operation.
/// `wake` is called from any thread, never with a primitive's lock held, and must not block.
class WakeTarget {
 public:
  virtual ~WakeTarget() = default;
  virtual void wake() noexcept = 0;
};

using Waker = std::shared_ptr<WakeTarget>;

/// The outcome of polling a primitive once.
enum class PollState { pending, ready, closed };

}  // namespace velmora::runtime
