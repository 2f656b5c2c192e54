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

namespace chime {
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
  auto& stream = *static_cast<PulseStream*>(data);
  if (!PA_CONTEXT_IS_GOOD(Pulse().pa_context_get_state(context))) {
    stream.notes.failed = true;
  }
  Pulse().pa_threaded_mainloop_signal(stream.loop, 0);
}

void OnStreamState(pa_stream* s, void* data) {
  auto& stream = *static_cast<PulseStream*>(data);
  if (!PA_STREAM_IS_GOOD(Pulse().pa_stream_get_state(s))) {
    stream.notes.failed = true;
  }
  Pulse().pa_threaded_mainloop_signal(stream.loop, 0);
}

void OnWritable(pa_stream*, std::size_t, void* data) {
  auto& stream = *static_cast<PulseStream*>(data);
  ++stream.notes.requests;
  Pulse().pa_threaded_mainloop_signal(stream.loop, 0);
}

void OnDrained(pa_stream*, int success, void* data) {
  auto& stream = *static_cast<PulseStream*>(data);
  (success != 0 ? stream.notes.drained : stream.notes.drain_failed) = true;
  Pulse().pa_threaded_mainloop_signal(stream.loop, 0);
}

void OnTimer(pa_mainloop_api*, pa_time_event*, const struct timeval*,
             void* data) {
  auto& stream = *static_cast<PulseStream*>(data);
  Pulse().pa_threaded_mainloop_signal(stream.loop, 0);
}

bool ContextSettled(const PulseStream& stream) {
  return stream.notes.failed ||
         Pulse().pa_context_get_state(stream.context) == PA_CONTEXT_READY;
}

bool StreamSettled(const PulseStream& stream) {
  return stream.notes.failed ||
         Pulse().pa_stream_get_state(stream.stream) == PA_STREAM_READY;
}

// Waits with the loop locked until settled or the open's deadline.
template <typename Settled>
bool WaitUntil(PulseStream& stream, Settled settled, pa_usec_t deadline) {
  while (!settled(stream)) {
    const pa_usec_t now = Pulse().pa_rtclock_now();
    if (now >= deadline) return false;
    WaitOnLoop(stream, deadline - now);
  }
  return true;
}

// With the loop locked (or not yet started): a new context on the loop,
// in place of any earlier one.
bool NewContext(PulseStream& stream) {
  const PulseFunctions& pulse = Pulse();
  if (stream.context != nullptr) {
    pulse.pa_context_disconnect(stream.context);
    pulse.pa_context_unref(stream.context);
  }
  stream.notes = {};
  // In a remote X session this may ask the display for the server's
  // address, without a bound: the caller waits for this thread no longer
  // than the open's bound.
  stream.context = pulse.pa_context_new(
      pulse.pa_threaded_mainloop_get_api(stream.loop), kApplicationName);
  if (stream.context == nullptr) return false;
  pulse.pa_context_set_state_callback(stream.context, OnContextState, &stream);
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
PulseOpen ConnectContext(PulseStream& stream, const char* server,
                         pa_usec_t deadline, bool& untaken) {
  const PulseFunctions& pulse = Pulse();
  untaken = false;
  if (pulse.pa_context_connect(stream.context, server, PA_CONTEXT_NOAUTOSPAWN,
                               nullptr) < 0) {
    untaken =
        pulse.pa_context_errno(stream.context) == PA_ERR_CONNECTIONREFUSED;
    return PulseOpen::kRefused;
  }
  if (!WaitUntil(stream, ContextSettled, deadline)) return PulseOpen::kTimedOut;
  if (!stream.notes.failed) return PulseOpen::kReady;
  untaken = pulse.pa_context_errno(stream.context) ==
            PA_ERR_CONNECTIONTERMINATED;
  return PulseOpen::kRefused;
}

// What a lookup tried.
struct LookupTried {
  // every connect was refused inside the call, or the connection ended
  // before the context was ready
  bool untaken = false;
  std::string last;      // the last address libpulse tried
  std::optional<PulseAddress> own;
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
PulseOpen LookUpServer(PulseStream& stream, pa_usec_t deadline,
                       LookupTried& tried) {
  tried = {};
  const PulseOpen found =
      ConnectContext(stream, nullptr, deadline, tried.untaken);
  if (found != PulseOpen::kRefused) return found;
  if (tried.untaken) {
    if (const char* last = Pulse().pa_context_get_server(stream.context)) {
      tried.last = last;
    }
  }
  tried.own = UserSocketToTry();
  if (!tried.own) return found;
  if (!NewContext(stream)) return PulseOpen::kRefused;
  bool own_untaken = false;
  const PulseOpen own =
      ConnectContext(stream, tried.own->data(), deadline, own_untaken);
  tried.untaken = tried.untaken && own_untaken;
  return own;
}

// With the loop locked. A server whose listen backlog is full (a burst of
// clients, PulseAudio's backlog being 5) refuses the connect just as a
// socket nobody listens on does, and libpulse reports both alike: a look
// at the sockets tells them apart (pulse_busy.h). A busy server is tried
// again, after a backoff, until the open's deadline; a dead one is
// reported refused at once, as before.
PulseOpen ConnectToServer(PulseStream& stream, pa_usec_t deadline) {
  const PulseFunctions& pulse = Pulse();
  for (int tries = 1;; ++tries) {
    LookupTried tried;
    const PulseOpen open = LookUpServer(stream, deadline, tried);
    if (open != PulseOpen::kRefused || !tried.untaken) return open;
    const pa_usec_t now = pulse.pa_rtclock_now();
    const std::chrono::microseconds left(deadline > now ? deadline - now : 0);
    const RefusalStep step = StepAfterRefusedLookup(
        tried.last.empty() ? nullptr : tried.last.c_str(),
        tried.own ? tried.own->data() : nullptr, tries, left);
    switch (step.next) {
      case AfterRefusal::kRefused: return PulseOpen::kRefused;
      case AfterRefusal::kTimedOut: return PulseOpen::kTimedOut;
      case AfterRefusal::kRetry: break;
    }
    const pa_usec_t wake =
        now + static_cast<pa_usec_t>(step.delay.count()) * PA_USEC_PER_MSEC;
    WaitUntil(stream, [](const PulseStream&) { return false; }, wake);
    if (!NewContext(stream)) return PulseOpen::kRefused;
  }
}

PulseOpen ConnectStream(PulseStream& stream, const WavSound& sound,
                        const pa_sample_spec& stream_format, const char* name,
                        pa_usec_t deadline) {
  const PulseFunctions& pulse = Pulse();
  const PulseOpen server = ConnectToServer(stream, deadline);
  if (server != PulseOpen::kReady) return server;

  pa_channel_map map{};
  if (const std::optional<pa_channel_map> given = PulseChannelMap(sound)) {
    map = *given;
  } else {
    pulse.pa_channel_map_init_extend(&map, stream_format.channels,
                                     PA_CHANNEL_MAP_DEFAULT);
  }
  stream.stream =
      pulse.pa_stream_new(stream.context, name, &stream_format, &map);
  if (stream.stream == nullptr) return PulseOpen::kUnusable;
  pulse.pa_stream_set_state_callback(stream.stream, OnStreamState, &stream);
  pulse.pa_stream_set_write_callback(stream.stream, OnWritable, &stream);
  pa_buffer_attr attr{};
  attr.maxlength = kServerChooses;
  attr.tlength = static_cast<std::uint32_t>(
      pulse.pa_usec_to_bytes(kTargetLength, &stream_format));
  attr.prebuf = kServerChooses;
  attr.minreq = static_cast<std::uint32_t>(
      pulse.pa_usec_to_bytes(kRequestLength, &stream_format));
  attr.fragsize = kServerChooses;
  if (pulse.pa_stream_connect_playback(stream.stream, nullptr, &attr,
                                       PA_STREAM_EARLY_REQUESTS, nullptr,
                                       nullptr) < 0) {
    return PulseOpen::kRefused;
  }
  if (!WaitUntil(stream, StreamSettled, deadline)) return PulseOpen::kTimedOut;
  if (stream.notes.failed) return PulseOpen::kRefused;
  const pa_buffer_attr* granted =
      pulse.pa_stream_get_buffer_attr(stream.stream);
  const std::uint32_t tlength =
      granted != nullptr ? granted->tlength : attr.tlength;
  stream.buffer = tlength / stream.bytes_per_frame;
  return PulseOpen::kReady;
}

PulseOpened OpenPulseStream(const WavSound& sound,
                            const pa_sample_spec& stream_format,
                            const char* name) {
  const PulseFunctions& pulse = Pulse();
  const pa_usec_t deadline = pulse.pa_rtclock_now() + Microseconds(kOpenLimit);
  PulseOpened opened;
  UniquePulseStream stream(new (std::nothrow) PulseStream);
  if (!stream) return opened;
  stream->bytes_per_frame =
      sound.channels * BytesPerSample(CarriedEncoding(sound.encoding));
  stream->loop = pulse.pa_threaded_mainloop_new();
  if (stream->loop == nullptr) return opened;
  if (!NewContext(*stream)) return opened;
  stream->timer = pulse.pa_context_rttime_new(stream->context, PA_USEC_INVALID,
                                              OnTimer, stream.get());
  if (stream->timer == nullptr ||
      pulse.pa_threaded_mainloop_start(stream->loop) < 0) {
    return opened;
  }
  pulse.pa_threaded_mainloop_lock(stream->loop);
  opened.outcome = ConnectStream(*stream, sound, stream_format, name, deadline);
  pulse.pa_threaded_mainloop_unlock(stream->loop);
  if (opened.outcome == PulseOpen::kReady) opened.stream = std::move(stream);
  return opened;
}

}  // namespace

// The loop's thread is stopped, so nothing of it runs once this returns.
void ClosePulseStream(PulseStream* stream) {
  const PulseFunctions& pulse = Pulse();
  if (stream->loop != nullptr) {
    pulse.pa_threaded_mainloop_lock(stream->loop);
    if (stream->stream != nullptr) {
      pulse.pa_stream_disconnect(stream->stream);
      pulse.pa_stream_unref(stream->stream);
    }
    if (stream->timer != nullptr) {
      pulse.pa_threaded_mainloop_get_api(stream->loop)->time_free(
          stream->timer);
    }
    if (stream->context != nullptr) {
      pulse.pa_context_disconnect(stream->context);
      pulse.pa_context_unref(stream->context);
    }
    pulse.pa_threaded_mainloop_unlock(stream->loop);
    pulse.pa_threaded_mainloop_stop(stream->loop);
    pulse.pa_threaded_mainloop_free(stream->loop);
  }
  delete stream;
}

// A result that comes after the bound is closed on its own thread; a
// stream that is not ready is closed there before it returns.
PulseOpened OpenPulseStreamWithin(const WavSound& sound, const char* name) {
  const std::optional<pa_sample_spec> stream_format = PulseStreamFormat(sound);
  if (!stream_format) return {PulseOpen::kUnusable, nullptr};
  const pa_sample_spec given = *stream_format;
  // Copied: a thread left behind past the bound still reads it.
  SoundName copied{};
  std::strncpy(copied.data(), name[0] != '\0' ? name : kUnnamedSound,
               copied.size() - 1);
  std::optional<PulseOpened> opened =
      CallWithin(PulseThreads(), kOpenLimit, [sound, given, copied] {
        return OpenPulseStream(sound, given, copied.data());
      });
  if (!opened) return {PulseOpen::kTimedOut, nullptr};
  return std::move(*opened);
}

void ReleasePulseStream(UniquePulseStream stream) {
  if (!stream) return;
  std::shared_ptr<PulseStream> shared(stream.release(), PulseStreamCloser{});
  CallWithin(PulseThreads(), kStallLimit, [held = std::move(shared)]() mutable {
    held.reset();
    return true;
  });
}

void WaitOnLoop(PulseStream& stream, pa_usec_t bound) {
  const PulseFunctions& pulse = Pulse();
  pulse.pa_context_rttime_restart(stream.context, stream.timer,
                                  pulse.pa_rtclock_now() + bound);
  pulse.pa_threaded_mainloop_wait(stream.loop);
  pulse.pa_context_rttime_restart(stream.context, stream.timer,
                                  PA_USEC_INVALID);
}

bool StreamBroken(const PulseStream& stream) {
  const PulseFunctions& pulse = Pulse();
  return stream.notes.failed ||
         pulse.pa_context_get_state(stream.context) != PA_CONTEXT_READY ||
         pulse.pa_stream_get_state(stream.stream) != PA_STREAM_READY;
}

bool AskForDrain(PulseStream& stream) {
  pa_operation* drain =
      Pulse().pa_stream_drain(stream.stream, OnDrained, &stream);
  if (drain == nullptr) return false;
  Pulse().pa_operation_unref(drain);
  return true;
}

}  // namespace chime
