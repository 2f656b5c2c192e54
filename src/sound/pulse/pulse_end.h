// The end of a sound on a pulse-protocol stream, and the choice of route
// at each open: decisions fed with what the stream's callbacks noted,
// free of libpulse, so that sequences made up or recorded can try them.
#ifndef CHIME_SOUND_PULSE_PULSE_END_H_
#define CHIME_SOUND_PULSE_PULSE_END_H_

#include "sound/frames.h"

namespace chime {

// How an attempt to open a pulse-protocol stream ended.
enum class PulseOpen {
  kReady,     // the context and the stream became ready within the bound
  kRefused,   // no server at the address, or it refused the client or
              // the stream: it answered at once
  kTimedOut,  // a server that does not answer (stopped, hung, or busy
              // past the bound)
  kUnusable,  // the sound's format is not the protocol's
};

enum class RouteChoice { kPulseProtocol, kAlsa, kNone };

// ALSA's default is tried only where that cannot double the wait: a
// server that timed out is most likely where ALSA's default leads too.
RouteChoice ChooseRoute(PulseOpen open);

enum class PulsePhase {
  kData,      // the sound's frames, as the server asks for them
  kDraining,  // the drain asked for, its acknowledgement awaited
  kPlayed,    // the server acknowledged the drain
  kDropped,   // stopped, failed or stalled
};

// One sound's way on its stream: its frames, then tail frames of silence
// (what the server's resampler holds back), then the drain. Deadline: in
// the data, kStartLimit from the start and kStallLimit from each of the
// server's requests; in the drain, what is still queued plus kStallLimit
// from the drain.
struct PulseEnd {
  PulsePhase phase = PulsePhase::kData;
  SoundClock::time_point deadline{};
  Frames sound_frames = 0;
  // Where the sound's frames end: sound_frames, or fewer when its file
  // ended short.
  Frames data_end = 0;
  Frames tail = 0;
  // Frames written, the silence's included.
  Frames written = 0;
  // What the stream queues at most (its granted tlength), and the rate.
  Frames buffer = 0;
  unsigned rate = 0;
};

// What the stream's callbacks noted, and what the sound's file has, at one
// look.
struct PulseSighting {
  bool failed = false;     // the context or the stream failed or ended
  bool requested = false;  // the server asked for data since the last look
  Frames writable = 0;     // frames the stream takes now
  Frames ready = 0;        // of the sound's frames, those delivered so far
  bool file_final = false; // no more frames will be delivered
  bool drained = false;    // the drain's callback came with success
  bool drain_failed = false;
};

struct PulseAction {
  enum Kind {
    kWrite,         // frames of the sound, from the first not yet written
    kWriteSilence,  // frames of silence, whatever the stream's room
    kDrain,         // ask the server to drain, now
    kWaitServer,    // wait for a callback (a short slice at most)
    kWaitFile,      // wait for the file to deliver more
    kFinish,        // phase is kPlayed or kDropped
  } kind = kWaitServer;
  Frames frames = 0;
};

PulseEnd BeginPulseSound(Frames sound_frames, Frames tail, Frames buffer,
                         unsigned rate, SoundClock::time_point now);

// The next step, given a look at the stream at now; stop is the caller's
// request to stop.
PulseAction NextPulseAction(PulseEnd& end, const PulseSighting& seen,
                            bool stop, SoundClock::time_point now);

void NotePulseWritten(PulseEnd& end, Frames frames);

// The drain's deadline, once it was asked for at now.
void NotePulseDrain(PulseEnd& end, SoundClock::time_point now);

}  // namespace chime

#endif  // CHIME_SOUND_PULSE_PULSE_END_H_
