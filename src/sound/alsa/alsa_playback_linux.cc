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

using Clock = SoundClock;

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

void Look(AlsaPlayback& playback) {
  const AlsaReading reading = AlsaReadingOf(playback.stream.pcm.get());
  if (playback.observer) playback.observer(reading, playback.end.taking.handed);
  NoteReading(playback.end.taking, playback.stream.shape, reading);
}

// One write of up to `frames` frames, or a wait of one slice when the
// stream takes none.
void Write(AlsaPlayback& playback, const std::uint8_t* frame_bytes,
           Frames frames) {
  const AlsaFunctions& alsa = Alsa();
  snd_pcm_t* pcm = playback.stream.pcm.get();
  AlsaEnd& end = playback.end;
  if (playback.control.stop_requested.load()) return NoteStop(end);
  Look(playback);
  const snd_pcm_sframes_t written =
      alsa.snd_pcm_writei(pcm, frame_bytes, frames);
  if (written > 0) {
    NoteWritten(end, playback.stream.shape, static_cast<Frames>(written),
                Clock::now());
  } else if (written == 0 || written == -EAGAIN) {
    if (PastDeadline(end, Clock::now())) return;
    alsa.snd_pcm_wait(pcm, static_cast<int>(kWaitSlice.count()));
  } else if (NoteWriteFailed(end) &&
             alsa.snd_pcm_recover(pcm, static_cast<int>(written), 1) < 0) {
    GiveUp(end);
  }
}

// The sound's frames as its file delivers them; where the file turned out
// shorter than it claimed, or its reading stalled, the sound ends there.
void PlayData(AlsaPlayback& playback) {
  SoundData& data = *playback.data;
  AlsaEnd& end = playback.end;
  const std::size_t bytes_per_frame = data.sound.bytes_per_frame;
  const Frames handed = end.taking.handed;
  const std::size_t wanted_bytes = (handed + 1) * bytes_per_frame;
  const FrameBytesReady ready =
      WaitForFrameBytes(data, wanted_bytes, Clock::duration::zero());
  const Frames frames =
      DataToWrite(end, playback.stream.shape, ready.bytes / bytes_per_frame);
  if (frames > 0) {
    return Write(playback,
                 data.sound.frame_bytes.data() + handed * bytes_per_frame,
                 frames);
  }
  if (ready.final) return NoteFileEnded(end, Clock::now());
  if (playback.control.stop_requested.load()) return NoteStop(end);
  WaitForFrameBytes(data, wanted_bytes, kWaitSlice);
  NoteFileWait(end, Clock::now());
}

void PlaySilence(AlsaPlayback& playback) {
  snd_pcm_t* pcm = playback.stream.pcm.get();
  const AlsaStreamShape& shape = playback.stream.shape;
  AlsaEnd& end = playback.end;
  const TailAction action =
      NextTailAction(end, shape, AlsaStateOf(pcm), Clock::now());
  switch (action.kind) {
    case TailAction::kWriteSilence:
      return Write(playback, playback.stream.silence_bytes.get(),
                   action.frames);
    case TailAction::kStart:
      if (Alsa().snd_pcm_start(pcm) < 0) GiveUp(end);
      return;
    case TailAction::kWait:
      if (playback.control.stop_requested.load()) return NoteStop(end);
      if (PastDeadline(end, Clock::now())) return;
      std::this_thread::sleep_for(action.wait);
      return Look(playback);
    case TailAction::kDrain:
      return BeginSleep(end, shape, AlsaDelayOf(pcm), Clock::now());
  }
}

// Some sound-server plugins poll without sleeping while they drain: the
// buffer is slept down first, in plain sleeps.
void SleepWhileBuffered(AlsaPlayback& playback) {
  AlsaEnd& end = playback.end;
  if (playback.control.stop_requested.load()) return NoteStop(end);
  if (PastDeadline(end, Clock::now())) return;
  const snd_pcm_sframes_t avail =
      Alsa().snd_pcm_avail(playback.stream.pcm.get());
  const std::optional<Clock::duration> sleep = SleepBeforeDrain(
      end, playback.stream.shape,
      avail >= 0 ? std::optional<Frames>(avail) : std::nullopt, Clock::now());
  if (sleep) std::this_thread::sleep_for(*sleep);
}

void RunPlayback(AlsaPlayback& playback) {
  const AlsaFunctions& alsa = Alsa();
  snd_pcm_t* pcm = playback.stream.pcm.get();
  AlsaEnd& end = playback.end;
  while (true) {
    switch (end.phase) {
      case AlsaPhase::kData:
        PlayData(playback);
        break;
      case AlsaPhase::kSilence:
        PlaySilence(playback);
        break;
      case AlsaPhase::kSleep:
        SleepWhileBuffered(playback);
        break;
      case AlsaPhase::kDrain:
        alsa.snd_pcm_nonblock(pcm, 0);
        alsa.snd_pcm_drain(pcm);
        NoteDrained(end);
        break;
      case AlsaPhase::kPlayed:
        playback.control.playing.store(false);
        playback.stream.pcm.reset();
        return;
      case AlsaPhase::kDropped:
        playback.control.playing.store(false);
        alsa.snd_pcm_drop(pcm);
        playback.stream.pcm.reset();
        return;
    }
    PublishDeadline(playback);
  }
}

}  // namespace

RunningPlayback StartAlsaPlayback(std::shared_ptr<SoundData> data,
                                  AlsaStream stream, AlsaObserver observer) {
  const std::shared_ptr<AlsaPlayback> playback = NewShared<AlsaPlayback>();
  if (!playback) return {};
  const WavSound& sound = data->sound;
  playback->end = BeginAlsaSound(
      sound.frame_bytes.size() / sound.bytes_per_frame, Clock::now());
  playback->data = std::move(data);
  playback->stream = std::move(stream);
  playback->observer = std::move(observer);
  PublishDeadline(*playback);
  return StartPlaybackThread(AlsaThreads(), playback, RunPlayback);
}

}  // namespace chime
