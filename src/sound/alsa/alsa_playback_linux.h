// The thread that plays one sound on an open ALSA stream, stepping through
// the phases of its end (alsa_end.h): it looks at the stream and acts as
// each asks. The caller reads only atomic state, and gives up on a thread
// whose stream stalls.
#ifndef CHIME_SOUND_ALSA_ALSA_PLAYBACK_LINUX_H_
#define CHIME_SOUND_ALSA_ALSA_PLAYBACK_LINUX_H_

#include <atomic>
#include <functional>
#include <future>
#include <memory>

#include "sound/alsa/alsa_pcm_linux.h"
#include "sound/sound_data.h"
#include "sound/alsa/alsa_end.h"

namespace chime {

struct AlsaPlayback {
  std::shared_ptr<SoundData> data;
  AlsaStream stream;
  // The thread's own from StartAlsaPlayback on.
  AlsaEnd end;
  std::atomic<bool> stop_requested{false};
  std::atomic<bool> playing{true};
  // end.deadline, in steady-clock ticks, for the caller: past it the
  // playback counts as stopped.
  std::atomic<SoundClock::rep> deadline{0};
  std::promise<void> finished;
  // Told of every look at the stream, with the frames handed over by then,
  // for recording traces of a server; empty when playing.
  std::function<void(const AlsaReading&, Frames handed)> observer;
};

// Starts playback on a thread of AlsaThreads; finished is set once that
// thread no longer counts. False when no thread could be had.
bool StartAlsaPlayback(std::shared_ptr<AlsaPlayback> playback);

SoundClock::time_point DeadlineOf(const AlsaPlayback& playback);

}  // namespace chime

#endif  // CHIME_SOUND_ALSA_ALSA_PLAYBACK_LINUX_H_
