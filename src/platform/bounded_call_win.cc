#include "platform/bounded_call.h"

#include "platform/delay.h"

namespace chime {

// In 1 ms delays, each of which answers the thread's window messages.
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
    DelayMs(1);
  }
}

}  // namespace chime
