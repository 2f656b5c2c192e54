/*
 * Opens, watches and closes one playback connection to a pulse-protocol server. OpenWithin checks
 * the format, then has OpenConnection build the loop, context, timer and stream in that order on
 * another thread, and CloseConnection takes them down again. The loop's thread and the thread
 * using the connection meet in Notes: callbacks write there and signal, and the waiting side looks
 * again under the loop's lock. WaitOnLoop does the blocking, with the timer as its bound, and the
 * waits for a state or a time are built on it.
 */
#include "sound/pulse/pulse_stream_linux.h"

#include <chrono>
#include <cstring>
#include <new>
#include <optional>
#include <utility>

#include "platform/bounds.h"
#include "sound/pulse/pulse_format_linux.h"
#include "sound/pulse/pulse_lookup_linux.h"
#include "sound/sample_conversion.h"
#include "sound/sound_data.h"

namespace chime::pulse {
namespace {

constexpr char kApplicationName[] = "chime";
constexpr char kUnnamedSound[] = "sound";
// The buffer the server is asked to keep and the size of its requests:
// a buffer that holds PipeWire's largest quantum starts a stream in the
// graph's first cycle, and 10 ms requests keep a graph left to its default
// at a 256-frame quantum.
constexpr pa_usec_t kTargetLength = 200 * PA_USEC_PER_MSEC;
// At 48000 Hz with two 16-bit channels a frame takes 4 bytes, so 200 ms asks for 38400 bytes (9600
// frames) and 10 ms for 1920 bytes (480 frames).
constexpr pa_usec_t kRequestLength = 10 * PA_USEC_PER_MSEC;
constexpr std::uint32_t kServerChooses = static_cast<std::uint32_t>(-1);

pa_usec_t Microseconds(std::chrono::milliseconds limit) {
  return static_cast<pa_usec_t>(limit.count()) * PA_USEC_PER_MSEC;
}

// The callbacks run on the loop's thread with its lock held: they only
// note what happened and wake the waiting thread.
void OnContextState(pa_context* context, void* data) {
  auto& connection = *static_cast<Connection*>(data);
  // Good covers the states on the way to ready as well as ready itself, so only a failed or ended
  // context, or one not yet connected, sets the note.
  if (!PA_CONTEXT_IS_GOOD(Library().pa_context_get_state(context))) {
    connection.notes.failed = true;
  }
  Library().pa_threaded_mainloop_signal(connection.loop, 0);
}

void OnStreamState(pa_stream* s, void* data) {
  auto& connection = *static_cast<Connection*>(data);
  if (!PA_STREAM_IS_GOOD(Library().pa_stream_get_state(s))) {
    connection.notes.failed = true;
  }
  Library().pa_threaded_mainloop_signal(connection.loop, 0);
}

void OnWritable(pa_stream*, std::size_t, void* data) {
  auto& connection = *static_cast<Connection*>(data);
  ++connection.notes.requests;
  Library().pa_threaded_mainloop_signal(connection.loop, 0);
}

void OnDrained(pa_stream*, int success, void* data) {
  auto& connection = *static_cast<Connection*>(data);
  (success != 0 ? connection.notes.drained : connection.notes.drain_failed) =
      true;
  Library().pa_threaded_mainloop_signal(connection.loop, 0);
}

void OnTiming(pa_stream*, int success, void* data) {
  auto& connection = *static_cast<Connection*>(data);
  // Cleared on failure too, or AskForTiming would hold back every later request.
  connection.notes.timing_asked = false;
  if (success != 0) ++connection.notes.timings;
  Library().pa_threaded_mainloop_signal(connection.loop, 0);
}

void OnTimer(pa_mainloop_api*, pa_time_event*, const struct timeval*,
             void* data) {
  auto& connection = *static_cast<Connection*>(data);
  Library().pa_threaded_mainloop_signal(connection.loop, 0);
}

// True after a failure as well, so that a wait ends early; the caller must still look at
// notes.failed.
bool ContextSettled(const Connection& connection) {
  return connection.notes.failed ||
         Library().pa_context_get_state(connection.context) == PA_CONTEXT_READY;
}

bool StreamSettled(const Connection& connection) {
  return connection.notes.failed ||
         Library().pa_stream_get_state(connection.stream) == PA_STREAM_READY;
}

// Waits with the loop locked until settled or the open's deadline.
template <typename Settled>
bool WaitUntil(Connection& connection, Settled settled, pa_usec_t deadline) {
  // Looked at again after each wake, since signals come for other reasons too. As settled is tried
  // before the clock, a state reached just at the deadline still counts, and the check against now
  // keeps deadline - now from wrapping below zero.
  while (!settled(connection)) {
    const pa_usec_t now = Library().pa_rtclock_now();
    if (now >= deadline) return false;
    WaitOnLoop(connection, deadline - now);
  }
  return true;
}

}  // namespace

bool NewContext(Connection& connection) {
  const Functions& pulse = Library();
  if (connection.context != nullptr) {
    pulse.pa_context_disconnect(connection.context);
    pulse.pa_context_unref(connection.context);
  }
  // Reset after the disconnect, which can itself run OnContextState and note a failure; a leftover
  // failed would make the next wait settle at once.
  connection.notes = {};
  // In a remote X session this may ask the display for the server's
  // address, without a bound: the caller waits for this thread no longer
  // than the open's bound.
  connection.context = pulse.pa_context_new(
      pulse.pa_threaded_mainloop_get_api(connection.loop), kApplicationName);
  if (connection.context == nullptr) return false;
  pulse.pa_context_set_state_callback(connection.context, OnContextState,
                                      &connection);
  return true;
}

bool WaitForContext(Connection& connection, pa_usec_t deadline) {
  return WaitUntil(connection, ContextSettled, deadline);
}

void SleepOnLoop(Connection& connection, pa_usec_t until) {
  // The condition never holds, so a signal only starts another wait for the time left, and the
  // false that comes back just means the time is up.
  WaitUntil(
      connection, [](const Connection&) { return false; }, until);
}

namespace {

RouteOpen ConnectStream(Connection& connection, const WavSound& sound,
                        const pa_sample_spec& stream_format, const char* name,
                        pa_usec_t deadline) {
  const Functions& pulse = Library();
  const RouteOpen server = ConnectToServer(connection, deadline);
  if (server != RouteOpen::kOpened) return server;

  pa_channel_map map{};
  if (const std::optional<pa_channel_map> given = ChannelMap(sound)) {
    map = *given;
  } else {
    pulse.pa_channel_map_init_extend(&map, stream_format.channels,
                                     PA_CHANNEL_MAP_DEFAULT);
  }
  connection.stream =
      pulse.pa_stream_new(connection.context, name, &stream_format, &map);
  if (connection.stream == nullptr) return RouteOpen::kUnusable;
  pulse.pa_stream_set_state_callback(connection.stream, OnStreamState,
                                     &connection);
  pulse.pa_stream_set_write_callback(connection.stream, OnWritable,
                                     &connection);
  pa_buffer_attr attr{};
  attr.maxlength = kServerChooses;
  attr.tlength = static_cast<std::uint32_t>(
      pulse.pa_usec_to_bytes(kTargetLength, &stream_format));
  attr.prebuf = kServerChooses;
  attr.minreq = static_cast<std::uint32_t>(
      pulse.pa_usec_to_bytes(kRequestLength, &stream_format));
  attr.fragsize = kServerChooses;
  // The null device leaves the choice of output to the server; early requests ask it to keep to
  // minreq rather than gather larger requests.
  if (pulse.pa_stream_connect_playback(connection.stream, nullptr, &attr,
                                       PA_STREAM_EARLY_REQUESTS, nullptr,
                                       nullptr) < 0) {
    return RouteOpen::kRefused;
  }
  if (!WaitUntil(connection, StreamSettled, deadline))
    return RouteOpen::kTimedOut;
  // StreamSettled also holds after a failure, so reaching here does not yet mean ready.
  if (connection.notes.failed) return RouteOpen::kRefused;
  // The server may grant another size than asked; 38400 bytes granted at 4 bytes a frame give a
  // buffer of 9600 frames.
  const pa_buffer_attr* granted =
      pulse.pa_stream_get_buffer_attr(connection.stream);
  const std::uint32_t tlength =
      granted != nullptr ? granted->tlength : attr.tlength;
  connection.buffer = tlength / connection.bytes_per_frame;
  return RouteOpen::kOpened;
}

Opened OpenConnection(const WavSound& sound,
                       const pa_sample_spec& stream_format, const char* name) {
  const Functions& pulse = Library();
  const pa_usec_t deadline = pulse.pa_rtclock_now() + Microseconds(kOpenLimit);
  Opened opened;
  UniqueConnection connection(new (std::nothrow) Connection);
  if (!connection) return opened;
  connection->bytes_per_frame =
      sound.channels * BytesPerSample(CarriedEncoding(sound.encoding));
  connection->loop = pulse.pa_threaded_mainloop_new();
  if (connection->loop == nullptr) return opened;
  if (!NewContext(*connection)) return opened;
  // Made idle, before the loop's thread runs, so no lock is needed yet. It belongs to the loop and
  // so outlives a context that NewContext replaces.
  connection->timer = pulse.pa_context_rttime_new(
      connection->context, PA_USEC_INVALID, OnTimer, connection.get());
  if (connection->timer == nullptr ||
      pulse.pa_threaded_mainloop_start(connection->loop) < 0) {
    return opened;
  }
  pulse.pa_threaded_mainloop_lock(connection->loop);
  opened.outcome =
      ConnectStream(*connection, sound, stream_format, name, deadline);
  // Unlocked before a failed connection is destroyed on return: CloseConnection stops the loop,
  // which waits for a thread that needs this lock.
  pulse.pa_threaded_mainloop_unlock(connection->loop);
  if (opened.outcome == RouteOpen::kOpened)
    opened.connection = std::move(connection);
  return opened;
}

}  // namespace

// The loop's thread is stopped, so nothing of it runs once this returns.
void CloseConnection(Connection* connection) {
  const Functions& pulse = Library();
  if (connection->loop != nullptr) {
    pulse.pa_threaded_mainloop_lock(connection->loop);
    if (connection->stream != nullptr) {
      pulse.pa_stream_disconnect(connection->stream);
      pulse.pa_stream_unref(connection->stream);
    }
    if (connection->timer != nullptr) {
      pulse.pa_threaded_mainloop_get_api(connection->loop)
          ->time_free(connection->timer);
    }
    if (connection->context != nullptr) {
      pulse.pa_context_disconnect(connection->context);
      pulse.pa_context_unref(connection->context);
    }
    // Stopping joins the loop's thread, so the lock must be given up first; the loop can be freed
    // only after that.
    pulse.pa_threaded_mainloop_unlock(connection->loop);
    pulse.pa_threaded_mainloop_stop(connection->loop);
    pulse.pa_threaded_mainloop_free(connection->loop);
  }
  delete connection;
}

// A result that comes after the bound is closed on its own thread; a
// stream that is not ready is closed there before it returns.
Opened OpenWithin(const WavSound& sound, const char* name) {
  const std::optional<pa_sample_spec> stream_format = StreamFormat(sound);
  if (!stream_format) return {RouteOpen::kUnusable, nullptr};
  const pa_sample_spec given = *stream_format;
  // Copied: a thread left behind past the bound still reads it.
  SoundName copied{};
  // The zeroed array and the size less one keep the last byte NUL, so a long name is cut short.
  // name must not be null.
  std::strncpy(copied.data(), name[0] != '\0' ? name : kUnnamedSound,
               copied.size() - 1);
  std::optional<Opened> opened =
      CallWithin(Threads(), kOpenLimit, [sound, given, copied] {
        return OpenConnection(sound, given, copied.data());
      });
  if (!opened) return {RouteOpen::kTimedOut, nullptr};
  return std::move(*opened);
}

void ReleaseConnection(UniqueConnection connection) {
  if (!connection) return;
  // A shared_ptr makes the closure copyable, which a UniqueConnection in it would not. The move
  // leaves no reference here, so held.reset() does the closing on the other thread.
  std::shared_ptr<Connection> shared(connection.release(), ConnectionCloser{});
  CallWithin(Threads(), kStallLimit, [held = std::move(shared)]() mutable {
    held.reset();
    return true;
  });
}

void WaitOnLoop(Connection& connection, pa_usec_t bound) {
  const Functions& pulse = Library();
  pulse.pa_context_rttime_restart(connection.context, connection.timer,
                                  pulse.pa_rtclock_now() + bound);
  // The wait gives up the lock while it blocks, so callbacks can write notes. A signal sent before
  // it is not kept: look at the notes under the same hold of the lock first.
  pulse.pa_threaded_mainloop_wait(connection.loop);
  // Disarmed, or the leftover time would cut a later wait short.
  pulse.pa_context_rttime_restart(connection.context, connection.timer,
                                  PA_USEC_INVALID);
}

bool Broken(const Connection& connection) {
  const Functions& pulse = Library();
  return connection.notes.failed ||
         pulse.pa_context_get_state(connection.context) != PA_CONTEXT_READY ||
         pulse.pa_stream_get_state(connection.stream) != PA_STREAM_READY;
}

bool AskForDrain(Connection& connection) {
  pa_operation* drain =
      Library().pa_stream_drain(connection.stream, OnDrained, &connection);
  if (drain == nullptr) return false;
  // Only the handle is dropped; the drain goes on and its result comes through OnDrained.
  Library().pa_operation_unref(drain);
  return true;
}

void AskForTiming(Connection& connection) {
  if (connection.notes.timing_asked) return;
  pa_operation* update = Library().pa_stream_update_timing_info(
      connection.stream, OnTiming, &connection);
  // Without reports no end is expected, and the poll finds it.
  if (update == nullptr) return;
  // The lock is still held, so OnTiming cannot have run before this is set.
  connection.notes.timing_asked = true;
  Library().pa_operation_unref(update);
}

}  // namespace chime::pulse
