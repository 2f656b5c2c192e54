// mmsystem.h needs windows.h before it.
// clang-format off
#include <windows.h>
#include <mmsystem.h>
// clang-format on

#include <chrono>

#include "platform/delay.h"
#include "platform/handle_win.h"

namespace chime {
namespace {

using Clock = std::chrono::steady_clock;
using Ticks = std::chrono::duration<LONGLONG, std::ratio<1, 10'000'000>>;

// The system timer ticks every 15.6 ms by default, which would stretch a
// 10 ms poll to 15.6 ms; 1 ms is the finest period it offers.
constexpr UINT kTimerPeriodMs = 1;
bool period_raised = false;

// Windows 11 may ignore timeBeginPeriod for a process whose windows are all
// hidden, as the program's only one is, unless the process opts out. The
// call exists from Windows 8 and the flag from Windows 11; older systems
// refuse either, which leaves the plain timeBeginPeriod.
using SetProcessInformationFunction = BOOL(WINAPI*)(HANDLE,
                                                    PROCESS_INFORMATION_CLASS,
                                                    LPVOID, DWORD);
constexpr ULONG kIgnoreTimerResolution = 0x4;

void KeepTimerResolution() {
  const HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
  if (kernel == nullptr) return;
  const auto set_information = reinterpret_cast<SetProcessInformationFunction>(
      reinterpret_cast<void*>(GetProcAddress(kernel, "SetProcessInformation")));
  if (set_information == nullptr) return;
  PROCESS_POWER_THROTTLING_STATE state{};
  state.Version = 1;
  state.ControlMask = kIgnoreTimerResolution;
  state.StateMask = 0;
  set_information(GetCurrentProcess(), ProcessPowerThrottling, &state,
                  sizeof state);
}

bool RaiseTimerResolution() {
  KeepTimerResolution();
  return period_raised = timeBeginPeriod(kTimerPeriodMs) == TIMERR_NOERROR;
}

// A timer that ends a wait to a fraction of a millisecond whatever the
// system timer's period (Windows 10 1803 and later); elsewhere an ordinary
// one, whose waits end on the system timer's ticks.
constexpr DWORD kHighResolutionTimer = 0x2;

UniqueHandle MakeTimer() {
  HANDLE timer = CreateWaitableTimerExW(nullptr, nullptr, kHighResolutionTimer,
                                        TIMER_ALL_ACCESS);
  if (timer == nullptr) {
    timer = CreateWaitableTimerExW(nullptr, nullptr, 0, TIMER_ALL_ACCESS);
  }
  return UniqueHandle(timer);
}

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
  [[maybe_unused]] static const bool raised = RaiseTimerResolution();
  if (ms <= 0) return;
  thread_local const UniqueHandle timer = MakeTimer();
  const Clock::time_point deadline =
      Clock::now() + std::chrono::milliseconds(ms);
  while (true) {
    DispatchPendingMessages();
    const Clock::duration left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) return;
    // The wait's own time-out bounds it should the timer not be set.
    const auto left_ms = std::chrono::ceil<std::chrono::milliseconds>(left);
    LARGE_INTEGER due;
    due.QuadPart = -std::chrono::ceil<Ticks>(left).count();  // relative
    const HANDLE handle = timer.get();
    const bool timed =
        handle != nullptr &&
        SetWaitableTimer(handle, &due, 0, nullptr, nullptr, FALSE) != 0;
    MsgWaitForMultipleObjectsEx(timed ? 1 : 0, timed ? &handle : nullptr,
                                static_cast<DWORD>(left_ms.count()),
                                QS_ALLINPUT, MWMO_INPUTAVAILABLE);
  }
}

void RestoreTimerResolution() {
  if (!period_raised) return;
  timeEndPeriod(kTimerPeriodMs);
  period_raised = false;
}

}  // namespace chime
