#include "sound/alsa/alsa_playback_linux.h"

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>
#include <thread>
#include <utility>

#include "platform/allocate.h"
#include "platform/bounded_call.h"

namespace chime {
namespace {

struct AlsaPlayback {
  PlaybackControl control;
  std::shared_ptr<SoundData> data;
  AlsaStream stream;
  // The thread's own from StartAlsaPlayback on.
  AlsaEnd end;
  AlsaObserver observer;
};

void PublishDeadline(AlsaPlayback& playback) {
  PublishDeadline(playback.control, playback.end.deadline);
}

AlsaReading Look(AlsaPlayback& playback) {
  const AlsaReading reading = AlsaReadingOf(playback.stream.pcm.get());
  if (playback.observer) playback.observer(reading, playback.end.taking.handed);
  return reading;
}

// A look, then one write of up to `frames` frames.
void Write(AlsaPlayback& playback, const std::uint8_t* frame_bytes,
           Frames frames, AlsaSighting& seen) {
  seen.reading = Look(playback);
  const snd_pcm_sframes_t written =
      Alsa().snd_pcm_writei(playback.stream.pcm.get(), frame_bytes, frames);
  if (written > 0) {
    seen.written = static_cast<Frames>(written);
  } else if (written != 0 && written != -EAGAIN) {
    seen.error = static_cast<int>(written);
  }
}

// Where the file turned out shorter than it claimed, or its reading
// stalled, final comes before the sound's last frame.
void LookAtFile(AlsaPlayback& playback, AlsaSighting& seen) {
  SoundData& data = *playback.data;
  const std::size_t bytes_per_frame = data.sound.bytes_per_frame;
  const FrameBytesReady ready = WaitForFrameBytes(
      data, (playback.end.taking.handed + 1) * bytes_per_frame,
      SoundClock::duration::zero());
  seen.ready = ready.bytes / bytes_per_frame;
  seen.file_final = ready.final;
}

// Each step as the end decides (alsa_end.h), the thread only acting and
// telling what it saw.
void RunPlayback(AlsaPlayback& playback) {
  const AlsaFunctions& alsa = Alsa();
  snd_pcm_t* pcm = playback.stream.pcm.get();
  SoundData& data = *playback.data;
  const std::size_t bytes_per_frame = data.sound.bytes_per_frame;
  AlsaSighting seen;
  while (true) {
    LookAtFile(playback, seen);
    const AlsaAction action = NextAlsaAction(
        playback.end, playback.stream.shape, seen,
        playback.control.stop_requested.load(), SoundClock::now());
    PublishDeadline(playback);
    seen = {};
    switch (action.kind) {
      case AlsaAction::kWriteData:
        Write(playback,
              data.sound.frame_bytes.data() +
                  playback.end.taking.handed * bytes_per_frame,
              action.frames, seen);
        break;
      case AlsaAction::kWriteSilence:
        Write(playback, playback.stream.silence_bytes.get(), action.frames,
              seen);
        break;
      case AlsaAction::kWaitForRoom:
        alsa.snd_pcm_wait(pcm, static_cast<int>(kWaitSlice.count()));
        break;
      case AlsaAction::kRecover:
        seen.refused = alsa.snd_pcm_recover(pcm, action.error, 1) < 0;
        break;
      case AlsaAction::kWaitForFile:
        WaitForFrameBytes(data,
                          (playback.end.taking.handed + 1) * bytes_per_frame,
                          kWaitSlice);
        break;
      case AlsaAction::kReadState:
        seen.state = AlsaStateOf(pcm);
        break;
      case AlsaAction::kStart:
        seen.refused = alsa.snd_pcm_start(pcm) < 0;
        break;
      case AlsaAction::kSleepAndLook:
        std::this_thread::sleep_for(action.wait);
        seen.reading = Look(playback);
        break;
      case AlsaAction::kReadDelay:
        seen.delay = AlsaDelayOf(pcm);
        break;
      case AlsaAction::kReadAvail: {
        const snd_pcm_sframes_t avail = alsa.snd_pcm_avail(pcm);
        if (avail >= 0) seen.avail = static_cast<Frames>(avail);
        break;
      }
      case AlsaAction::kSleep:
        std::this_thread::sleep_for(action.wait);
        break;
      case AlsaAction::kDrain:
        alsa.snd_pcm_nonblock(pcm, 0);
        alsa.snd_pcm_drain(pcm);
        break;
      case AlsaAction::kFinish:
        playback.control.playing.store(false);
        playback.stream.pcm.reset();
        return;
      case AlsaAction::kDrop:
        playback.control.playing.store(false);
        alsa.snd_pcm_drop(pcm);
        playback.stream.pcm.reset();
        return;
    }
  }
}

}  // namespace

RunningPlayback StartAlsaPlayback(std::shared_ptr<SoundData> data,
                                  AlsaStream stream, AlsaObserver observer) {
  const std::shared_ptr<AlsaPlayback> playback = NewShared<AlsaPlayback>();
  if (!playback) return {};
  const WavSound& sound = data->sound;
  playback->end = BeginAlsaSound(
      sound.frame_bytes.size() / sound.bytes_per_frame, SoundClock::now());
  playback->data = std::move(data);
  playback->stream = std::move(stream);
  playback->observer = std::move(observer);
  PublishDeadline(*playback);
  return StartPlaybackThread(AlsaThreads(), playback, RunPlayback);
}

}  // namespace chime
