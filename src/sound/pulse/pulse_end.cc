#include "sound/pulse/pulse_end.h"

#include <algorithm>
#include <chrono>

#include "platform/bounds.h"

namespace chime::pulse {
namespace {

Action Finish(End& end, Phase phase) {
  end.phase = phase;
  return {Action::kFinish, 0};
}

void NoteTiming(End& end, const Timing& timing, SoundClock::time_point now) {
  // Before the server reads, it has not said when it will start.
  if (!timing.playing) return;
  if (end.last_timing) {
    const SoundClock::duration interval = now - *end.last_timing;
    end.cycle = end.cycle == SoundClock::duration::zero()
                    ? interval
                    : std::min(end.cycle, interval);
  }
  end.last_timing = now;
  const Frames queued =
      static_cast<Frames>(std::max<std::int64_t>(timing.queued, 0));
  end.read_by = now + FramesToDuration(queued, end.rate);
  if (timing.sink_latency > SoundClock::duration::zero()) {
    end.expected_end = *end.read_by + timing.sink_latency;
    return;
  }
  // A server that reports no latency after the stream acknowledges two of
  // its cycles after it read the last frame; when it reads that depends on
  // the phase of its cycle, so only a report of everything read, with the
  // cycle known, says when.
  if (timing.queued > 0 || end.cycle == SoundClock::duration::zero()) return;
  end.expected_end = now + 2 * end.cycle;
}

}  // namespace

End BeginEnd(Frames sound_frames, Frames tail, Frames buffer, unsigned rate,
             SoundClock::time_point now) {
  End end;
  end.sound_frames = sound_frames;
  end.data_end = sound_frames;
  end.tail = tail;
  end.buffer = buffer;
  end.rate = rate;
  end.deadline = now + kStartLimit;
  return end;
}

// A stopped server simply stops asking: only its requests move the
// deadline on, never the writes, which the stream takes while it has room.
Action NextAction(End& end, const Sighting& seen, bool stop,
                  SoundClock::time_point now) {
  if (end.phase == Phase::kPlayed || end.phase == Phase::kDropped) {
    return {Action::kFinish, 0};
  }
  if (stop || seen.failed) return Finish(end, Phase::kDropped);
  if (end.phase == Phase::kDraining) {
    if (seen.drained) return Finish(end, Phase::kPlayed);
    if (seen.timing) NoteTiming(end, *seen.timing, now);
    if (seen.drain_failed || now > end.deadline) {
      return Finish(end, Phase::kDropped);
    }
    return {Action::kWaitServer, 0};
  }
  if (seen.requested) end.deadline = std::max(end.deadline, now + kStallLimit);
  const Frames ready = std::min(seen.ready, end.sound_frames);
  if (seen.file_final && end.written < end.data_end && ready <= end.written) {
    end.data_end = end.written;
  }
  if (end.written >= end.data_end + end.tail) return {Action::kDrain, 0};
  if (now > end.deadline) return Finish(end, Phase::kDropped);
  const bool in_silence = end.written >= end.data_end;
  if (!in_silence && ready <= end.written) {
    // Waiting on the file is no stall of the server.
    end.deadline = std::max(end.deadline, now + kStallLimit);
    return {Action::kWaitFile, 0};
  }
  // The tail is written at once, room or not (the stream holds more than
  // it asks for): waiting for a request would put the drain a server
  // cycle later.
  if (in_silence) {
    return {Action::kWriteSilence, end.data_end + end.tail - end.written};
  }
  if (seen.writable == 0) return {Action::kWaitServer, 0};
  return {Action::kWrite, std::min(ready - end.written, seen.writable)};
}

bool WantsTiming(const End& end, SoundClock::time_point now) {
  if (end.phase != Phase::kDraining) return false;
  if (!end.read_by || end.cycle == SoundClock::duration::zero()) return true;
  return now + kNearEndWait + 2 * end.cycle >= *end.read_by;
}

void NoteWritten(End& end, Frames frames) { end.written += frames; }

void NoteDrain(End& end, SoundClock::time_point now) {
  end.phase = Phase::kDraining;
  end.deadline =
      now + FramesToDuration(std::min(end.written, end.buffer), end.rate) +
      kStallLimit;
}

}  // namespace chime::pulse
