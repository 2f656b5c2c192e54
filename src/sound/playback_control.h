// What a caller and a playback thread share, whichever route plays: the
// stop request, whether the sound still plays, the deadline past which it
// counts as stopped, and the signal that the thread no longer counts.
#ifndef CHIME_SOUND_PLAYBACK_CONTROL_H_
#define CHIME_SOUND_PLAYBACK_CONTROL_H_

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <utility>

#include "platform/bounded_call.h"
#include "platform/bounds.h"
#include "sound/frames.h"

namespace chime {

struct PlaybackControl {
  std::atomic<bool> stop_requested{false};
  std::atomic<bool> playing{true};
  // The end's deadline, in steady-clock ticks.
  std::atomic<SoundClock::rep> deadline{0};
  // When the route expects the last frame played and the thread done, in
  // steady-clock ticks; 0 while it cannot tell.
  std::atomic<SoundClock::rep> expected_end{0};
  std::promise<void> finished;
};

// A wait on a stream, a server or a file lasts this long at most, so that a
// stop or a deadline is seen soon.
inline constexpr std::chrono::milliseconds kWaitSlice{10};

void PublishDeadline(PlaybackControl& control, SoundClock::time_point deadline);
SoundClock::time_point DeadlineOf(const PlaybackControl& control);
void PublishExpectedEnd(PlaybackControl& control,
                        std::optional<SoundClock::time_point> expected);
std::optional<SoundClock::time_point> ExpectedEndOf(
    const PlaybackControl& control);

// The callers of the service look at a sound's status every this long.
inline constexpr std::chrono::milliseconds kStatusPoll{10};

// Until when a status call at now waits for an end expected before its
// next poll could see it: never past kNearEndWait, the end's expected time
// and the slack by which it may come late, or the deadline; nothing where
// no end is expected that soon.
std::optional<SoundClock::time_point> NearEndWaitUntil(
    std::optional<SoundClock::time_point> expected, SoundClock::time_point now,
    SoundClock::time_point deadline);

// A playback as its caller holds it once its thread runs; empty when none
// could be started.
struct RunningPlayback {
  std::shared_ptr<PlaybackControl> control;
  std::future<void> finished;
};

// Runs run(*playback) on a thread of threads, playback holding its
// PlaybackControl as `control`. Detached from the start: a thread stuck in
// a stalled stream must not hold up the release of its sound or the end of
// the process. finished is set once the thread no longer counts, so that a
// close after it unloads the library.
template <typename Playback, typename Run>
RunningPlayback StartPlaybackThread(ThreadCount& threads,
                                    std::shared_ptr<Playback> playback,
                                    Run run) {
  PlaybackControl& control = playback->control;
  std::future<void> finished = control.finished.get_future();
  if (!StartCountedThread(
          threads, [playback, run] { run(*playback); },
          [playback] { playback->control.finished.set_value(); })) {
    return {};
  }
  return {std::shared_ptr<PlaybackControl>(playback, &control),
          std::move(finished)};
}

// Asks the playback to stop and waits for its thread, but not for one
// stuck in a stalled stream past its deadline: that one is left to itself.
// The playback is empty after.
void StopAndWait(RunningPlayback& playback);

// True from the start until the sound has played, or its deadline passed.
bool StillPlaying(const RunningPlayback& playback, SoundClock::time_point now);

// StillPlaying, once an end its route expects before the next poll has
// been waited for (NearEndWaitUntil): a status call that answers stopped
// as soon as the sound has ended, not at the poll after.
bool StillPlayingAfterNearEnd(const RunningPlayback& playback);

}  // namespace chime

#endif  // CHIME_SOUND_PLAYBACK_CONTROL_H_
