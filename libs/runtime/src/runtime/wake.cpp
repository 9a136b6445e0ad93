// Signals held back by the current thread until it raises them together.
#include "runtime/wake.hpp"

namespace velmora::runtime {
namespace {

thread_local HeldSignals* current_hold = nullptr;

}  // namespace

void HeldSignals::add(std::shared_ptr<Signal> signal) {
  for (const auto& held : held_)
    if (held == signal) return;
  held_.push_back(std::move(signal));
}

void HeldSignals::raise_all() noexcept {
  // Raised before they are forgotten, in the order they came; a signal raised here may not add more.
  for (const auto& signal : held_) signal->raise();
  held_.clear();
}

HoldSignals::HoldSignals(HeldSignals& held) noexcept : previous_(current_hold) { current_hold = &held; }

HoldSignals::~HoldSignals() { current_hold = previous_; }

bool holding_signals() noexcept { return current_hold != nullptr; }

bool hold_signal(const std::shared_ptr<Signal>& signal) {
  if (!current_hold) return false;
  current_hold->add(signal);
  return true;
}

}  // namespace velmora::runtime
