// The backend on Linux (see backend.h): each playing voice owns a stream
// and a playback thread, on one of two routes chosen at each open: the
// pulse protocol where a server answers (pulse_stream_linux.h,
// pulse_playback_linux.h), else ALSA's default (alsa_pcm_linux.h,
// alsa_playback_linux.h). Which route is tried after a failed one is
// decided in pulse_end.h. A route is named only where a stream is opened
// (OpenStreamFor) and where a playback starts on it (StartOnRoute); the
// rest sees every route's playback as its PlaybackControl.
#include <future>
#include <memory>
#include <new>
#include <optional>
#include <utility>
#include <variant>

#include "platform/bounded_call.h"
#include "platform/bounds.h"
#include "sound/alsa/alsa_library_linux.h"
#include "sound/alsa/alsa_pcm_linux.h"
#include "sound/alsa/alsa_playback_linux.h"
#include "sound/backend.h"
#include "sound/frames.h"
#include "sound/playback_control.h"
#include "sound/pulse/pulse_end.h"
#include "sound/pulse/pulse_library_linux.h"
#include "sound/pulse/pulse_playback_linux.h"
#include "sound/pulse/pulse_stream_linux.h"
#include "sound/sound_data.h"

namespace chime {
namespace {

// A pulse stream opened and not played: released on a pulse thread, as a
// stopped server could hold its close up.
struct UnplayedPulseStream {
  UniquePulseStream stream;
  explicit UnplayedPulseStream(UniquePulseStream opened)
      : stream(std::move(opened)) {}
  UnplayedPulseStream(UnplayedPulseStream&&) = default;
  UnplayedPulseStream& operator=(UnplayedPulseStream&& other) {
    ReleasePulseStream(std::move(stream));
    stream = std::move(other.stream);
    return *this;
  }
  ~UnplayedPulseStream() { ReleasePulseStream(std::move(stream)); }
};

// A stream opened for one play, on the route that opened it: nothing while
// none is open.
using OpenedStream =
    std::variant<std::monostate, alsa::Stream, UnplayedPulseStream>;

// The playback of the opened stream, on its route's thread.
struct StartOnRoute {
  std::shared_ptr<SoundData> data;
  RunningPlayback operator()(std::monostate) const { return {}; }
  RunningPlayback operator()(alsa::Stream& opened) const {
    return alsa::StartPlayback(data, std::move(opened));
  }
  RunningPlayback operator()(UnplayedPulseStream& opened) const {
    return StartPulsePlayback(data, std::move(opened.stream));
  }
};

// False when neither route opened, or the pulse protocol's server did not
// answer in time: ALSA's default most likely leads to that same server.
bool OpenStreamFor(const SoundData& data, OpenedStream& opened) {
  if (PulseLoaded()) {
    PulseOpened pulse = OpenPulseStreamWithin(data.sound, data.name.data());
    switch (ChooseRoute(pulse.outcome)) {
      case RouteChoice::kPulseProtocol:
        opened.emplace<UnplayedPulseStream>(std::move(pulse.stream));
        return true;
      case RouteChoice::kNone:
        return false;
      case RouteChoice::kAlsa:
        break;
    }
  }
  if (!alsa::Load()) return false;
  std::optional<alsa::Stream> alsa = alsa::OpenStreamWithin(data.sound);
  if (!alsa) return false;
  opened.emplace<alsa::Stream>(std::move(*alsa));
  return true;
}

}  // namespace

struct Voice {
  std::shared_ptr<SoundData> data;
  // Opened when the sound was made, so that a refusal shows then; the
  // first play uses it and later plays open their own.
  OpenedStream ready;
  RunningPlayback playback;
};

// Either library is enough: libpulse without libasound still plays
// wherever a server answers. libasound is loaded only for a sound that
// takes ALSA's route, as it costs the pulse route's start for nothing.
bool OpenBackend() { return LoadPulse() || alsa::Load(); }

bool BackendIsOpen() { return alsa::Loaded() || PulseLoaded(); }

// A playback thread hands its end over before it returns, so right after
// the last sound's release it may still count as inside its library.
void CloseBackend() {
  const SoundClock::time_point deadline = SoundClock::now() + kThreadLeaveLimit;
  WaitForNoThread(PulseThreads(), deadline - SoundClock::now());
  WaitForNoThread(alsa::Threads(), deadline - SoundClock::now());
  UnloadPulse();
  alsa::Unload();
}

bool BackendQuiescent() {
  return NoThreadRunning(alsa::Threads()) && NoThreadRunning(PulseThreads());
}

void DestroyVoice(Voice* voice) {
  StopAndWait(voice->playback);
  delete voice;
}

UniqueVoice MakeVoice(std::shared_ptr<SoundData> data) {
  if (!BackendIsOpen()) return nullptr;
  UniqueVoice voice(new (std::nothrow) Voice);
  if (!voice) return nullptr;
  if (!OpenStreamFor(*data, voice->ready)) return nullptr;
  voice->data = std::move(data);
  return voice;
}

bool StartVoice(Voice& voice) {
  StopAndWait(voice.playback);
  OpenedStream opened = std::move(voice.ready);
  voice.ready = {};
  if (std::holds_alternative<std::monostate>(opened) &&
      !OpenStreamFor(*voice.data, opened)) {
    return false;
  }
  voice.playback = std::visit(StartOnRoute{voice.data}, opened);
  return voice.playback.control != nullptr;
}

bool PollVoice(Voice& voice) {
  return StillPlaying(voice.playback, SoundClock::now());
}

}  // namespace chime
