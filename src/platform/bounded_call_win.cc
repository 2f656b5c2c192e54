#include "platform/bounded_call.h"

#include "platform/delay.h"

namespace chime {
namespace {

// The wait is made of delays this long, each of which answers the thread's
// window messages.
constexpr int kMessageSliceMs = 1;

}  // namespace

bool WaitForCallDone(CallState& state,
                     std::chrono::steady_clock::duration limit) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + limit;
  while (true) {
    {
      const std::lock_guard lock(state.mutex);
      if (state.done) return true;
    }
    if (Clock::now() >= deadline) return false;
    DelayMs(kMessageSliceMs);
  }
}

}  // namespace chime
