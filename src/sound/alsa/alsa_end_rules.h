// The rules the ALSA end's step is made of, for the step itself and for
// the tests that try each one: the phases' deadlines (alsa_phases.cc) and
// the silence after the last frame (alsa_tail.cc).
#ifndef CHIME_SOUND_ALSA_ALSA_END_RULES_H_
#define CHIME_SOUND_ALSA_ALSA_END_RULES_H_

#include <optional>

#include "sound/alsa/alsa_end.h"
#include "sound/alsa/alsa_stream_shape.h"

namespace chime::alsa {

// The phases.

// The sound's frames to write next, of the first `ready` its file has
// delivered: at most a buffer at a time.
Frames DataToWrite(const End& end, const StreamShape& shape, Frames ready);

// The file had no frame ready, and was waited for until now: no stall of
// the stream.
void NoteFileWait(End& end, SoundClock::time_point now);
// The file ended, or its reading stalled, before the sound's frames did:
// the silence follows what was handed.
void NoteFileEnded(End& end, SoundClock::time_point now);

// The stream took `written` frames (at least 1) at now.
void NoteWritten(End& end, const StreamShape& shape, Frames written,
                 SoundClock::time_point now);

// A write failed: true while it may be recovered and tried again.
bool NoteWriteFailed(End& end);

// In the data or the silence what the stream holds is dropped; in the
// sleep the drain comes at once.
void NoteStop(End& end);

// True, and on to the drop (from the data or the silence) or the drain
// (from the sleep), once now is past the phase's deadline.
bool PastDeadline(End& end, SoundClock::time_point now);

// The stream refused to start or to recover: on to the drop.
void GiveUp(End& end);

// How long the drain may take once a stream that reports delay (nothing
// when it cannot) is told to drain.
SoundClock::duration DrainAllowance(const StreamShape& shape,
                                    std::optional<Frames> delay);

// The silence is complete at now, with delay frames queued: the sleep
// before the drain, the drain's deadline, and when the last frame is due.
void BeginSleep(End& end, const StreamShape& shape,
                std::optional<Frames> delay, SoundClock::time_point now);

// How long to sleep before looking again, the stream having avail frames
// of room, or nothing: on to the drain.
std::optional<SoundClock::duration> SleepBeforeDrain(
    End& end, const StreamShape& shape, std::optional<Frames> avail,
    SoundClock::time_point now);

void NoteDrained(End& end);

// The silence after the last frame.

// A look at the stream, taken before each write and after each wait.
void NoteRoom(Taking& taking, const StreamShape& shape, const Room& room);

// The block the server takes each cycle, or 0 while unknown.
Frames ServerBlock(const Taking& taking);

// Where the silence after the last frame (at data_end) ends.
Frames PaddedEnd(const StreamShape& shape, const Taking& taking,
                 Frames data_end, bool urgent);

// How long a stream may take nothing while it still holds frames.
SoundClock::duration Patience(const StreamShape& shape);

struct TailAction {
  enum Kind {
    kWriteSilence,  // frames of silence, then ask again
    kStart,         // start the stream, then ask again
    kDrain,         // the silence is complete: BeginSleep
    kWait,          // wait this long, look at the stream, ask again
  } kind = kWait;
  Frames frames = 0;
  SoundClock::duration wait{};
};

// What to do next in the silence, the stream being in state now.
TailAction NextTailAction(End& end, const StreamShape& shape, PcmState state,
                          SoundClock::time_point now);

}  // namespace chime::alsa

#endif  // CHIME_SOUND_ALSA_ALSA_END_RULES_H_
