#include "sound/directsound/directsound_cursor_watch.h"

#include <algorithm>

#include "platform/bounds.h"

namespace chime {
namespace {

// When the default device changes (headphones plugged in, a headset
// connecting), DirectSound moves to the new one and a playing buffer can
// stop before its end. It is played on from where it stopped this many
// times at most, so that a device that keeps stopping it cannot keep the
// sound going for ever.
constexpr int kMaxResumes = 3;

// When the sound has ended. The play cursor is where DirectSound's mixer
// has got to in the buffer, and the device plays that later, by the depth
// the mixer keeps ahead and what the audio driver and the device hold.
// - Wine (dlls/dsound): a buffer's play cursor is its mix position, and the
//   primary buffer's is the mixer's too (the device's position plus the
//   audio client's padding); the write cursor is the play cursor plus a
//   fixed 10 ms. No cursor shows what was heard. The mixer runs when the
//   audio driver has taken data; winealsa (dlls/winealsa.drv) takes it on
//   a 10 ms timer and holds four of the device's periods behind it, or four
//   of its own 10 ms periods where the device's are shorter. So the cursor
//   steps by 10 ms on a device with short periods and by the device's
//   period on one with longer ones, and each millisecond of period beyond
//   10 puts four more between the cursor and what is heard.
// - Windows: the audio engine runs in 10 ms periods unless its driver asks
//   for others (Microsoft's "Low Latency Audio"), and DirectSound mixes
//   into it in those steps.
// Measured on paced JACK sinks under Wine 8: at 10 ms steps the cursor was
// at most 117 ms ahead of the sound heard as it passed a point; at the 23 ms
// steps of 1024-frame periods, 172 ms; at the 46 ms of 2048 frames, 261 ms.
constexpr SoundClock::duration kTenMsTail = std::chrono::milliseconds(125);
constexpr SoundClock::duration kEngineStep = std::chrono::milliseconds(10);
constexpr int kLeadPerStep = 4;

using Seconds = std::chrono::duration<double>;

SoundClock::duration DurationOf(const CursorWatch& watch, std::uint32_t bytes) {
  return std::chrono::duration_cast<SoundClock::duration>(
      Seconds(static_cast<double>(bytes) / watch.bytes_per_second));
}

// The longest step a pace can have before the tail reaches its bound: a
// cursor still for longer has halted, and its pace is followed afresh from
// its next move.
constexpr SoundClock::duration kLongestStep =
    kEngineStep + (kLargestSoundTail - kTenMsTail) / kLeadPerStep;

// The cursor's pace is the larger its steps and the further it falls behind
// the clock between them; either alone misleads. A step is a move seen
// after a look at which the cursor stood still: a late look, or two of the
// mixer's 10 ms moves within one poll, show a large move that is none. And
// where its moves are uneven (5.8 and 11.6 ms on 256-frame periods) the
// cursor falls behind by more than 10 ms without a large step. So the pace
// is the smaller of the largest step and the largest fall, both counted
// from the first move after a start or a halt (which may come late and be
// large). The fall before a move is the lag at the look before it.
void FollowPace(CursorWatch& watch, std::uint32_t cursor,
                SoundClock::time_point now) {
  const bool moved = cursor != watch.last_cursor;
  const bool halted = now - watch.last_progress > kLongestStep;
  if (!watch.pace_known || (moved && halted)) {
    if (!moved) return;
    watch.pace_known = true;
    watch.pace_cursor = cursor;
    watch.pace_from = now;
    watch.least_lag = {};
    watch.lag_before = {};
    watch.stood_still = false;
    return;
  }
  if (cursor < watch.last_cursor) return;
  const SoundClock::duration lag =
      (now - watch.pace_from) - DurationOf(watch, cursor - watch.pace_cursor);
  if (moved && watch.stood_still) {
    watch.largest_step =
        std::max(watch.largest_step, cursor - watch.last_cursor);
  }
  if (moved) {
    watch.largest_fall =
        std::max(watch.largest_fall, watch.lag_before - watch.least_lag);
  }
  watch.least_lag = std::min(watch.least_lag, lag);
  watch.lag_before = lag;
  watch.stood_still = !moved;
}

BufferAction Stopped(CursorWatch& watch) {
  StopCursorWatch(watch);
  return {BufferAction::kStopped};
}

// A buffer that plays to its end stops with its cursor back at 0, after
// the mixer has taken the silence. One found stopped (or lost) with its
// cursor still inside the sound, no earlier than last seen, and in less
// time than the rest of the buffer lasts, was stopped by its device: it is
// played on from there, or from the cursor last seen when the buffer
// cannot tell, while its cursor moved within the stall limit.
BufferAction PlayOnOrStop(CursorWatch& watch, const BufferReading& reading,
                          bool lost) {
  if (watch.resumes >= kMaxResumes) return Stopped(watch);
  if (reading.now - watch.last_progress > kStallLimit) return Stopped(watch);
  const std::uint32_t position = reading.cursor.value_or(watch.last_cursor);
  if (position < watch.last_cursor || position >= watch.sound_bytes) {
    return Stopped(watch);
  }
  const std::chrono::duration<double> rest(
      static_cast<double>(watch.buffer_bytes - watch.last_cursor) /
      watch.bytes_per_second);
  if (reading.now - watch.last_seen_playing >= rest) return Stopped(watch);
  ++watch.resumes;
  watch.last_seen_playing = reading.now;
  // Played on from a position, the cursor starts afresh.
  watch.pace_known = false;
  return {BufferAction::kPlayOn, position, lost};
}

}  // namespace

SoundClock::duration SoundTail(const CursorWatch& watch) {
  const SoundClock::duration pace =
      std::min(DurationOf(watch, watch.largest_step), watch.largest_fall);
  const SoundClock::duration beyond = std::max(
      SoundClock::duration::zero(), pace - kEngineStep);
  return std::min<SoundClock::duration>(kTenMsTail + kLeadPerStep * beyond,
                                        kLargestSoundTail);
}

void StartCursorWatch(CursorWatch& watch, SoundClock::time_point now) {
  watch.playing = true;
  watch.last_cursor = 0;
  watch.last_progress = now;
  watch.last_seen_playing = now;
  watch.resumes = 0;
  watch.pace_known = false;
  watch.largest_fall = {};
  watch.largest_step = 0;
}

void StopCursorWatch(CursorWatch& watch) { watch.playing = false; }

BufferAction NextBufferAction(CursorWatch& watch,
                              const BufferReading& reading) {
  if (!watch.playing) return {BufferAction::kStopped};
  switch (reading.status) {
    case BufferStatus::kLost:
      return PlayOnOrStop(watch, reading, true);
    case BufferStatus::kStopped:
      if (!reading.cursor) return Stopped(watch);
      return PlayOnOrStop(watch, reading, false);
    case BufferStatus::kUnknown:
      return Stopped(watch);
    case BufferStatus::kPlaying:
      break;
  }
  if (!reading.cursor) return Stopped(watch);
  watch.last_seen_playing = reading.now;
  const std::uint32_t cursor = *reading.cursor;
  FollowPace(watch, cursor, reading.now);
  if (cursor != watch.last_cursor) {
    watch.last_cursor = cursor;
    watch.last_progress = reading.now;
  }
  const auto tail_bytes = static_cast<std::uint64_t>(
      Seconds(SoundTail(watch)).count() * watch.bytes_per_second);
  if (cursor >= std::uint64_t{watch.sound_bytes} + tail_bytes) {
    return Stopped(watch);
  }
  // A device that stalled holds its cursor still.
  if (reading.now - watch.last_progress > kStallLimit) {
    return {BufferAction::kStopped};
  }
  return {BufferAction::kKeepPlaying};
}

}  // namespace chime
