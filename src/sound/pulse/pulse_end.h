// The end of a sound on a pulse-protocol stream: decisions fed with what
// the stream's callbacks noted, free of libpulse, so that sequences made up
// or recorded can try them.
#ifndef CHIME_SOUND_PULSE_PULSE_END_H_
#define CHIME_SOUND_PULSE_PULSE_END_H_

#include <cstdint>
#include <optional>

#include "sound/frames.h"

namespace chime::pulse {

enum class Phase {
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
struct End {
  Phase phase = Phase::kData;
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
  // When the drain's acknowledgement is due, once the stream's timing
  // reports tell.
  std::optional<SoundClock::time_point> expected_end;
  // When the last timing report of a playing stream came, when it said the
  // server will have read what it holds, and the shortest interval between
  // two reports.
  std::optional<SoundClock::time_point> last_timing;
  std::optional<SoundClock::time_point> read_by;
  SoundClock::duration cycle{};
};

// A report of the stream's timing, as it came from the server.
struct Timing {
  bool playing = false;  // the server has started reading the stream
  // Written less what the server has read, in frames: below zero once the
  // server has read past the end, padding with silence.
  std::int64_t queued = 0;
  // What the sink holds after the stream, as it reports it.
  SoundClock::duration sink_latency{};
};

// What the stream's callbacks noted, and what the sound's file has, at one
// look.
struct Sighting {
  bool failed = false;     // the context or the stream failed or ended
  bool requested = false;  // the server asked for data since the last look
  Frames writable = 0;     // frames the stream takes now
  Frames ready = 0;        // of the sound's frames, those delivered so far
  bool file_final = false; // no more frames will be delivered
  bool drained = false;    // the drain's callback came with success
  bool drain_failed = false;
  std::optional<Timing> timing;  // a timing report since the last look
};

struct Action {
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

End BeginEnd(Frames sound_frames, Frames tail, Frames buffer, unsigned rate,
             SoundClock::time_point now);

// The next step, given a look at the stream at now; stop is the caller's
// request to stop. In the drain, a timing report of a stream the server
// reads says when the drain ends: once the server has read what it still
// holds and played it out through the sink's latency, or, where it reports
// none, two of its cycles after a report of everything read. The cycle is
// the shortest interval between reports: near the end they are asked for
// once a server request (WantsTiming), and a server may ask once in more
// than one cycle.
Action NextAction(End& end, const Sighting& seen, bool stop,
                  SoundClock::time_point now);

// Whether a server request at now, in the drain, is to be followed by a
// report of the stream's timing: until the server reads and two reports
// have shown its cycle, and then only near the end those reports foretell,
// so that a long drain costs the server a few reports, not one a cycle.
bool WantsTiming(const End& end, SoundClock::time_point now);

void NoteWritten(End& end, Frames frames);

// The drain asked for at now: its deadline.
void NoteDrain(End& end, SoundClock::time_point now);

}  // namespace chime::pulse

#endif  // CHIME_SOUND_PULSE_PULSE_END_H_
