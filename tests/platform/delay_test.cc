#include "platform/delay.h"

#include <gtest/gtest.h>

#include <chrono>

namespace chime {
namespace {

using Clock = std::chrono::steady_clock;

TEST(DelayMsTest, SleepsAtLeastTheTimeAsked) {
  for (int ms : {1, 10, 35}) {
    const auto start = Clock::now();
    DelayMs(ms);
    const auto slept = Clock::now() - start;
    EXPECT_GE(slept, std::chrono::milliseconds(ms));
    EXPECT_LT(slept, std::chrono::milliseconds(ms + 500));
  }
  RestoreTimerResolution();
}

TEST(DelayMsTest, NonPositiveReturnsAtOnce) {
  const auto start = Clock::now();
  DelayMs(0);
  DelayMs(-1000);
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(100));
  RestoreTimerResolution();
}

}  // namespace
}  // namespace chime
