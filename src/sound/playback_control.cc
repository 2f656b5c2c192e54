#include "sound/playback_control.h"

#include <algorithm>

namespace chime {

void PublishDeadline(PlaybackControl& control,
                     SoundClock::time_point deadline) {
  control.deadline.store(deadline.time_since_epoch().count());
}

SoundClock::time_point DeadlineOf(const PlaybackControl& control) {
  return SoundClock::time_point(SoundClock::duration(control.deadline.load()));
}

void PublishExpectedEnd(PlaybackControl& control,
                        std::optional<SoundClock::time_point> expected) {
  control.expected_end.store(expected ? expected->time_since_epoch().count()
                                      : SoundClock::rep{0});
}

std::optional<SoundClock::time_point> ExpectedEndOf(
    const PlaybackControl& control) {
  const SoundClock::rep ticks = control.expected_end.load();
  if (ticks == 0) return std::nullopt;
  return SoundClock::time_point(SoundClock::duration(ticks));
}

std::optional<SoundClock::time_point> NearEndWaitUntil(
    std::optional<SoundClock::time_point> expected, SoundClock::time_point now,
    SoundClock::time_point deadline) {
  // The slack: what of the wait's bound one poll leaves.
  constexpr SoundClock::duration kLate = kNearEndWait - kStatusPoll;
  if (!expected || *expected > now + kStatusPoll) return std::nullopt;
  const SoundClock::time_point until =
      std::min({*expected + kLate, now + kNearEndWait, deadline});
  if (until <= now) return std::nullopt;
  return until;
}

void StopAndWait(RunningPlayback& playback) {
  if (playback.control) {
    playback.control->stop_requested.store(true);
    playback.finished.wait_until(DeadlineOf(*playback.control));
  }
  playback = {};
}

bool StillPlaying(const RunningPlayback& playback, SoundClock::time_point now) {
  return playback.control && playback.control->playing.load() &&
         now <= DeadlineOf(*playback.control);
}

bool StillPlayingAfterNearEnd(const RunningPlayback& playback) {
  const SoundClock::time_point now = SoundClock::now();
  if (!StillPlaying(playback, now)) return false;
  const PlaybackControl& control = *playback.control;
  if (const std::optional<SoundClock::time_point> until =
          NearEndWaitUntil(ExpectedEndOf(control), now, DeadlineOf(control))) {
    playback.finished.wait_until(*until);
  }
  return StillPlaying(playback, SoundClock::now());
}

}  // namespace chime
