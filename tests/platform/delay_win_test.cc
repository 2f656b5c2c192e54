// The delay on Windows answers the thread's window messages while it
// waits, so that a window of the program never holds up a sender (a
// broadcast, say).
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/delay.h"

namespace chime {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr UINT kProbe = WM_APP + 7;
std::atomic<bool> probe_answered{false};

LRESULT CALLBACK Answer(HWND window, UINT message, WPARAM w, LPARAM l) {
  if (message == kProbe) {
    probe_answered.store(true);
    return 42;
  }
  return DefWindowProcW(window, message, w, l);
}

TEST(WindowsDelayTest, AnswersTheThreadsWindowsWhileItWaits) {
  WNDCLASSEXW window_class{};
  window_class.cbSize = sizeof window_class;
  window_class.lpfnWndProc = Answer;
  window_class.hInstance = GetModuleHandleW(nullptr);
  window_class.lpszClassName = L"chime delay test";
  ASSERT_NE(RegisterClassExW(&window_class), 0);
  const HWND window =
      CreateWindowExW(0, window_class.lpszClassName, L"", WS_POPUP, 0, 0, 1, 1,
                      nullptr, nullptr, window_class.hInstance, nullptr);
  ASSERT_NE(window, nullptr);

  DWORD_PTR answer = 0;
  LRESULT sent = 0;
  std::thread sender([&] {
    std::this_thread::sleep_for(50ms);
    sent = SendMessageTimeoutW(window, kProbe, 0, 0, SMTO_BLOCK, 2000, &answer);
  });
  const auto start = Clock::now();
  DelayMs(400);
  const auto waited = Clock::now() - start;
  sender.join();
  EXPECT_NE(sent, 0);
  EXPECT_EQ(answer, 42u);
  EXPECT_TRUE(probe_answered.load());
  EXPECT_GE(waited, 400ms);
  DestroyWindow(window);
  UnregisterClassW(window_class.lpszClassName, window_class.hInstance);
}

}  // namespace
}  // namespace chime
