// The backend on Linux (see backend.h): each playing voice owns a stream
// and a playback thread, on one of two routes chosen at each open: the
// pulse protocol where a server answers (pulse_stream_linux.h,
// pulse_playback_linux.h), else ALSA's default (alsa_pcm_linux.h,
// alsa_playback_linux.h). Which route is tried after a failed one is
// decided in pulse_end.h.
#include <future>
#include <memory>
#include <new>
#include <optional>
#include <utility>

#include "platform/allocate.h"
#include "platform/bounded_call.h"
#include "platform/bounds.h"
#include "sound/alsa/alsa_library_linux.h"
#include "sound/alsa/alsa_pcm_linux.h"
#include "sound/alsa/alsa_playback_linux.h"
#include "sound/backend.h"
#include "sound/frames.h"
#include "sound/pulse/pulse_end.h"
#include "sound/pulse/pulse_library_linux.h"
#include "sound/pulse/pulse_playback_linux.h"
#include "sound/pulse/pulse_stream_linux.h"
#include "sound/sound_data.h"

namespace chime {

// A stream opened for one play, on one route or the other.
struct OpenedStream {
  std::optional<AlsaStream> alsa;
  UniquePulseStream pulse;
};

struct Voice {
  std::shared_ptr<SoundData> data;
  // Opened when the sound was made, so that a refusal shows then; the
  // first play uses it and later plays open their own.
  OpenedStream ready;
  std::shared_ptr<AlsaPlayback> playback;
  std::shared_ptr<PulsePlayback> pulse_playback;
  std::future<void> finished;
};

namespace {

// Either route's playback: they share the stop request, the playing flag
// and a deadline.
template <typename Run>
void StopAndWait(Run& playback, const std::future<void>& finished) {
  playback.stop_requested.store(true);
  finished.wait_until(DeadlineOf(playback));
}

template <typename Run>
bool StillPlaying(const Run& playback, SoundClock::time_point now) {
  return playback.playing.load() && now <= DeadlineOf(playback);
}

// Asks the voice's playback to stop and waits for it, but not for a thread
// stuck in a stalled stream past its deadline: that one is left to itself.
void StopPlayback(Voice& voice) {
  if (voice.playback) {
    StopAndWait(*voice.playback, voice.finished);
  } else if (voice.pulse_playback) {
    StopAndWait(*voice.pulse_playback, voice.finished);
  }
  voice.playback.reset();
  voice.pulse_playback.reset();
  voice.finished = {};
}

// False when neither route opened, or the pulse protocol's server did not
// answer in time: ALSA's default most likely leads to that same server.
bool OpenStreamFor(const SoundData& data, OpenedStream& opened) {
  if (PulseLoaded()) {
    PulseOpened pulse = OpenPulseStreamWithin(data.sound, data.name.data());
    switch (ChooseRoute(pulse.outcome)) {
      case RouteChoice::kPulseProtocol:
        opened.pulse = std::move(pulse.stream);
        return true;
      case RouteChoice::kNone:
        return false;
      case RouteChoice::kAlsa:
        break;
    }
  }
  if (!LoadAlsa()) return false;
  opened.alsa = OpenAlsaStreamWithin(data.sound);
  return opened.alsa.has_value();
}

void ReleaseReady(Voice& voice) {
  voice.ready.alsa.reset();
  ReleasePulseStream(std::move(voice.ready.pulse));
}

bool StartAlsa(Voice& voice, AlsaStream stream) {
  const std::shared_ptr<AlsaPlayback> playback = NewShared<AlsaPlayback>();
  if (!playback) return false;
  playback->data = voice.data;
  playback->stream = std::move(stream);
  std::future<void> finished = playback->finished.get_future();
  if (!StartAlsaPlayback(playback)) return false;
  voice.playback = playback;
  voice.finished = std::move(finished);
  return true;
}

bool StartPulse(Voice& voice, UniquePulseStream stream) {
  const std::shared_ptr<PulsePlayback> playback = NewShared<PulsePlayback>();
  if (!playback) {
    ReleasePulseStream(std::move(stream));
    return false;
  }
  playback->data = voice.data;
  playback->stream = std::move(stream);
  std::future<void> finished = playback->finished.get_future();
  if (!StartPulsePlayback(playback)) {
    ReleasePulseStream(std::move(playback->stream));
    return false;
  }
  voice.pulse_playback = playback;
  voice.finished = std::move(finished);
  return true;
}

}  // namespace

// Either library is enough: libpulse without libasound still plays
// wherever a server answers. libasound is loaded only for a sound that
// takes ALSA's route, as it costs the pulse route's start for nothing.
bool OpenBackend() { return LoadPulse() || LoadAlsa(); }

bool BackendIsOpen() { return AlsaLoaded() || PulseLoaded(); }

// A playback thread hands its end over before it returns, so right after
// the last sound's release it may still count as inside its library.
void CloseBackend() {
  const SoundClock::time_point deadline = SoundClock::now() + kThreadLeaveLimit;
  WaitForNoThread(PulseThreads(), deadline - SoundClock::now());
  WaitForNoThread(AlsaThreads(), deadline - SoundClock::now());
  UnloadPulse();
  UnloadAlsa();
}

bool BackendQuiescent() {
  return NoThreadRunning(AlsaThreads()) && NoThreadRunning(PulseThreads());
}

void DestroyVoice(Voice* voice) {
  StopPlayback(*voice);
  ReleaseReady(*voice);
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
  StopPlayback(voice);
  OpenedStream opened = std::move(voice.ready);
  voice.ready = {};
  if (!opened.alsa && !opened.pulse && !OpenStreamFor(*voice.data, opened)) {
    return false;
  }
  if (opened.pulse) return StartPulse(voice, std::move(opened.pulse));
  return StartAlsa(voice, std::move(*opened.alsa));
}

bool PollVoice(Voice& voice) {
  const SoundClock::time_point now = SoundClock::now();
  if (voice.playback) return StillPlaying(*voice.playback, now);
  if (voice.pulse_playback) return StillPlaying(*voice.pulse_playback, now);
  return false;
}

}  // namespace chime
