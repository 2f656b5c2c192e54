// The end of a sound as the phases a playback thread steps through (the
// data, the silence to the server's block, the sleep before the drain, the
// drain), each with its deadline, and the one step that, given what the
// thread saw of the stream, the file and the time, says what it does next:
// free of any audio library, so that traces recorded on servers can try it.
#ifndef CHIME_SOUND_ALSA_ALSA_END_H_
#define CHIME_SOUND_ALSA_ALSA_END_H_

#include <array>
#include <chrono>
#include <cstddef>
#include <optional>

#include "sound/alsa/alsa_stream_shape.h"

namespace chime {

enum class PcmState { kPrepared, kRunning, kOther };

// One look at the stream: its state and its room (nothing when it could
// not tell).
struct AlsaReading {
  PcmState state = PcmState::kOther;
  std::optional<Frames> avail;
};

// The phases of a sound on its stream, in order, each with its deadline:
// the stream that passes it without progress has stalled, and the sound
// counts as ended.
enum class AlsaPhase {
  // The sound's frames, as its file delivers them. Deadline: kStartLimit
  // from the start (a server may sit on a stream's first buffer), which a
  // write never shortens until the stream has been handed more than its
  // buffer; from then on kStallLimit from each write. A wait on the file
  // allows at least kStallLimit from its end.
  kData,
  // Silence to the end of the server's block, the start of a stream that
  // never reached its start threshold, and the waits until the block
  // shows. Deadline: as in the data.
  kSilence,
  // The buffer slept down to its last period. Deadline: at least
  // DrainAllowance from the end of the silence. Past it, or on a stop, the
  // drain comes at once.
  kSleep,
  // The drain, within the sleep's deadline.
  kDrain,
  // The stream has played the last frame.
  kPlayed,
  // Stopped, stalled, or a write or the start refused: what the stream
  // holds is dropped.
  kDropped,
};

inline constexpr std::size_t kStepsKept = 16;

// What has been handed to the stream, and the steps by which it took
// them, through every phase.
struct AlsaTaking {
  Frames handed = 0;
  Frames consumed = 0;
  std::array<Frames, kStepsKept> steps{};
  std::size_t step_count = 0;
  // The stream's room does not show what it took: it counts more frames as
  // buffered than it was given, or nothing as taken for a while after its
  // start, as the pulse plugin's room follows the server's requests.
  bool unobservable = false;
};

// The silence's own watch, from the sound's last frame on.
struct AlsaSilenceWatch {
  // After the last frame of the sound.
  Frames data_end = 0;
  // The stream was about to run out of frames.
  bool urgent = false;
  Frames consumed_seen = 0;
  SoundClock::time_point progressed{};
};

// The sleep's own watch: the least the buffer held, and when it shrank.
struct AlsaBufferWatch {
  std::optional<Frames> least;
  SoundClock::time_point shrunk{};
};

// What the playback thread does next, each followed by the next step.
struct AlsaAction {
  enum Kind {
    kWriteData,     // look at the stream, then write frames of the sound,
                    // from the first not yet handed over
    kWriteSilence,  // look at the stream, then write frames of silence
    kWaitForRoom,   // wait on the stream, a slice at most
    kRecover,       // recover the stream from the failed write's error
    kWaitForFile,   // wait for the file to deliver more, a slice at most
    kReadState,     // read the stream's state
    kStart,         // start the stream
    kSleepAndLook,  // sleep for wait, then look at the stream
    kReadDelay,     // read the stream's delay
    kReadAvail,     // read the stream's room
    kSleep,         // sleep for wait
    kDrain,         // drain the stream, blocking
    kFinish,        // the stream has played the last frame: close it
    kDrop,          // drop what the stream holds, and close it
  } kind = kReadState;
  Frames frames = 0;
  int error = 0;
  SoundClock::duration wait{};
};

// One sound's way through the phases.
struct AlsaEnd {
  AlsaPhase phase = AlsaPhase::kData;
  SoundClock::time_point deadline{};
  Frames sound_frames = 0;
  // Failed writes in a row.
  int failed_writes = 0;
  AlsaTaking taking;
  AlsaSilenceWatch silence;
  AlsaBufferWatch buffer;
  // The action last asked for, whose outcome the next step takes in.
  std::optional<AlsaAction> asked;
};

// What the thread saw since its last step: the file's frames, looked at
// before every step, and what the action asked for showed.
struct AlsaSighting {
  // Of the sound's frames, those its file has delivered.
  Frames ready = 0;
  bool file_final = false;
  // The look before a write, or after a sleep.
  AlsaReading reading;
  // Of a write: the frames the stream took (0: it had no room), or the
  // error it failed with.
  Frames written = 0;
  int error = 0;
  // A start or a recovery refused.
  bool refused = false;
  PcmState state = PcmState::kOther;
  // Nothing when the stream could not tell.
  std::optional<Frames> delay;
  std::optional<Frames> avail;
};

// The next action, once the outcome of the last one (seen) is taken in at
// now; stop is the caller's request to stop. A stop is heard before a
// write, before a wait in the data or the silence, and in the sleep, where
// it only hastens the drain.
AlsaAction NextAlsaAction(AlsaEnd& end, const AlsaStreamShape& shape,
                          const AlsaSighting& seen, bool stop,
                          SoundClock::time_point now);

// The data of a sound of sound_frames frames, from now; a sound without
// frames starts in the silence.
AlsaEnd BeginAlsaSound(Frames sound_frames, SoundClock::time_point now);

// The rules the step is made of, each tried on its own by the tests; the
// playback thread calls only the two above.

// The sound's frames to write next, of the first `ready` its file has
// delivered: at most a buffer at a time, none while the file has delivered
// none beyond those handed.
Frames DataToWrite(const AlsaEnd& end, const AlsaStreamShape& shape,
                   Frames ready);

// The file had no frame ready, and was waited for until now: that is no
// stall of the stream.
void NoteFileWait(AlsaEnd& end, SoundClock::time_point now);
// The file ended, or its reading stalled, before the sound's frames did:
// the silence follows what was handed.
void NoteFileEnded(AlsaEnd& end, SoundClock::time_point now);

// The stream took `written` frames (at least 1) at now. After the sound's
// last frame, on to the silence.
void NoteWritten(AlsaEnd& end, const AlsaStreamShape& shape, Frames written,
                 SoundClock::time_point now);

// A write failed: true while it may be recovered and tried again; past a
// few failures in a row the sound is dropped.
bool NoteWriteFailed(AlsaEnd& end);

// The caller asked the sound to stop: in the data or the silence what the
// stream holds is dropped, in the sleep the drain comes at once.
void NoteStop(AlsaEnd& end);

// True, and on to the drop (from the data or the silence) or the drain
// (from the sleep), once now is past the phase's deadline; the sleep lasts
// no longer than up to it.
bool PastDeadline(AlsaEnd& end, SoundClock::time_point now);

// The stream refused to start: on to the drop.
void GiveUp(AlsaEnd& end);

// A look at the stream, taken before each write and after each wait.
void NoteReading(AlsaTaking& taking, const AlsaStreamShape& shape,
                 const AlsaReading& reading);

// The block the server takes each cycle, or 0 while unknown.
Frames ServerBlock(const AlsaTaking& taking);

// Where the silence after the last frame (at data_end) ends.
Frames PaddedEnd(const AlsaStreamShape& shape, const AlsaTaking& taking,
                 Frames data_end, bool urgent);

// How long a stream may take nothing while it still holds frames.
SoundClock::duration Patience(const AlsaStreamShape& shape);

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
TailAction NextTailAction(AlsaEnd& end, const AlsaStreamShape& shape,
                          PcmState state, SoundClock::time_point now);

// How long the drain may take once a stream that reports delay (nothing
// when it cannot) is told to drain.
SoundClock::duration DrainAllowance(const AlsaStreamShape& shape,
                                    std::optional<Frames> delay);

// The silence is complete at now, with delay frames queued (nothing when
// the stream cannot tell): the sleep before the drain, and the drain's
// deadline.
void BeginSleep(AlsaEnd& end, const AlsaStreamShape& shape,
                std::optional<Frames> delay, SoundClock::time_point now);

// How long to sleep before looking again, the stream having avail frames
// of room (nothing when it could not tell), or nothing: on to the drain.
std::optional<SoundClock::duration> SleepBeforeDrain(
    AlsaEnd& end, const AlsaStreamShape& shape, std::optional<Frames> avail,
    SoundClock::time_point now);

// The drain has returned.
void NoteDrained(AlsaEnd& end);

}  // namespace chime

#endif  // CHIME_SOUND_ALSA_ALSA_END_H_
