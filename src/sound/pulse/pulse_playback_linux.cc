#include "sound/pulse/pulse_playback_linux.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <new>
#include <utility>

#include "platform/allocate.h"
#include "platform/bounded_call.h"
#include "sound/pulse/pulse_end.h"
#include "sound/sample_conversion.h"

namespace chime {
namespace {

struct PulsePlayback {
  PlaybackControl control;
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
};

constexpr pa_usec_t kWaitSliceMicroseconds =
    static_cast<pa_usec_t>(kWaitSlice.count()) * PA_USEC_PER_MSEC;
// A sound carried in another encoding is converted this many frames at a
// time, a few server requests' worth.
constexpr Frames kConvertFrames = 4096;

void PublishDeadline(PulsePlayback& playback) {
  PublishDeadline(playback.control, playback.end.deadline);
}

// With the loop locked. Room is counted in the stream's frames, the file's
// bytes in the sound's.
PulseSighting Look(PulsePlayback& playback, std::uint64_t& requests_seen) {
  PulseStream& stream = *playback.stream;
  SoundData& data = *playback.data;
  const std::size_t bytes_per_frame = data.sound.bytes_per_frame;
  PulseSighting seen;
  seen.failed = StreamBroken(stream);
  seen.requested = stream.notes.requests != requests_seen;
  requests_seen = stream.notes.requests;
  seen.drained = stream.notes.drained;
  seen.drain_failed = stream.notes.drain_failed;
  if (!seen.failed) {
    const std::size_t room = Pulse().pa_stream_writable_size(stream.stream);
    if (room == static_cast<std::size_t>(-1)) {
      seen.failed = true;
    } else {
      seen.writable = room / stream.bytes_per_frame;
    }
  }
  const FrameBytesReady ready =
      WaitForFrameBytes(data, (playback.end.written + 1) * bytes_per_frame,
                        SoundClock::duration::zero());
  seen.ready = ready.bytes / bytes_per_frame;
  seen.file_final = ready.final;
  return seen;
}

// Frames already in the stream's encoding.
void Write(PulsePlayback& playback, const std::uint8_t* bytes,
           Frames frames) {
  PulseStream& stream = *playback.stream;
  if (Pulse().pa_stream_write(stream.stream, bytes,
                              frames * stream.bytes_per_frame, nullptr, 0,
                              PA_SEEK_RELATIVE) < 0) {
    stream.notes.failed = true;
    return;
  }
  NotePulseWritten(playback.end, frames);
}

// The sound's next frames, converted first where the stream carries
// another encoding.
void WriteSoundFrames(PulsePlayback& playback, Frames frames) {
  const WavSound& sound = playback.data->sound;
  const std::uint8_t* from =
      sound.frame_bytes.data() + playback.end.written * sound.bytes_per_frame;
  if (!playback.converted_bytes) {
    Write(playback, from, frames);
    return;
  }
  while (frames > 0 && !playback.stream->notes.failed) {
    const Frames chunk = std::min(frames, kConvertFrames);
    const std::size_t bytes = chunk * sound.bytes_per_frame;
    ConvertSamples(sound.encoding, {from, bytes},
                   playback.converted_bytes.get());
    Write(playback, playback.converted_bytes.get(), chunk);
    from += bytes;
    frames -= chunk;
  }
}

void RunPlayback(PulsePlayback& playback) {
  const PulseFunctions& pulse = Pulse();
  PulseStream& stream = *playback.stream;
  std::uint64_t requests_seen = 0;
  pulse.pa_threaded_mainloop_lock(stream.loop);
  while (true) {
    const PulseSighting seen = Look(playback, requests_seen);
    const PulseAction action = NextPulseAction(
        playback.end, seen, playback.control.stop_requested.load(),
        SoundClock::now());
    PublishDeadline(playback);
    if (action.kind == PulseAction::kFinish) break;
    switch (action.kind) {
      case PulseAction::kWrite:
        WriteSoundFrames(playback, action.frames);
        break;
      case PulseAction::kWriteSilence:
        Write(playback, playback.silence_bytes.get(), action.frames);
        break;
      case PulseAction::kDrain:
        if (!AskForDrain(stream)) stream.notes.failed = true;
        NotePulseDrain(playback.end, SoundClock::now());
        break;
      case PulseAction::kWaitServer:
        WaitOnLoop(stream, kWaitSliceMicroseconds);
        break;
      case PulseAction::kWaitFile:
        pulse.pa_threaded_mainloop_unlock(stream.loop);
        WaitForFrameBytes(*playback.data,
                          (playback.end.written + 1) *
                              playback.data->sound.bytes_per_frame,
                          kWaitSlice);
        pulse.pa_threaded_mainloop_lock(stream.loop);
        break;
      case PulseAction::kFinish:
        break;
    }
    PublishDeadline(playback);
  }
  pulse.pa_threaded_mainloop_unlock(stream.loop);
  playback.control.playing.store(false);
  playback.stream.reset();
}

// What the thread needs besides the stream: false when memory runs out.
bool Prepare(PulsePlayback& playback) {
  const WavSound& sound = playback.data->sound;
  const Frames tail = ResamplerFrames(sound.rate);
  const SampleEncoding carried = CarriedEncoding(sound.encoding);
  const std::size_t stream_frame_bytes = playback.stream->bytes_per_frame;
  const std::size_t silence_size = tail * stream_frame_bytes;
  playback.silence_bytes.reset(new (std::nothrow) std::uint8_t[silence_size]);
  if (!playback.silence_bytes) return false;
  std::memset(playback.silence_bytes.get(), SilenceByte(carried), silence_size);
  if (carried != sound.encoding) {
    playback.converted_bytes.reset(
        new (std::nothrow) std::uint8_t[kConvertFrames * stream_frame_bytes]);
    if (!playback.converted_bytes) return false;
  }
  playback.end =
      BeginPulseSound(sound.frame_bytes.size() / sound.bytes_per_frame, tail,
                      playback.stream->buffer, sound.rate, SoundClock::now());
  PublishDeadline(playback);
  return true;
}

}  // namespace

RunningPlayback StartPulsePlayback(std::shared_ptr<SoundData> data,
                                   UniquePulseStream stream) {
  const std::shared_ptr<PulsePlayback> playback = NewShared<PulsePlayback>();
  if (!playback) {
    ReleasePulseStream(std::move(stream));
    return {};
  }
  playback->data = std::move(data);
  playback->stream = std::move(stream);
  RunningPlayback running;
  if (Prepare(*playback)) {
    running = StartPlaybackThread(PulseThreads(), playback, RunPlayback);
  }
  if (!running.control) ReleasePulseStream(std::move(playback->stream));
  return running;
}

}  // namespace chime
