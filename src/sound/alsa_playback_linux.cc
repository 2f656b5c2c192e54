#include "sound/alsa_playback_linux.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <thread>
#include <utility>

#include "platform/bounded_call.h"
#include "platform/bounds.h"

namespace chime {
namespace {

using Clock = EndClock;
using namespace std::chrono_literals;

constexpr int kWaitSliceMs = 10;
constexpr Clock::duration kWaitSlice = 10ms;
constexpr int kRecoveryTries = 3;

void SetDeadline(Playback& playback, Clock::time_point deadline) {
  playback.deadline.store(deadline.time_since_epoch().count());
}

// Until the device is really playing, progress never shortens the time
// allowed to start.
void ExtendDeadline(Playback& playback, Clock::time_point deadline) {
  if (deadline > DeadlineOf(playback)) SetDeadline(playback, deadline);
}

void Look(Playback& playback, EndWatch& watch) {
  const StreamReading reading = ReadingOf(playback.stream.pcm.get());
  if (playback.observer) playback.observer(reading, watch.handed);
  NoteReading(watch, playback.stream.shape, reading);
}

// One write of up to `frames` frames, or a wait of one slice when the
// device takes none. False when the playback must end: a stop is
// requested, the device takes nothing before the deadline, or a write
// fails in a way a few recoveries do not mend.
bool WriteSome(Playback& playback, const std::uint8_t* bytes,
               snd_pcm_uframes_t frames, EndWatch& watch, int& failures) {
  const AlsaFunctions& alsa = Alsa();
  snd_pcm_t* pcm = playback.stream.pcm.get();
  if (playback.stop_requested.load()) return false;
  Look(playback, watch);
  const snd_pcm_sframes_t written = alsa.snd_pcm_writei(pcm, bytes, frames);
  if (written > 0) {
    failures = 0;
    watch.handed += static_cast<Frames>(written);
    // Once the device takes more than the first buffer it is playing, and
    // the allowance for a slow start no longer applies.
    if (watch.handed > playback.stream.shape.buffer) {
      SetDeadline(playback, Clock::now() + kStallLimit);
    } else {
      ExtendDeadline(playback, Clock::now() + kStallLimit);
    }
  } else if (written == 0 || written == -EAGAIN) {
    if (Clock::now() > DeadlineOf(playback)) return false;
    alsa.snd_pcm_wait(pcm, kWaitSliceMs);
  } else if (++failures > kRecoveryTries ||
             alsa.snd_pcm_recover(pcm, static_cast<int>(written), 1) < 0) {
    return false;
  }
  return true;
}

// Writes the sound's frames as the device takes them, ending early where a
// file turned out shorter than it claimed, then the silence after them,
// started in any case. False as for WriteSome, or when the device stops
// taking frames before it has taken the sound's.
bool WriteFrames(Playback& playback) {
  SoundData& data = *playback.data;
  const Stream& stream = playback.stream;
  snd_pcm_t* pcm = stream.pcm.get();
  const std::uint8_t* const bytes = data.sound.frame_bytes.data();
  const std::size_t bytes_per_frame = data.sound.bytes_per_frame;
  const Frames frames = data.sound.frame_bytes.size() / bytes_per_frame;
  EndWatch watch;
  int failures = 0;
  while (watch.handed < frames) {
    const Frames taken = watch.handed;
    const Frames wanted = taken + std::min(frames - taken, stream.shape.buffer);
    const FramesReady ready = WaitForFrames(
        data, (taken + 1) * bytes_per_frame, Clock::duration::zero());
    const Frames ready_frames = ready.bytes / bytes_per_frame;
    if (ready_frames <= taken) {
      // The sound ends where its file did, or where its reading stalled.
      if (ready.final) break;
      if (playback.stop_requested.load()) return false;
      // A file still delivering its bytes is not a stalled device.
      WaitForFrames(data, (taken + 1) * bytes_per_frame, kWaitSlice);
      ExtendDeadline(playback, Clock::now() + kStallLimit);
      continue;
    }
    if (!WriteSome(playback, bytes + taken * bytes_per_frame,
                   std::min(wanted, ready_frames) - taken, watch, failures)) {
      return false;
    }
  }
  BeginTail(watch, Clock::now());
  while (true) {
    const TailAction action =
        NextTailAction(watch, stream.shape, StateOf(pcm), Clock::now());
    switch (action.kind) {
      case TailAction::kWriteSilence:
        if (!WriteSome(playback, stream.silence.get(), action.frames, watch,
                       failures)) {
          return false;
        }
        break;
      case TailAction::kStart:
        if (Alsa().snd_pcm_start(pcm) < 0) return false;
        break;
      case TailAction::kDrain:
        return true;
      case TailAction::kWait:
        if (playback.stop_requested.load() ||
            Clock::now() > DeadlineOf(playback)) {
          return false;
        }
        std::this_thread::sleep_for(action.wait);
        Look(playback, watch);
        break;
    }
  }
}

// Some sound-server plugins poll without sleeping while they drain, so the
// buffer is waited down to its last period here first, in plain sleeps.
void SleepWhileBuffered(Playback& playback) {
  snd_pcm_t* pcm = playback.stream.pcm.get();
  BufferWatch watch;
  BeginBufferWait(watch, Clock::now());
  while (!playback.stop_requested.load() &&
         Clock::now() < DeadlineOf(playback)) {
    const snd_pcm_sframes_t avail = Alsa().snd_pcm_avail(pcm);
    if (avail < 0) return;
    const std::optional<Clock::duration> sleep =
        SleepBeforeDrain(watch, playback.stream.shape,
                         static_cast<Frames>(avail), Clock::now());
    if (!sleep) return;
    std::this_thread::sleep_for(*sleep);
  }
}

void RunPlayback(Playback& playback) {
  const AlsaFunctions& alsa = Alsa();
  snd_pcm_t* pcm = playback.stream.pcm.get();
  if (WriteFrames(playback)) {
    ExtendDeadline(playback,
                   Clock::now() + DrainAllowance(playback.stream.shape,
                                                 DelayOf(pcm)));
    SleepWhileBuffered(playback);
    alsa.snd_pcm_nonblock(pcm, 0);
    alsa.snd_pcm_drain(pcm);
    playback.playing.store(false);
  } else {
    playback.playing.store(false);
    alsa.snd_pcm_drop(pcm);
  }
  playback.stream.pcm.reset();
}

}  // namespace

EndClock::time_point DeadlineOf(const Playback& playback) {
  return Clock::time_point(Clock::duration(playback.deadline.load()));
}

// Detached from the start: a thread stuck in a stalled device must not
// hold up the release of its sound or the end of the process. The end is
// told once the thread no longer counts, so that a close after it unloads
// the library.
bool StartPlayback(std::shared_ptr<Playback> playback) {
  ExtendDeadline(*playback, Clock::now() + kStartLimit);
  return StartCountedThread(
      AlsaThreads(), [playback] { RunPlayback(*playback); },
      [playback] { playback->finished.set_value(); });
}

}  // namespace chime
