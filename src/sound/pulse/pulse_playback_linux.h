// The thread that plays one sound on an open pulse-protocol stream: it
// writes as the server asks, drains after the last frame and waits for the
// acknowledgement, each step as the end's decisions (pulse_end.h) say. The
// caller reads only atomic state, and gives up on a thread whose server
// stalls.
#ifndef CHIME_SOUND_PULSE_PULSE_PLAYBACK_LINUX_H_
#define CHIME_SOUND_PULSE_PULSE_PLAYBACK_LINUX_H_

#include <atomic>
#include <cstdint>
#include <future>
#include <memory>

#include "sound/pulse/pulse_end.h"
#include "sound/pulse/pulse_stream_linux.h"
#include "sound/sound_data.h"

namespace chime {

struct PulsePlayback {
  std::shared_ptr<SoundData> data;
  UniquePulseStream stream;
  // The tail's silence in the stream's encoding, written after the
  // sound's last frame.
  std::unique_ptr<std::uint8_t[]> silence_bytes;
  // Where the stream carries another encoding than the sound's (see
  // sample_conversion.h): a block the frames are converted in.
  std::unique_ptr<std::uint8_t[]> converted_bytes;
  // The thread's own from StartPulsePlayback on.
  PulseEnd end;
  std::atomic<bool> stop_requested{false};
  std::atomic<bool> playing{true};
  // end.deadline, in steady-clock ticks, for the caller: past it the
  // playback counts as stopped.
  std::atomic<SoundClock::rep> deadline{0};
  std::promise<void> finished;
};

// Starts playback on a thread of PulseThreads; finished is set once that
// thread no longer counts. False when no thread could be had.
bool StartPulsePlayback(std::shared_ptr<PulsePlayback> playback);

SoundClock::time_point DeadlineOf(const PulsePlayback& playback);

}  // namespace chime

#endif  // CHIME_SOUND_PULSE_PULSE_PLAYBACK_LINUX_H_
