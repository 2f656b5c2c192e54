#include <gtest/gtest.h>
#include <sys/prctl.h>

#include "platform/delay.h"

namespace chime {
namespace {

TEST(DelayMsTest, TightensTimerSlack) {
  DelayMs(0);
  EXPECT_EQ(prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0), 1000);
}

}  // namespace
}  // namespace chime
