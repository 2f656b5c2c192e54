// When a status call waits for an end its route expects: only for one due
// before the next poll, and never past the bound, the expected end and its
// slack, or the deadline. No thread or device is involved.
#include "sound/playback_control.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include "platform/bounds.h"

namespace chime {
namespace {

using namespace std::chrono_literals;

TEST(NearEndWaitTest, WaitsOnlyForAnEndDueBeforeTheNextPoll) {
  const SoundClock::time_point now = SoundClock::time_point{} + 10s;
  const SoundClock::time_point far = now + 10s;
  const struct {
    const char* name;
    std::optional<SoundClock::duration> expected;  // from now
    SoundClock::time_point deadline;
    std::optional<SoundClock::duration> until;  // from now
  } cases[] = {
      {"no end expected", std::nullopt, far, std::nullopt},
      {"an end after the next poll", 11ms, far, std::nullopt},
      {"an end at the next poll", 10ms, far, 15ms},
      {"an end 4 ms away", 4ms, far, 9ms},
      {"an end due now", 0ms, far, 5ms},
      {"an end 3 ms overdue", -3ms, far, 2ms},
      {"an end overdue by its slack", -5ms, far, std::nullopt},
      {"the deadline first", 4ms, now + 2ms, 2ms},
      {"the deadline passed", 4ms, now, std::nullopt},
  };
  for (const auto& c : cases) {
    const std::optional<SoundClock::time_point> expected =
        c.expected ? std::optional(now + *c.expected) : std::nullopt;
    const std::optional<SoundClock::time_point> until =
        NearEndWaitUntil(expected, now, c.deadline);
    ASSERT_EQ(until.has_value(), c.until.has_value()) << c.name;
    if (until) {
      EXPECT_EQ(*until - now, *c.until) << c.name;
    }
  }
}

TEST(NearEndWaitTest, NeverWaitsLongerThanTheBound) {
  const SoundClock::time_point now = SoundClock::time_point{} + 10s;
  for (auto ahead = -20ms; ahead <= 20ms; ahead += 1ms) {
    const std::optional<SoundClock::time_point> until =
        NearEndWaitUntil(now + ahead, now, now + 10s);
    if (until) {
      EXPECT_LE(*until - now, kNearEndWait) << ahead.count();
    }
  }
}

TEST(NearEndWaitTest, TheExpectedEndIsPublishedAndCleared) {
  PlaybackControl control;
  EXPECT_FALSE(ExpectedEndOf(control).has_value());
  const SoundClock::time_point end = SoundClock::time_point{} + 3s;
  PublishExpectedEnd(control, end);
  EXPECT_EQ(ExpectedEndOf(control), end);
  PublishExpectedEnd(control, std::nullopt);
  EXPECT_FALSE(ExpectedEndOf(control).has_value());
}

}  // namespace
}  // namespace chime
