#include "sound/playback_control.h"

namespace chime {

void PublishDeadline(PlaybackControl& control,
                     SoundClock::time_point deadline) {
  control.deadline.store(deadline.time_since_epoch().count());
}

SoundClock::time_point DeadlineOf(const PlaybackControl& control) {
  return SoundClock::time_point(SoundClock::duration(control.deadline.load()));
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

}  // namespace chime
