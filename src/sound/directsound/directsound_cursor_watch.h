// The watch over a static buffer that plays one sound once, as DirectSound
// plays it: from what the buffer shows at each look (its play cursor and
// its status), whether the sound plays on, has ended (its cursor past as
// much of the silence after it as the cursor's pace calls for), was stopped
// early by its device and is to be played on from where it stopped, or has
// stalled.
// Free of any audio library, so that its rules are tried without a device.
#ifndef CHIME_SOUND_DIRECTSOUND_DIRECTSOUND_CURSOR_WATCH_H_
#define CHIME_SOUND_DIRECTSOUND_DIRECTSOUND_CURSOR_WATCH_H_

#include <chrono>
#include <cstdint>
#include <optional>

#include "sound/frames.h"

namespace chime {

enum class BufferStatus {
  kPlaying,
  kStopped,
  // Its memory was taken away (another program took the device for itself)
  // or its device went: it must be restored and filled again to play.
  kLost,
  kUnknown,  // the status could not be read
};

// One look at the buffer: the play cursor, read first, then the status.
struct BufferReading {
  std::optional<std::uint32_t> cursor;  // bytes; nothing when unreadable
  BufferStatus status = BufferStatus::kUnknown;
  SoundClock::time_point now;  // after both were read
};

struct CursorWatch {
  // Of the buffer, fixed when it is made: the sound's bytes in it, those
  // and the silence after them, and the bytes it plays a second.
  std::uint32_t sound_bytes = 0;
  std::uint32_t buffer_bytes = 0;
  std::uint32_t bytes_per_second = 0;
  bool playing = false;
  // The cursor last seen and when it last moved; when the buffer was last
  // seen playing, and how often it was played on after an early stop.
  std::uint32_t last_cursor = 0;
  SoundClock::time_point last_progress{};
  SoundClock::time_point last_seen_playing{};
  int resumes = 0;
  // The cursor's pace during this play, from the first move seen since it
  // was played or halted: where and when that move was seen, the least the
  // cursor has lagged the clock since, its lag at the look before and
  // whether it stood still there; the most it fell behind before a move,
  // and the largest move seen after it stood still.
  bool pace_known = false;
  std::uint32_t pace_cursor = 0;
  SoundClock::time_point pace_from{};
  SoundClock::duration least_lag{};
  SoundClock::duration lag_before{};
  bool stood_still = false;
  SoundClock::duration largest_fall{};
  std::uint32_t largest_step = 0;
};

// How much of the silence after the sound the cursor must have passed, at
// the pace seen so far, before the sound counts as ended: 125 ms at a
// cursor that moves in 10 ms steps, more for larger steps, and never more
// than kLargestSoundTail.
SoundClock::duration SoundTail(const CursorWatch& watch);

// The buffer was played from its first byte at now.
void StartCursorWatch(CursorWatch& watch, SoundClock::time_point now);
// It no longer plays: it was stopped, or could not be played on.
void StopCursorWatch(CursorWatch& watch);

struct BufferAction {
  enum Kind {
    kKeepPlaying,
    // Play from position, first restoring the lost buffer and filling it
    // again when restore is set.
    kPlayOn,
    kStopped,
  } kind = kStopped;
  std::uint32_t position = 0;
  bool restore = false;
};

// What to do after a look at the buffer. A stopped or lost buffer that is
// not played on ends the watch, and so does a cursor past the sound and its
// SoundTail (the buffer, which still plays silence, is then stopped). A
// cursor that has not moved for the stall limit answers kStopped while it
// stays, but the watch goes on: should it move again, the sound plays
// again.
BufferAction NextBufferAction(CursorWatch& watch, const BufferReading& reading);

}  // namespace chime

#endif  // CHIME_SOUND_DIRECTSOUND_DIRECTSOUND_CURSOR_WATCH_H_
