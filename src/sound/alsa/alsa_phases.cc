#include <algorithm>

#include "platform/bounds.h"
#include "sound/alsa/alsa_end_rules.h"

namespace chime::alsa {
namespace {

// A write that fails (an underrun, a suspended stream) is recovered and
// tried again this many times in a row before the sound is given up.
constexpr int kWriteRecoveries = 3;
void BeginSilence(End& end, SoundClock::time_point now) {
  end.phase = Phase::kSilence;
  end.silence.data_end = end.taking.handed;
  end.silence.urgent = false;
  end.silence.consumed_seen = end.taking.consumed;
  end.silence.progressed = now;
}

// The deadline moves to at least `until`.
void Allow(End& end, SoundClock::time_point until) {
  end.deadline = std::max(end.deadline, until);
}

}  // namespace

End BeginEnd(Frames sound_frames, SoundClock::time_point now) {
  End end;
  end.sound_frames = sound_frames;
  end.deadline = now + kStartLimit;
  if (sound_frames == 0) BeginSilence(end, now);
  return end;
}

Frames DataToWrite(const End& end, const StreamShape& shape,
                   Frames ready) {
  const Frames handed = end.taking.handed;
  if (ready <= handed) return 0;
  return std::min({ready - handed, end.sound_frames - handed, shape.buffer});
}

void NoteFileWait(End& end, SoundClock::time_point now) {
  Allow(end, now + kStallLimit);
}

void NoteFileEnded(End& end, SoundClock::time_point now) {
  BeginSilence(end, now);
}

// Until the stream has been handed more than its first buffer it may not
// be playing yet, and progress never shortens the time allowed to start.
void NoteWritten(End& end, const StreamShape& shape, Frames written,
                 SoundClock::time_point now) {
  end.failed_writes = 0;
  end.taking.handed += written;
  if (end.taking.handed > shape.buffer) {
    end.deadline = now + kStallLimit;
  } else {
    Allow(end, now + kStallLimit);
  }
  if (end.phase == Phase::kData && end.taking.handed >= end.sound_frames) {
    BeginSilence(end, now);
  }
}

bool NoteWriteFailed(End& end) {
  if (++end.failed_writes <= kWriteRecoveries) return true;
  end.phase = Phase::kDropped;
  return false;
}

void NoteStop(End& end) {
  end.phase =
      end.phase == Phase::kSleep ? Phase::kDrain : Phase::kDropped;
}

bool PastDeadline(End& end, SoundClock::time_point now) {
  if (end.phase == Phase::kSleep) {
    if (now < end.deadline) return false;
    end.phase = Phase::kDrain;
    return true;
  }
  if (now <= end.deadline) return false;
  end.phase = Phase::kDropped;
  return true;
}

void GiveUp(End& end) { end.phase = Phase::kDropped; }

// Sound-server plugins drain without a timeout; past this the caller stops
// waiting for the drain.
SoundClock::duration DrainAllowance(const StreamShape& shape,
                                    std::optional<Frames> delay) {
  const Frames queued =
      delay && *delay > 0 ? std::max(shape.buffer, *delay) : shape.buffer;
  return FramesToDuration(queued, shape.rate) + kStallLimit;
}

void BeginSleep(End& end, const StreamShape& shape,
                std::optional<Frames> delay, SoundClock::time_point now) {
  end.phase = Phase::kSleep;
  if (delay) end.expected_end = now + FramesToDuration(*delay, shape.rate);
  Allow(end, now + DrainAllowance(shape, delay));
  end.buffer.least.reset();
  end.buffer.shrunk = now;
}

// Some sound-server plugins poll without sleeping while they drain, so the
// buffer is slept down to its last period first, in plain sleeps. Only the
// plugin's own buffer counts: a server's latency beyond it is left to the
// drain, which alone knows when the server has played it. Draining earlier
// loses PipeWire's last block again. But a server may also stop taking
// frames short of a whole block (pipewire-pulse waits for a full quantum)
// until it is told to drain, so the sleep also ends once the buffer has not
// shrunk for longer than the largest block takes to play.
std::optional<SoundClock::duration> SleepBeforeDrain(
    End& end, const StreamShape& shape, std::optional<Frames> avail,
    SoundClock::time_point now) {
  BufferWatch& watch = end.buffer;
  const Frames buffered =
      avail ? shape.buffer - std::min(shape.buffer, *avail) : 0;
  if (!avail || TraitsOf(shape.destination).drain_waits_on_server ||
      buffered <= shape.period) {
    end.phase = Phase::kDrain;
    return std::nullopt;
  }
  if (!watch.least || buffered < *watch.least) {
    watch.least = buffered;
    watch.shrunk = now;
  } else if (now - watch.shrunk > Patience(shape)) {
    end.phase = Phase::kDrain;
    return std::nullopt;
  }
  return FramesToDuration(std::min(buffered - shape.period, shape.period),
                          shape.rate);
}

void NoteDrained(End& end) { end.phase = Phase::kPlayed; }

}  // namespace chime::alsa
