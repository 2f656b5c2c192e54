/*
 * Sleeps until signalled or the limit passes; the predicate also catches a call that finished
 * before the wait began.
 */
#include "platform/bounded_call.h"

namespace chime {

bool WaitForCallDone(CallState& state,
                     std::chrono::steady_clock::duration limit) {
  std::unique_lock lock(state.mutex);
  return state.done_signal.wait_for(lock, limit, [&] { return state.done; });
}

}  // namespace chime
