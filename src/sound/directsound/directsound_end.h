// The end of one sound in a static buffer that plays it once: from each
// look at the play cursor and status, whether the sound plays on, has ended
// (the cursor past as much of the silence after it as its pace calls for),
// is to be played on after an early stop, or has stalled. Free of Windows.
#ifndef CHIME_SOUND_DIRECTSOUND_DIRECTSOUND_END_H_
#define CHIME_SOUND_DIRECTSOUND_DIRECTSOUND_END_H_

#include <chrono>
#include <cstdint>
#include <optional>

#include "sound/frames.h"

namespace chime::directsound {

enum class BufferStatus {
  kPlaying,
  kStopped,
  // Its memory was taken away (another program took the device for itself)
  // or its device went: it must be restored and filled again to play.
  kLost,
  kUnknown,  // the status could not be read
};

// One look at the buffer: the play cursor, read first, then the status.
struct Sighting {
  std::optional<std::uint32_t> cursor;  // bytes; nothing when unreadable
  BufferStatus status = BufferStatus::kUnknown;
  SoundClock::time_point now;  // after both were read
};

struct End {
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
SoundClock::duration SoundTail(const End& end);

// The buffer was played from its first byte at now.
void NoteStarted(End& end, SoundClock::time_point now);
// It no longer plays: it was stopped, or could not be played on.
void NoteStopped(End& end);

struct Action {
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
// not played on ends the sound, and so does a cursor past the sound and its
// SoundTail (the buffer, which still plays silence, is then stopped). A
// cursor that has not moved for the stall limit answers kStopped while it
// stays, but the end goes on looking: should it move again, the sound plays
// again.
Action NextAction(End& end, const Sighting& reading);

// When the sound will have ended, from a look that found it playing on: the
// cursor, moving at the buffer's pace, past the sound and its SoundTail;
// nothing while the cursor has not been seen to move.
std::optional<SoundClock::time_point> ExpectedEnd(const End& end,
                                                  const Sighting& reading);

}  // namespace chime::directsound

#endif  // CHIME_SOUND_DIRECTSOUND_DIRECTSOUND_END_H_
