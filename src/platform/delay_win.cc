// mmsystem.h needs windows.h before it.
// clang-format off
#include <windows.h>
#include <mmsystem.h>
// clang-format on

#include <chrono>

#include "platform/delay.h"

namespace chime {
namespace {

using Clock = std::chrono::steady_clock;

// The system timer ticks every 15.6 ms by default, which would stretch a
// 10 ms poll to 15.6 ms; 1 ms is the finest period it offers.
constexpr UINT kTimerPeriodMs = 1;
bool period_raised = false;

// The thread owns the hidden window the sound device is bound to, and a
// window whose thread never reads its messages holds up every program
// that broadcasts one (a settings change, a shutdown). Waiting here is
// the only time the program's thread is idle.
void DispatchPendingMessages() {
  MSG message;
  while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
    if (message.message == WM_QUIT) continue;
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
}

}  // namespace

void DelayMs(int ms) {
  [[maybe_unused]] static const bool raised =
      (period_raised = timeBeginPeriod(kTimerPeriodMs) == TIMERR_NOERROR);
  if (ms <= 0) return;
  const Clock::time_point deadline =
      Clock::now() + std::chrono::milliseconds(ms);
  while (true) {
    DispatchPendingMessages();
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return;
    MsgWaitForMultipleObjectsEx(0, nullptr, static_cast<DWORD>(left.count()),
                                QS_ALLINPUT, MWMO_INPUTAVAILABLE);
  }
}

void RestoreTimerResolution() {
  if (!period_raised) return;
  timeEndPeriod(kTimerPeriodMs);
  period_raised = false;
}

}  // namespace chime
