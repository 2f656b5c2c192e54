#include "sound/pulse/pulse_end.h"

#include <algorithm>
#include <chrono>

#include "platform/bounds.h"

namespace chime {
namespace {

PulseAction Finish(PulseEnd& end, PulsePhase phase) {
  end.phase = phase;
  return {PulseAction::kFinish, 0};
}

}  // namespace

RouteChoice ChooseRoute(PulseOpen open) {
  switch (open) {
    case PulseOpen::kReady: return RouteChoice::kPulseProtocol;
    case PulseOpen::kRefused:
    case PulseOpen::kUnusable: return RouteChoice::kAlsa;
    case PulseOpen::kTimedOut: return RouteChoice::kNone;
  }
  return RouteChoice::kNone;
}

PulseEnd BeginPulseSound(Frames sound_frames, Frames tail, Frames buffer,
                         unsigned rate, SoundClock::time_point now) {
  PulseEnd end;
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
PulseAction NextPulseAction(PulseEnd& end, const PulseSighting& seen,
                            bool stop, SoundClock::time_point now) {
  if (end.phase == PulsePhase::kPlayed || end.phase == PulsePhase::kDropped) {
    return {PulseAction::kFinish, 0};
  }
  if (stop || seen.failed) return Finish(end, PulsePhase::kDropped);
  if (end.phase == PulsePhase::kDraining) {
    if (seen.drained) return Finish(end, PulsePhase::kPlayed);
    if (seen.drain_failed || now > end.deadline) {
      return Finish(end, PulsePhase::kDropped);
    }
    return {PulseAction::kWaitServer, 0};
  }
  if (seen.requested) end.deadline = std::max(end.deadline, now + kStallLimit);
  const Frames ready = std::min(seen.ready, end.sound_frames);
  if (seen.file_final && end.written < end.data_end && ready <= end.written) {
    end.data_end = end.written;
  }
  if (end.written >= end.data_end + end.tail) return {PulseAction::kDrain, 0};
  if (now > end.deadline) return Finish(end, PulsePhase::kDropped);
  const bool in_silence = end.written >= end.data_end;
  if (!in_silence && ready <= end.written) {
    // Waiting on the file is no stall of the server.
    end.deadline = std::max(end.deadline, now + kStallLimit);
    return {PulseAction::kWaitFile, 0};
  }
  // The tail is written at once, room or not (the stream holds more than
  // it asks for): waiting for a request would put the drain a server
  // cycle later.
  if (in_silence) {
    return {PulseAction::kWriteSilence, end.data_end + end.tail - end.written};
  }
  if (seen.writable == 0) return {PulseAction::kWaitServer, 0};
  return {PulseAction::kWrite, std::min(ready - end.written, seen.writable)};
}

void NotePulseWritten(PulseEnd& end, Frames frames) { end.written += frames; }

void NotePulseDrain(PulseEnd& end, SoundClock::time_point now) {
  end.phase = PulsePhase::kDraining;
  end.deadline =
      now + FramesToDuration(std::min(end.written, end.buffer), end.rate) +
      kStallLimit;
}

}  // namespace chime
