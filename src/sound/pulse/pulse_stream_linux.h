// One sound's connection to a pulse-protocol server: a threaded main loop,
// a context and a playback stream, opened within a bound, whose callbacks
// only note what happened; and the looks and bounded waits on it.
#ifndef CHIME_SOUND_PULSE_PULSE_STREAM_LINUX_H_
#define CHIME_SOUND_PULSE_PULSE_STREAM_LINUX_H_

#include <cstdint>
#include <memory>

#include "sound/pulse/pulse_end.h"
#include "sound/pulse/pulse_library_linux.h"
#include "sound/route.h"
#include "sound/wav_chunks.h"

namespace chime::pulse {

// Written by the callbacks on the loop's thread, read under its lock.
struct Notes {
  bool failed = false;
  std::uint64_t requests = 0;
  bool drained = false;
  bool drain_failed = false;
  bool timing_asked = false;  // a timing report asked for, not yet come
  std::uint64_t timings = 0;  // timing reports come
};

struct Connection {
  pa_threaded_mainloop* loop = nullptr;
  pa_context* context = nullptr;
  pa_stream* stream = nullptr;
  pa_time_event* timer = nullptr;
  Notes notes;
  std::size_t bytes_per_frame = 0;
  // The tlength granted, in frames.
  Frames buffer = 0;
};

// Disconnects and frees everything; call only on a thread of
// Threads, since a stopped server could hold it up.
void CloseConnection(Connection* connection);
struct ConnectionCloser {
  void operator()(Connection* connection) const { CloseConnection(connection); }
};
using UniqueConnection = std::unique_ptr<Connection, ConnectionCloser>;

struct Opened {
  RouteOpen outcome = RouteOpen::kRefused;
  UniqueConnection connection;  // only when ready
};

// Connects to the server libpulse finds (never one it would start), else
// to the user's own socket in the runtime directory where that may be used
// (pulse_user_socket.h), trying again while a server's backlog is full
// (pulse_busy.h), and opens a stream for the sound named name, on a thread
// of Threads and within kOpenLimit.
Opened OpenWithin(const WavSound& sound, const char* name);

// Closes a stream on a thread of Threads, waiting at most kStallLimit.
void ReleaseConnection(UniqueConnection connection);

// With the loop locked (or not yet started): a new context on the loop,
// in place of any earlier one.
bool NewContext(Connection& connection);
// With the loop locked: until the context is ready or failed; false once
// deadline passed first.
bool WaitForContext(Connection& connection, pa_usec_t deadline);
// With the loop locked: until the loop's clock reaches until.
void SleepOnLoop(Connection& connection, pa_usec_t until);

// With the loop locked: waits for a callback, or for bound at most.
void WaitOnLoop(Connection& connection, pa_usec_t bound);

// With the loop locked: the context or the stream is no longer usable.
bool Broken(const Connection& connection);

// With the loop locked: the drain was asked for; false when refused.
bool AskForDrain(Connection& connection);

// With the loop locked: a report of the stream's timing asked for, unless
// one is on its way; notes.timings counts those come.
void AskForTiming(Connection& connection);

}  // namespace chime::pulse

#endif  // CHIME_SOUND_PULSE_PULSE_STREAM_LINUX_H_
