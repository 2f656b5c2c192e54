/*
 * Plays one sound on a pulse stream from a thread of its own. StartPlayback gathers the sound, the
 * connection and the buffers in a shared Playback and starts the thread. RunPlayback then loops:
 * Look turns the stream's notes, its room and the file's progress into a Sighting, NextAction
 * picks one step from it, and that step writes, drains or waits. The stream is used with the main
 * loop locked, and the deadline is published around each step.
 */
#include "sound/pulse/pulse_playback_linux.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <new>
#include <optional>
#include <utility>

#include "platform/allocate.h"
#include "platform/bounded_call.h"
#include "sound/pulse/pulse_end.h"
#include "sound/sample_conversion.h"

namespace chime::pulse {
namespace {

struct Playback {
  PlaybackControl control;
  std::shared_ptr<SoundData> data;
  UniqueConnection connection;
  // The tail's silence in the stream's encoding, written after the
  // sound's last frame.
  std::unique_ptr<std::uint8_t[]> silence_bytes;
  // Where the stream carries another encoding than the sound's (see
  // sample_conversion.h): a block the frames are converted in.
  std::unique_ptr<std::uint8_t[]> converted_bytes;
  // The thread's own from StartPlayback on.
  End end;
};

constexpr pa_usec_t kWaitSliceMicroseconds =
    static_cast<pa_usec_t>(kWaitSlice.count()) * PA_USEC_PER_MSEC;
// A sound carried in another encoding is converted this many frames at a
// time, a few server requests' worth.
constexpr Frames kConvertFrames = 4096;

void PublishDeadline(Playback& playback) {
  PublishDeadline(playback.control, playback.end.deadline);
  PublishExpectedEnd(playback.control, playback.end.expected_end);
}

// With the loop locked: the stream's timing as the last report gave it.
std::optional<Timing> LookAtTiming(const Connection& connection) {
  const pa_timing_info* info =
      Library().pa_stream_get_timing_info(connection.stream);
  // Indexes that libpulse marks corrupt would give a wrong queue length, so such a report counts
  // as none.
  if (info == nullptr || info->write_index_corrupt != 0 ||
      info->read_index_corrupt != 0) {
    return std::nullopt;
  }
  Timing timing;
  timing.playing = info->playing != 0;
  // The indexes are in bytes: 6000 written and 2000 read at 4 bytes a frame leave 1000 frames. The
  // signed divisor keeps the result below zero once the server has read past the end, instead of
  // wrapping to a huge count.
  timing.queued = (info->write_index - info->read_index) /
                  static_cast<std::int64_t>(connection.bytes_per_frame);
  timing.sink_latency = std::chrono::microseconds(info->sink_usec);
  return timing;
}

// What a playback thread has seen of its connection's notes.
struct Seen {
  std::uint64_t requests = 0;
  std::uint64_t timings = 0;
};

// With the loop locked. Room is counted in the stream's frames, the file's
// bytes in the sound's.
Sighting Look(Playback& playback, Seen& noted) {
  Connection& connection = *playback.connection;
  SoundData& data = *playback.data;
  const std::size_t bytes_per_frame = data.sound.bytes_per_frame;
  Sighting seen;
  seen.failed = Broken(connection);
  seen.requested = connection.notes.requests != noted.requests;
  noted.requests = connection.notes.requests;
  if (connection.notes.timings != noted.timings) {
    noted.timings = connection.notes.timings;
    seen.timing = LookAtTiming(connection);
  }
  seen.drained = connection.notes.drained;
  seen.drain_failed = connection.notes.drain_failed;
  if (!seen.failed) {
    const std::size_t room =
        Library().pa_stream_writable_size(connection.stream);
    // libpulse returns this value on error; taken as room, it would allow a huge write.
    if (room == static_cast<std::size_t>(-1)) {
      seen.failed = true;
    } else {
      seen.writable = room / connection.bytes_per_frame;
    }
  }
  // Asks for one frame beyond those written, with no wait, because the main loop is locked here
  // and its thread would stand still.
  const FrameBytesReady ready =
      WaitForFrameBytes(data, (playback.end.written + 1) * bytes_per_frame,
                        SoundClock::duration::zero());
  seen.ready = ready.bytes / bytes_per_frame;
  seen.file_final = ready.final;
  return seen;
}

// Frames already in the stream's encoding.
void Write(Playback& playback, const std::uint8_t* bytes, Frames frames) {
  Connection& connection = *playback.connection;
  // Without a free callback libpulse copies the bytes, so the caller may reuse its block at once.
  // Frames count as written only when the call took them.
  if (Library().pa_stream_write(connection.stream, bytes,
                                frames * connection.bytes_per_frame, nullptr, 0,
                                PA_SEEK_RELATIVE) < 0) {
    connection.notes.failed = true;
    return;
  }
  NoteWritten(playback.end, frames);
}

// The sound's next frames, converted first where the stream carries
// another encoding.
void WriteSoundFrames(Playback& playback, Frames frames) {
  const WavSound& sound = playback.data->sound;
  const std::uint8_t* from =
      sound.frame_bytes.data() + playback.end.written * sound.bytes_per_frame;
  if (!playback.converted_bytes) {
    Write(playback, from, frames);
    return;
  }
  while (frames > 0 && !playback.connection->notes.failed) {
    // 10000 frames go as 4096, 4096 and 1808; a failed write ends the loop early.
    const Frames chunk = std::min(frames, kConvertFrames);
    const std::size_t bytes = chunk * sound.bytes_per_frame;
    ConvertSamples(sound.encoding, {from, bytes},
                   playback.converted_bytes.get());
    Write(playback, playback.converted_bytes.get(), chunk);
    from += bytes;
    frames -= chunk;
  }
}

void RunPlayback(Playback& playback) {
  const Functions& pulse = Library();
  Connection& connection = *playback.connection;
  Seen noted;
  pulse.pa_threaded_mainloop_lock(connection.loop);
  while (true) {
    const Sighting seen = Look(playback, noted);
    const Action action =
        NextAction(playback.end, seen, playback.control.stop_requested.load(),
                   SoundClock::now());
    PublishDeadline(playback);
    if (action.kind == Action::kFinish) break;
    switch (action.kind) {
      case Action::kWrite:
        WriteSoundFrames(playback, action.frames);
        break;
      case Action::kWriteSilence:
        Write(playback, playback.silence_bytes.get(), action.frames);
        break;
      case Action::kDrain:
        // A drain that could not be asked for will not be acknowledged, so it is noted as a
        // failure.
        if (!AskForDrain(connection)) connection.notes.failed = true;
        NoteDrain(playback.end, SoundClock::now());
        AskForTiming(connection);
        break;
      case Action::kWaitServer:
        // Reports are asked for on a server request, so that they come at the pace of its cycle,
        // which NoteTiming takes from the shortest interval between them.
        if (seen.requested && WantsTiming(playback.end, SoundClock::now())) {
          AskForTiming(connection);
        }
        WaitOnLoop(connection, kWaitSliceMicroseconds);
        break;
      case Action::kWaitFile:
        // The loop's thread needs the lock to run callbacks, so it is given up while the file is
        // awaited; the slice brings this thread back to look at the stop request.
        pulse.pa_threaded_mainloop_unlock(connection.loop);
        WaitForFrameBytes(*playback.data,
                          (playback.end.written + 1) *
                              playback.data->sound.bytes_per_frame,
                          kWaitSlice);
        pulse.pa_threaded_mainloop_lock(connection.loop);
        break;
      case Action::kFinish:
        break;
    }
    PublishDeadline(playback);
  }
  // The unlock needs connection.loop, so it comes before the reset. playing goes false first, so
  // that a watcher need not wait for the connection's release.
  pulse.pa_threaded_mainloop_unlock(connection.loop);
  playback.control.playing.store(false);
  playback.connection.reset();
}

// What the thread needs besides the stream: false when memory runs out.
bool Prepare(Playback& playback) {
  const WavSound& sound = playback.data->sound;
  const Frames tail = ResamplerFrames(sound.rate);
  const SampleEncoding carried = CarriedEncoding(sound.encoding);
  const std::size_t stream_frame_bytes = playback.connection->bytes_per_frame;
  const std::size_t silence_size = tail * stream_frame_bytes;
  playback.silence_bytes.reset(new (std::nothrow) std::uint8_t[silence_size]);
  if (!playback.silence_bytes) return false;
  // These bytes go to the stream unconverted, so they take the silence of the carried encoding,
  // not the sound's.
  std::memset(playback.silence_bytes.get(), SilenceByte(carried), silence_size);
  // The block's presence is also what tells WriteSoundFrames to convert.
  if (carried != sound.encoding) {
    playback.converted_bytes.reset(
        new (std::nothrow) std::uint8_t[kConvertFrames * stream_frame_bytes]);
    if (!playback.converted_bytes) return false;
  }
  // The division drops an incomplete last frame: 1002 bytes at 4 a frame are 250 frames. The start
  // limit runs from here.
  playback.end =
      BeginEnd(sound.frame_bytes.size() / sound.bytes_per_frame, tail,
               playback.connection->buffer, sound.rate, SoundClock::now());
  PublishDeadline(playback);
  return true;
}

}  // namespace

RunningPlayback StartPlayback(std::shared_ptr<SoundData> data,
                              UniqueConnection connection) {
  const std::shared_ptr<Playback> playback = NewShared<Playback>();
  if (!playback) {
    ReleaseConnection(std::move(connection));
    return {};
  }
  playback->data = std::move(data);
  playback->connection = std::move(connection);
  RunningPlayback running;
  if (Prepare(*playback)) {
    running = StartPlaybackThread(Threads(), playback, RunPlayback);
  }
  // No control means no thread: Prepare ran out of memory or the start failed, and the connection
  // is still here to release. Once the thread runs, RunPlayback lets it go.
  if (!running.control) ReleaseConnection(std::move(playback->connection));
  return running;
}

}  // namespace chime::pulse
