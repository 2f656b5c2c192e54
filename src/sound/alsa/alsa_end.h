// The end of a sound on an ALSA stream: its phases, each with a deadline,
// and the one step that says what the playback thread does next from what
// it saw. Free of libasound, so that recorded traces can try it.
#ifndef CHIME_SOUND_ALSA_ALSA_END_H_
#define CHIME_SOUND_ALSA_ALSA_END_H_

#include <array>
#include <chrono>
#include <cstddef>
#include <optional>

#include "sound/alsa/alsa_stream_shape.h"

namespace chime::alsa {

enum class PcmState { kPrepared, kRunning, kOther };

// The stream's state and room (nothing when it could not tell).
struct Room {
  PcmState state = PcmState::kOther;
  std::optional<Frames> avail;
};

// The phases of a sound on its stream, in order, each with its deadline:
// the stream that passes it without progress has stalled, and the sound
// counts as ended.
enum class Phase {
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
struct Taking {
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
struct SilenceWatch {
  // After the last frame of the sound.
  Frames data_end = 0;
  // The stream was about to run out of frames.
  bool urgent = false;
  Frames consumed_seen = 0;
  SoundClock::time_point progressed{};
};

// The sleep's own watch: the least the buffer held, and when it shrank.
struct BufferWatch {
  std::optional<Frames> least;
  SoundClock::time_point shrunk{};
};

// What the playback thread does next, each followed by the next step.
struct Action {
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
struct End {
  Phase phase = Phase::kData;
  SoundClock::time_point deadline{};
  Frames sound_frames = 0;
  // Failed writes in a row.
  int failed_writes = 0;
  Taking taking;
  SilenceWatch silence;
  BufferWatch buffer;
  // The action last asked for, whose outcome the next step takes in.
  std::optional<Action> asked;
  // When the stream will have played its last frame, once its delay was
  // read before the drain.
  std::optional<SoundClock::time_point> expected_end;
};

// What the thread saw since its last step: the file's frames, looked at
// before every step, and what the action asked for showed.
struct Sighting {
  // Of the sound's frames, those its file has delivered.
  Frames ready = 0;
  bool file_final = false;
  // The look before a write, or after a sleep.
  Room room;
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
// now; stop is the caller's request to stop.
Action NextAction(End& end, const StreamShape& shape, const Sighting& seen,
                  bool stop, SoundClock::time_point now);

// The data of a sound of sound_frames frames, from now; a sound without
// frames starts in the silence.
End BeginEnd(Frames sound_frames, SoundClock::time_point now);

}  // namespace chime::alsa

#endif  // CHIME_SOUND_ALSA_ALSA_END_H_
