// One sound's connection to a pulse-protocol server: a threaded main loop,
// a context and a playback stream, opened within a bound, whose callbacks
// only note what happened; and the looks and bounded waits on it.
#ifndef CHIME_SOUND_PULSE_PULSE_STREAM_LINUX_H_
#define CHIME_SOUND_PULSE_PULSE_STREAM_LINUX_H_

#include <cstdint>
#include <memory>

#include "sound/pulse/pulse_end.h"
#include "sound/pulse/pulse_library_linux.h"
#include "sound/wav_chunks.h"

namespace chime {

// Written by the callbacks on the loop's thread, read under its lock.
struct PulseNotes {
  bool failed = false;
  std::uint64_t requests = 0;
  bool drained = false;
  bool drain_failed = false;
};

struct PulseStream {
  pa_threaded_mainloop* loop = nullptr;
  pa_context* context = nullptr;
  pa_stream* stream = nullptr;
  pa_time_event* timer = nullptr;
  PulseNotes notes;
  std::size_t bytes_per_frame = 0;
  // The tlength granted, in frames.
  Frames buffer = 0;
};

// Disconnects and frees everything; call only on a thread of
// PulseThreads, since a stopped server could hold it up.
void ClosePulseStream(PulseStream* stream);
struct PulseStreamCloser {
  void operator()(PulseStream* stream) const { ClosePulseStream(stream); }
};
using UniquePulseStream = std::unique_ptr<PulseStream, PulseStreamCloser>;

struct PulseOpened {
  PulseOpen outcome = PulseOpen::kRefused;
  UniquePulseStream stream;  // only when ready
};

// Connects to the server libpulse finds (never one it would start), else
// to the user's own socket in the runtime directory where that may be used
// (pulse_user_socket.h), trying again while a server's backlog is full
// (pulse_busy.h), and opens a stream for the sound named name, on a thread
// of PulseThreads and within kOpenLimit.
PulseOpened OpenPulseStreamWithin(const WavSound& sound, const char* name);

// Closes a stream on a thread of PulseThreads, waiting at most kStallLimit.
void ReleasePulseStream(UniquePulseStream stream);

// With the loop locked: waits for a callback, or for bound at most.
void WaitOnLoop(PulseStream& stream, pa_usec_t bound);

// With the loop locked: the context or the stream is no longer usable.
bool StreamBroken(const PulseStream& stream);

// With the loop locked: the drain was asked for; false when refused.
bool AskForDrain(PulseStream& stream);

}  // namespace chime

#endif  // CHIME_SOUND_PULSE_PULSE_STREAM_LINUX_H_
