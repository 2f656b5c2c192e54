/*
 * Plays one sound in a loop of decide, act and observe. Each turn adds the state of the file to
 * what the last call on the stream showed, lets NextAction choose a single action from it, and
 * carries that out, which yields the next turn's input. StartPlayback fills a shared Playback
 * before the thread exists; from then on the caller's stop request and the published times pass
 * through its control. The loop ends with the action that closes the stream.
 */
#include "sound/alsa/alsa_playback_linux.h"

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>
#include <thread>
#include <utility>

#include "platform/allocate.h"
#include "platform/bounded_call.h"

namespace chime::alsa {
namespace {

struct Playback {
  PlaybackControl control;
  std::shared_ptr<SoundData> data;
  Stream stream;
  // The thread's own from StartPlayback on.
  End end;
  Observer observer;
};

void PublishDeadline(Playback& playback) {
  PublishDeadline(playback.control, playback.end.deadline);
  PublishExpectedEnd(playback.control, playback.end.expected_end);
}

Room Look(Playback& playback) {
  const Room reading = RoomOf(playback.stream.pcm.get());
  if (playback.observer) playback.observer(reading, playback.end.taking.handed);
  return reading;
}

// A look, then one write of up to `frames` frames.
void Write(Playback& playback, const std::uint8_t* frame_bytes,
           Frames frames, Sighting& seen) {
  // Looked at before the write, so the reading matches a handed count that does not yet include
  // these frames.
  seen.room = Look(playback);
  const snd_pcm_sframes_t written =
      Library().snd_pcm_writei(playback.stream.pcm.get(), frame_bytes, frames);
  // A short write is normal and its count goes back in seen. Zero or -EAGAIN means the stream had
  // no room, so neither field is set.
  if (written > 0) {
    seen.written = static_cast<Frames>(written);
  } else if (written != 0 && written != -EAGAIN) {
    seen.error = static_cast<int>(written);
  }
}

// Where the file turned out shorter than it claimed, or its reading
// stalled, final comes before the sound's last frame.
void LookAtFile(Playback& playback, Sighting& seen) {
  SoundData& data = *playback.data;
  const std::size_t bytes_per_frame = data.sound.bytes_per_frame;
  const FrameBytesReady ready = WaitForFrameBytes(
      data, (playback.end.taking.handed + 1) * bytes_per_frame,
      SoundClock::duration::zero());
  // Rounds down, so a frame that has only partly arrived is not counted: 4410 bytes at 4 a frame
  // give 1102.
  seen.ready = ready.bytes / bytes_per_frame;
  seen.file_final = ready.final;
}

// Does what the action says, one call on the stream, and notes in seen
// what it showed; false once the stream is closed.
bool Act(Playback& playback, const Action& action, Sighting& seen) {
  const Functions& alsa = Library();
  snd_pcm_t* pcm = playback.stream.pcm.get();
  SoundData& data = *playback.data;
  const std::size_t bytes_per_frame = data.sound.bytes_per_frame;
  switch (action.kind) {
    case Action::kWriteData:
    case Action::kWriteSilence:
      // Silence is read from the start of its buffer each time, so action.frames must fit in it.
      // Sound data continues after the frames handed over: 1000 of 4 bytes start at byte 4000.
      Write(playback,
            action.kind == Action::kWriteSilence
                ? playback.stream.silence_bytes.get()
                : data.sound.frame_bytes.data() +
                      playback.end.taking.handed * bytes_per_frame,
            action.frames, seen);
      return true;
    case Action::kWaitForRoom:
      alsa.snd_pcm_wait(pcm, static_cast<int>(kWaitSlice.count()));
      return true;
    case Action::kRecover:
      seen.refused = alsa.snd_pcm_recover(pcm, action.error, 1) < 0;
      return true;
    case Action::kWaitForFile:
      WaitForFrameBytes(
          data, (playback.end.taking.handed + 1) * bytes_per_frame, kWaitSlice);
      return true;
    case Action::kReadState:
      seen.state = StateOf(pcm);
      return true;
    case Action::kStart:
      seen.refused = alsa.snd_pcm_start(pcm) < 0;
      return true;
    case Action::kSleepAndLook:
      std::this_thread::sleep_for(action.wait);
      seen.room = Look(playback);
      return true;
    case Action::kReadDelay:
      seen.delay = DelayOf(pcm);
      return true;
    case Action::kReadAvail: {
      const snd_pcm_sframes_t avail = alsa.snd_pcm_avail(pcm);
      if (avail >= 0) seen.avail = static_cast<Frames>(avail);
      return true;
    }
    case Action::kSleep:
      std::this_thread::sleep_for(action.wait);
      return true;
    case Action::kDrain:
      // In non-blocking mode the drain would return -EAGAIN at once instead of waiting for the
      // frames still queued.
      alsa.snd_pcm_nonblock(pcm, 0);
      alsa.snd_pcm_drain(pcm);
      return true;
    case Action::kFinish:
      break;
    case Action::kDrop:
      alsa.snd_pcm_drop(pcm);
      break;
  }
  // Cleared before the close, so that a caller polling it need not wait for the close to return.
  playback.control.playing.store(false);
  playback.stream.pcm.reset();
  return false;
}

// Each step as the end decides (alsa_end.h), the thread only acting and
// telling what it saw.
void RunPlayback(Playback& playback) {
  Sighting seen;
  bool open = true;
  while (open) {
    LookAtFile(playback, seen);
    const Action action = NextAction(
        playback.end, playback.stream.shape, seen,
        playback.control.stop_requested.load(), SoundClock::now());
    // Published before acting, as the call that follows may block and the caller needs the
    // deadline that covers it.
    PublishDeadline(playback);
    // Emptied so that an old reading or error is not taken for a result of this action.
    seen = {};
    open = Act(playback, action, seen);
  }
}

}  // namespace

RunningPlayback StartPlayback(std::shared_ptr<SoundData> data,
                                  Stream stream, Observer observer) {
  const std::shared_ptr<Playback> playback = NewShared<Playback>();
  if (!playback) return {};
  const WavSound& sound = data->sound;
  // Must precede the move of data below, which leaves the pointer empty. Bytes short of a whole
  // frame at the end are not counted.
  playback->end = BeginEnd(
      sound.frame_bytes.size() / sound.bytes_per_frame, SoundClock::now());
  playback->data = std::move(data);
  playback->stream = std::move(stream);
  playback->observer = std::move(observer);
  PublishDeadline(*playback);
  return StartPlaybackThread(Threads(), playback, RunPlayback);
}

}  // namespace chime::alsa
