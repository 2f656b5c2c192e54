#include "sound/directsound/directsound_cursor_watch.h"

#include "platform/bounds.h"

namespace chime {
namespace {

// When the default device changes (headphones plugged in, a headset
// connecting), DirectSound moves to the new one and a playing buffer can
// stop before its end. It is played on from where it stopped this many
// times at most, so that a device that keeps stopping it cannot keep the
// sound going for ever.
constexpr int kMaxResumes = 3;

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
  return {BufferAction::kPlayOn, position, lost};
}

}  // namespace

void StartCursorWatch(CursorWatch& watch, SoundClock::time_point now) {
  watch.playing = true;
  watch.last_cursor = 0;
  watch.last_progress = now;
  watch.last_seen_playing = now;
  watch.resumes = 0;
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
  if (*reading.cursor != watch.last_cursor) {
    watch.last_cursor = *reading.cursor;
    watch.last_progress = reading.now;
  }
  // A device that stalled holds its cursor still.
  if (reading.now - watch.last_progress > kStallLimit) {
    return {BufferAction::kStopped};
  }
  return {BufferAction::kKeepPlaying};
}

}  // namespace chime
