#include <sys/prctl.h>
#include <time.h>

#include <cerrno>

#include "platform/delay.h"

namespace chime {
namespace {

// The default slack lets the kernel end a sleep up to 50 us late; 1 us
// keeps a 10 ms poll close to its nominal period.
constexpr unsigned long kTimerSlackNs = 1000;
constexpr long kNsPerMs = 1000000;
constexpr long kNsPerSecond = 1000000000;

}  // namespace

// The slack is the calling thread's own, and nothing system-wide changes.
void RestoreTimerResolution() {}

void DelayMs(int ms) {
  [[maybe_unused]] static const bool slack_set =
      prctl(PR_SET_TIMERSLACK, kTimerSlackNs, 0, 0, 0) == 0;
  if (ms <= 0) return;

  // An absolute deadline, so that a signal does not stretch the sleep.
  timespec deadline;
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += ms / 1000;
  deadline.tv_nsec += (ms % 1000) * kNsPerMs;
  if (deadline.tv_nsec >= kNsPerSecond) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= kNsPerSecond;
  }
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) ==
         EINTR) {
  }
}

}  // namespace chime
