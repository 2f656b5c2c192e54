// The backend on ALSA (see backend.h): each playing voice owns a stream
// (an opened PCM) and a playback thread; the library, the PCM and the
// thread are modules of their own (alsa_library_linux.h, alsa_pcm_linux.h,
// alsa_playback_linux.h), what a stream is asked for is decided in
// stream_shape.h and the end of a sound in sound_end.h.
#include <future>
#include <memory>
#include <new>
#include <optional>
#include <utility>

#include "platform/allocate.h"
#include "sound/alsa_library_linux.h"
#include "sound/alsa_pcm_linux.h"
#include "sound/alsa_playback_linux.h"
#include "sound/backend.h"
#include "sound/sound_data.h"

namespace chime {

struct Voice {
  std::shared_ptr<SoundData> data;
  // Opened when the sound was made, so that a refusal shows then; the
  // first play uses it and later plays open their own.
  std::optional<Stream> ready_stream;
  std::shared_ptr<Playback> playback;
  std::future<void> finished;
};

namespace {

// Asks the voice's playback to stop and waits for it, but not for a thread
// stuck in a stalled stream past its deadline: that one is left to itself.
void StopPlayback(Voice& voice) {
  if (!voice.playback) return;
  voice.playback->stop_requested.store(true);
  voice.finished.wait_until(DeadlineOf(*voice.playback));
  voice.playback.reset();
  voice.finished = {};
}

}  // namespace

bool OpenBackend() { return LoadAlsa(); }

bool BackendIsOpen() { return AlsaLoaded(); }

void CloseBackend() { UnloadAlsa(); }

bool BackendQuiescent() { return NoThreadRunning(AlsaThreads()); }

void DestroyVoice(Voice* voice) {
  StopPlayback(*voice);
  delete voice;
}

UniqueVoice MakeVoice(std::shared_ptr<SoundData> data) {
  if (!AlsaLoaded()) return nullptr;
  auto stream = OpenStreamWithin(data->sound);
  if (!stream) return nullptr;
  UniqueVoice voice(new (std::nothrow) Voice);
  if (!voice) return nullptr;
  voice->data = std::move(data);
  voice->ready_stream = std::move(stream);
  return voice;
}

bool StartVoice(Voice& voice) {
  StopPlayback(voice);
  std::optional<Stream> stream = std::move(voice.ready_stream);
  voice.ready_stream.reset();
  if (!stream) stream = OpenStreamWithin(voice.data->sound);
  if (!stream) return false;

  const std::shared_ptr<Playback> playback = NewShared<Playback>();
  if (!playback) return false;
  playback->data = voice.data;
  playback->stream = std::move(*stream);
  std::future<void> finished = playback->finished.get_future();
  if (!StartPlayback(playback)) return false;
  voice.playback = playback;
  voice.finished = std::move(finished);
  return true;
}

bool PollVoice(Voice& voice) {
  const Playback* playback = voice.playback.get();
  return playback != nullptr && playback->playing.load() &&
         EndClock::now() <= DeadlineOf(*playback);
}

}  // namespace chime
