#include "sound/alsa/alsa_end.h"

#include <algorithm>

#include "platform/bounds.h"

namespace chime {
namespace {

// A write that fails (an underrun, a suspended stream) is recovered and
// tried again this many times in a row before the sound is given up.
constexpr int kWriteRecoveries = 3;
// The server's block is read from the steps by which the stream takes
// frames; the most frequent of the last few, once seen twice.
constexpr std::size_t kLeastStepRepeats = 2;
constexpr Frames kLeastPowerOfTwoBlock = 64;
// After the last frame the stream is looked at four times a period: the
// steps that show the server's block come a period or more apart.
constexpr Frames kLooksPerPeriod = 4;
// A stream that has taken nothing at all for two periods after the last
// frame does not show what it takes (the pulse plugin's room follows the
// server's requests, which may wait for the drain).
constexpr Frames kPeriodsUntilUnobservable = 2;

void BeginSilence(AlsaEnd& end, SoundClock::time_point now) {
  end.phase = AlsaPhase::kSilence;
  end.silence.data_end = end.taking.handed;
  end.silence.urgent = false;
  end.silence.consumed_seen = end.taking.consumed;
  end.silence.progressed = now;
}

// The deadline moves to at least `until`.
void Allow(AlsaEnd& end, SoundClock::time_point until) {
  end.deadline = std::max(end.deadline, until);
}

}  // namespace

AlsaEnd BeginAlsaSound(Frames sound_frames, SoundClock::time_point now) {
  AlsaEnd end;
  end.sound_frames = sound_frames;
  end.deadline = now + kStartLimit;
  if (sound_frames == 0) BeginSilence(end, now);
  return end;
}

Frames DataToWrite(const AlsaEnd& end, const AlsaStreamShape& shape,
                   Frames ready) {
  const Frames handed = end.taking.handed;
  if (ready <= handed) return 0;
  return std::min({ready - handed, end.sound_frames - handed, shape.buffer});
}

void NoteFileWait(AlsaEnd& end, SoundClock::time_point now) {
  Allow(end, now + kStallLimit);
}

void NoteFileEnded(AlsaEnd& end, SoundClock::time_point now) {
  BeginSilence(end, now);
}

// Until the stream has been handed more than its first buffer it may not
// be playing yet, and progress never shortens the time allowed to start.
void NoteWritten(AlsaEnd& end, const AlsaStreamShape& shape, Frames written,
                 SoundClock::time_point now) {
  end.failed_writes = 0;
  end.taking.handed += written;
  if (end.taking.handed > shape.buffer) {
    end.deadline = now + kStallLimit;
  } else {
    Allow(end, now + kStallLimit);
  }
  if (end.phase == AlsaPhase::kData && end.taking.handed >= end.sound_frames) {
    BeginSilence(end, now);
  }
}

bool NoteWriteFailed(AlsaEnd& end) {
  if (++end.failed_writes <= kWriteRecoveries) return true;
  end.phase = AlsaPhase::kDropped;
  return false;
}

void NoteStop(AlsaEnd& end) {
  end.phase =
      end.phase == AlsaPhase::kSleep ? AlsaPhase::kDrain : AlsaPhase::kDropped;
}

bool PastDeadline(AlsaEnd& end, SoundClock::time_point now) {
  if (end.phase == AlsaPhase::kSleep) {
    if (now < end.deadline) return false;
    end.phase = AlsaPhase::kDrain;
    return true;
  }
  if (now <= end.deadline) return false;
  end.phase = AlsaPhase::kDropped;
  return true;
}

void GiveUp(AlsaEnd& end) { end.phase = AlsaPhase::kDropped; }

void NoteReading(AlsaTaking& taking, const AlsaStreamShape& shape,
                 const AlsaReading& reading) {
  if (reading.state != PcmState::kRunning || !reading.avail) return;
  // The pulse plugin may report more room than the buffer holds.
  const Frames buffered = shape.buffer - std::min(shape.buffer, *reading.avail);
  if (buffered > taking.handed) {
    taking.unobservable = true;
    return;
  }
  const Frames consumed = taking.handed - buffered;
  if (consumed <= taking.consumed) return;
  taking.steps[taking.step_count++ % kStepsKept] = consumed - taking.consumed;
  taking.consumed = consumed;
}

// A cycle's frames may be taken in pieces, and a look may come in the
// middle of them, but whole blocks (or a few at once) are the most frequent
// step. Before any step repeats, a last step that is a power of two stands
// for the block: PipeWire's quanta are, and the pieces seen were not (441
// and 882 frames from the ALSA plugin's periods, 142 and 1166 for the rest
// of a block, 427 and 1892 from the pulse plugin).
Frames ServerBlock(const AlsaTaking& taking) {
  const std::size_t kept = std::min(taking.step_count, kStepsKept);
  Frames block = 0;
  std::size_t repeats = 0;
  for (std::size_t i = 0; i < kept; ++i) {
    const auto count = static_cast<std::size_t>(std::count(
        taking.steps.begin(), taking.steps.begin() + kept, taking.steps[i]));
    if (count > repeats || (count == repeats && taking.steps[i] > block)) {
      block = taking.steps[i];
      repeats = count;
    }
  }
  if (repeats >= kLeastStepRepeats) return block;
  if (taking.step_count == 0) return 0;
  const Frames last = taking.steps[(taking.step_count - 1) % kStepsKept];
  return last >= kLeastPowerOfTwoBlock && (last & (last - 1)) == 0 ? last : 0;
}

// So that the server plays the last frame whole. A server takes frames in
// whole blocks, and PipeWire's plugins lose or hold back the last piece of
// one: the ALSA plugin drops it when it is shorter than a period,
// pipewire-pulse plays it only on the drain. Silence up to the end of a
// block leaves no such piece, and a server whose blocks are no larger than
// a period (JACK's 256 frames) is kept waiting for little more than its
// resampler's frames. A block larger than a period gets a period more, in
// case it was misread.
//
// Before the steps show the block, a period the stream rounded stands for
// it. Without either, a period follows at first, so that the server has
// the last frame in a whole block while more is decided, and once the
// stream is about to run out (`urgent`) a sound at a server's own rate is
// padded to a multiple of the largest block, which every power-of-two
// block divides. A sound the server resamples has no such multiple; it
// gets the largest block and a period, all of which a last block held back
// at the drain can be.
Frames PaddedEnd(const AlsaStreamShape& shape, const AlsaTaking& taking,
                 Frames data_end, bool urgent) {
  const AlsaRouteTraits& traits = AlsaTraitsOf(shape.route);
  // A drain that waits until the server has played everything needs no
  // block filled.
  if (traits.drain_waits_on_server) return data_end + shape.resampler_frames;
  // The least silence after the last frame.
  const Frames tail = std::max(shape.short_period, shape.resampler_frames);
  Frames block = ServerBlock(taking);
  if (block == 0) block = shape.granted_block;
  if (block == 0 && !urgent) return data_end + tail;
  if (block == 0 && AtServerRate(shape.rate)) block = kLargestServerBlock;
  if (block == 0) return data_end + LargestServerBlock(shape.rate) + tail;
  const Frames least = block > shape.period ? tail : shape.resampler_frames;
  const Frames end = (data_end + least + block - 1) / block * block;
  // Where the server plays a client's last cycle again (JACK), the sound's
  // own last frames were heard twice in most plays; with one more cycle of
  // silence what repeats is silence.
  return traits.replays_last_cycle ? end + block : end;
}

// The largest server block and a period no longer than one.
SoundClock::duration Patience(const AlsaStreamShape& shape) {
  return FramesToDuration(LargestServerBlock(shape.rate) + shape.short_period,
                          shape.rate);
}

// The silence is topped up as the server's block comes to light, until the
// stream has taken it all, stops running, or takes nothing for longer than
// the largest block lasts (pipewire-pulse holds a piece smaller than its
// block until the drain).
TailAction NextTailAction(AlsaEnd& end, const AlsaStreamShape& shape,
                          PcmState state, SoundClock::time_point now) {
  AlsaTaking& taking = end.taking;
  AlsaSilenceWatch& silence = end.silence;
  // Only once the stream has taken some: a sound of a period or less
  // starts out that close to its end. A stream whose taking cannot be seen
  // gives no warning.
  silence.urgent =
      silence.urgent || taking.unobservable ||
      (taking.consumed > 0 && taking.handed - taking.consumed <= shape.period);
  const Frames padded =
      PaddedEnd(shape, taking, silence.data_end, silence.urgent);
  if (taking.handed < padded) {
    return {TailAction::kWriteSilence,
            std::min(padded - taking.handed, shape.silence_frames),
            {}};
  }
  // A sound shorter than the buffer never reaches the start threshold.
  if (state == PcmState::kPrepared) return {TailAction::kStart, 0, {}};
  // The drain itself knows when the server is done.
  if (AlsaTraitsOf(shape.route).drain_waits_on_server) {
    return {TailAction::kDrain, 0, {}};
  }
  if (ServerBlock(taking) != 0 || shape.granted_block != 0 ||
      taking.consumed >= padded || state != PcmState::kRunning) {
    return {TailAction::kDrain, 0, {}};
  }
  if (taking.consumed != silence.consumed_seen) {
    silence.consumed_seen = taking.consumed;
    silence.progressed = now;
  } else if (now - silence.progressed > Patience(shape)) {
    return {TailAction::kDrain, 0, {}};
  } else if (silence.consumed_seen == 0 &&
             now - silence.progressed >
                 FramesToDuration(kPeriodsUntilUnobservable * shape.period,
                                  shape.rate)) {
    taking.unobservable = true;
  }
  // Not a wait on the stream: it has room, and would return at once.
  return {TailAction::kWait, 0,
          FramesToDuration(std::max<Frames>(1, shape.period / kLooksPerPeriod),
                           shape.rate)};
}

// Sound-server plugins drain without a timeout; past this the caller stops
// waiting for the drain.
SoundClock::duration DrainAllowance(const AlsaStreamShape& shape,
                                    std::optional<Frames> delay) {
  const Frames queued =
      delay && *delay > 0 ? std::max(shape.buffer, *delay) : shape.buffer;
  return FramesToDuration(queued, shape.rate) + kStallLimit;
}

void BeginSleep(AlsaEnd& end, const AlsaStreamShape& shape,
                std::optional<Frames> delay, SoundClock::time_point now) {
  end.phase = AlsaPhase::kSleep;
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
    AlsaEnd& end, const AlsaStreamShape& shape, std::optional<Frames> avail,
    SoundClock::time_point now) {
  AlsaBufferWatch& watch = end.buffer;
  const Frames buffered =
      avail ? shape.buffer - std::min(shape.buffer, *avail) : 0;
  if (!avail || AlsaTraitsOf(shape.route).drain_waits_on_server ||
      buffered <= shape.period) {
    end.phase = AlsaPhase::kDrain;
    return std::nullopt;
  }
  if (!watch.least || buffered < *watch.least) {
    watch.least = buffered;
    watch.shrunk = now;
  } else if (now - watch.shrunk > Patience(shape)) {
    end.phase = AlsaPhase::kDrain;
    return std::nullopt;
  }
  return FramesToDuration(std::min(buffered - shape.period, shape.period),
                          shape.rate);
}

void NoteDrained(AlsaEnd& end) { end.phase = AlsaPhase::kPlayed; }

namespace {

AlsaAction Act(AlsaAction::Kind kind, Frames frames = 0) {
  return {kind, frames, 0, {}};
}

// A write, unless a stop came first.
AlsaAction Write(AlsaEnd& end, AlsaAction::Kind kind, Frames frames,
                 bool stop) {
  if (!stop) return Act(kind, frames);
  NoteStop(end);
  return Act(AlsaAction::kDrop);
}

// The outcome of the last action taken in: an action that follows from it
// at once, or nothing to go on from the phase.
std::optional<AlsaAction> TakeIn(AlsaEnd& end, const AlsaStreamShape& shape,
                                 const AlsaAction& asked,
                                 const AlsaSighting& seen, bool stop,
                                 SoundClock::time_point now) {
  switch (asked.kind) {
    case AlsaAction::kWriteData:
    case AlsaAction::kWriteSilence:
      NoteReading(end.taking, shape, seen.reading);
      if (seen.error != 0) {
        if (!NoteWriteFailed(end)) return Act(AlsaAction::kDrop);
        AlsaAction recover = Act(AlsaAction::kRecover);
        recover.error = seen.error;
        return recover;
      }
      if (seen.written > 0) {
        NoteWritten(end, shape, seen.written, now);
        return std::nullopt;
      }
      if (PastDeadline(end, now)) return Act(AlsaAction::kDrop);
      return Act(AlsaAction::kWaitForRoom);
    case AlsaAction::kRecover:
    case AlsaAction::kStart:
      if (seen.refused) GiveUp(end);
      return std::nullopt;
    case AlsaAction::kWaitForFile:
      NoteFileWait(end, now);
      return std::nullopt;
    case AlsaAction::kReadState: {
      const TailAction tail = NextTailAction(end, shape, seen.state, now);
      switch (tail.kind) {
        case TailAction::kWriteSilence:
          return Write(end, AlsaAction::kWriteSilence, tail.frames, stop);
        case TailAction::kStart:
          return Act(AlsaAction::kStart);
        case TailAction::kWait: {
          if (stop) NoteStop(end);
          if (stop || PastDeadline(end, now)) return Act(AlsaAction::kDrop);
          AlsaAction sleep = Act(AlsaAction::kSleepAndLook);
          sleep.wait = tail.wait;
          return sleep;
        }
        case TailAction::kDrain:
          return Act(AlsaAction::kReadDelay);
      }
      return std::nullopt;
    }
    case AlsaAction::kSleepAndLook:
      NoteReading(end.taking, shape, seen.reading);
      return std::nullopt;
    case AlsaAction::kReadDelay:
      BeginSleep(end, shape, seen.delay, now);
      return std::nullopt;
    case AlsaAction::kReadAvail: {
      const std::optional<SoundClock::duration> sleep =
          SleepBeforeDrain(end, shape, seen.avail, now);
      if (!sleep) return std::nullopt;
      AlsaAction action = Act(AlsaAction::kSleep);
      action.wait = *sleep;
      return action;
    }
    case AlsaAction::kDrain:
      NoteDrained(end);
      return std::nullopt;
    case AlsaAction::kWaitForRoom:
    case AlsaAction::kSleep:
    case AlsaAction::kFinish:
    case AlsaAction::kDrop:
      return std::nullopt;
  }
  return std::nullopt;
}

// What the phase asks for next. A phase that ends without touching the
// stream hands over to the next one at once.
AlsaAction FromPhase(AlsaEnd& end, const AlsaStreamShape& shape,
                     const AlsaSighting& seen, bool stop,
                     SoundClock::time_point now) {
  while (true) {
    switch (end.phase) {
      case AlsaPhase::kData: {
        const Frames frames = DataToWrite(end, shape, seen.ready);
        if (frames > 0) {
          return Write(end, AlsaAction::kWriteData, frames, stop);
        }
        if (seen.file_final) {
          NoteFileEnded(end, now);
          break;
        }
        if (!stop) return Act(AlsaAction::kWaitForFile);
        NoteStop(end);
        break;
      }
      case AlsaPhase::kSilence:
        return Act(AlsaAction::kReadState);
      case AlsaPhase::kSleep:
        if (stop) {
          NoteStop(end);
          break;
        }
        if (PastDeadline(end, now)) break;
        return Act(AlsaAction::kReadAvail);
      case AlsaPhase::kDrain:
        return Act(AlsaAction::kDrain);
      case AlsaPhase::kPlayed:
        return Act(AlsaAction::kFinish);
      case AlsaPhase::kDropped:
        return Act(AlsaAction::kDrop);
    }
  }
}

}  // namespace

// Each action is the one call the thread made in that place before the
// step was its own: the outcome of one is taken in first, and where it
// settles nothing more the phase says what comes next.
AlsaAction NextAlsaAction(AlsaEnd& end, const AlsaStreamShape& shape,
                          const AlsaSighting& seen, bool stop,
                          SoundClock::time_point now) {
  std::optional<AlsaAction> next;
  if (end.asked) next = TakeIn(end, shape, *end.asked, seen, stop, now);
  if (!next) next = FromPhase(end, shape, seen, stop, now);
  end.asked = next;
  return *next;
}

}  // namespace chime
