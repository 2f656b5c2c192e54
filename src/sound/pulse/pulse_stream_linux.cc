#include "sound/pulse/pulse_stream_linux.h"

#include <chrono>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <utility>

#include "platform/bounds.h"
#include "sound/sample_conversion.h"
#include "sound/pulse/pulse_busy.h"
#include "sound/pulse/pulse_format_linux.h"
#include "sound/pulse/pulse_user_socket.h"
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
constexpr pa_usec_t kRequestLength = 10 * PA_USEC_PER_MSEC;
constexpr std::uint32_t kServerChooses = static_cast<std::uint32_t>(-1);

pa_usec_t Microseconds(std::chrono::milliseconds limit) {
  return static_cast<pa_usec_t>(limit.count()) * PA_USEC_PER_MSEC;
}

// The callbacks run on the loop's thread with its lock held: they only
// note what happened and wake the waiting thread.
void OnContextState(pa_context* context, void* data) {
  auto& connection = *static_cast<Connection*>(data);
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

void OnTimer(pa_mainloop_api*, pa_time_event*, const struct timeval*,
             void* data) {
  auto& connection = *static_cast<Connection*>(data);
  Library().pa_threaded_mainloop_signal(connection.loop, 0);
}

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
  while (!settled(connection)) {
    const pa_usec_t now = Library().pa_rtclock_now();
    if (now >= deadline) return false;
    WaitOnLoop(connection, deadline - now);
  }
  return true;
}

// With the loop locked (or not yet started): a new context on the loop,
// in place of any earlier one.
bool NewContext(Connection& connection) {
  const Functions& pulse = Library();
  if (connection.context != nullptr) {
    pulse.pa_context_disconnect(connection.context);
    pulse.pa_context_unref(connection.context);
  }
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

// With the loop locked: the context connected to server (nullptr: the one
// libpulse finds), ready or not by the deadline. A missing, refused or full
// local socket fails inside pa_context_connect, with untaken set: every
// address tried refused the connect itself. untaken is also set where the
// server took the connection and then ended it before the context was
// ready: PulseAudio and pipewire-pulse both drop a client beyond their 64
// at once in this way, and a server that went away meanwhile refuses the
// look at its socket that follows.
RouteOpen ConnectContext(Connection& connection, const char* server,
                         pa_usec_t deadline, bool& untaken) {
  const Functions& pulse = Library();
  untaken = false;
  if (pulse.pa_context_connect(connection.context, server,
                               PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    untaken =
        pulse.pa_context_errno(connection.context) == PA_ERR_CONNECTIONREFUSED;
    return RouteOpen::kRefused;
  }
  if (!WaitUntil(connection, ContextSettled, deadline))
    return RouteOpen::kTimedOut;
  if (!connection.notes.failed) return RouteOpen::kOpened;
  untaken =
      pulse.pa_context_errno(connection.context) == PA_ERR_CONNECTIONTERMINATED;
  return RouteOpen::kRefused;
}

// What a lookup tried.
struct LookupTried {
  // every connect was refused inside the call, or the connection ended
  // before the context was ready
  bool untaken = false;
  std::string last;      // the last address libpulse tried
  std::optional<Address> own;
};

// With the loop locked: one lookup. libpulse's own comes first, so that a
// variable, a default-server of the client configuration or a server at
// one of its other places keeps its say. Where it finds nothing, each
// socket it tried was missing or refused inside the connect (about a
// millisecond for the whole lookup from cron's environment), and only then
// is the user's own socket in the runtime directory tried, on a new
// context and within the same deadline: trying it first would save only
// that. Autospawn is never asked for, so no lookup starts a server. A
// server that hangs where libpulse looked costs the bound as before, and
// the user's socket is then not tried. tried holds what a refused lookup
// went by, for the look at its sockets.
RouteOpen LookUpServer(Connection& connection, pa_usec_t deadline,
                       LookupTried& tried) {
  tried = {};
  const RouteOpen found =
      ConnectContext(connection, nullptr, deadline, tried.untaken);
  if (found != RouteOpen::kRefused) return found;
  if (tried.untaken) {
    if (const char* last =
            Library().pa_context_get_server(connection.context)) {
      tried.last = last;
    }
  }
  tried.own = UserSocketToTry();
  if (!tried.own) return found;
  if (!NewContext(connection)) return RouteOpen::kRefused;
  bool own_untaken = false;
  const RouteOpen own =
      ConnectContext(connection, tried.own->data(), deadline, own_untaken);
  tried.untaken = tried.untaken && own_untaken;
  return own;
}

// With the loop locked. A server whose listen backlog is full (a burst of
// clients, PulseAudio's backlog being 5) refuses the connect just as a
// socket nobody listens on does, and libpulse reports both alike: a look
// at the sockets tells them apart (pulse_busy.h). A busy server is tried
// again, after a backoff, until the open's deadline; a dead one is
// reported refused at once, as before.
RouteOpen ConnectToServer(Connection& connection, pa_usec_t deadline) {
  const Functions& pulse = Library();
  for (int tries = 1;; ++tries) {
    LookupTried tried;
    const RouteOpen open = LookUpServer(connection, deadline, tried);
    if (open != RouteOpen::kRefused || !tried.untaken) return open;
    const pa_usec_t now = pulse.pa_rtclock_now();
    const std::chrono::microseconds left(deadline > now ? deadline - now : 0);
    const RefusalStep step = StepAfterRefusedLookup(
        tried.last.empty() ? nullptr : tried.last.c_str(),
        tried.own ? tried.own->data() : nullptr, tries, left);
    switch (step.next) {
      case AfterRefusal::kRefused:
        return RouteOpen::kRefused;
      case AfterRefusal::kTimedOut:
        return RouteOpen::kTimedOut;
      case AfterRefusal::kRetry: break;
    }
    const pa_usec_t wake =
        now + static_cast<pa_usec_t>(step.delay.count()) * PA_USEC_PER_MSEC;
    WaitUntil(
        connection, [](const Connection&) { return false; }, wake);
    if (!NewContext(connection)) return RouteOpen::kRefused;
  }
}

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
  if (pulse.pa_stream_connect_playback(connection.stream, nullptr, &attr,
                                       PA_STREAM_EARLY_REQUESTS, nullptr,
                                       nullptr) < 0) {
    return RouteOpen::kRefused;
  }
  if (!WaitUntil(connection, StreamSettled, deadline))
    return RouteOpen::kTimedOut;
  if (connection.notes.failed) return RouteOpen::kRefused;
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
  connection->timer = pulse.pa_context_rttime_new(
      connection->context, PA_USEC_INVALID, OnTimer, connection.get());
  if (connection->timer == nullptr ||
      pulse.pa_threaded_mainloop_start(connection->loop) < 0) {
    return opened;
  }
  pulse.pa_threaded_mainloop_lock(connection->loop);
  opened.outcome =
      ConnectStream(*connection, sound, stream_format, name, deadline);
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
  pulse.pa_threaded_mainloop_wait(connection.loop);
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
  Library().pa_operation_unref(drain);
  return true;
}

}  // namespace chime::pulse
