#include "sound/alsa/alsa_end.h"

#include "sound/alsa/alsa_end_rules.h"

namespace chime::alsa {
namespace {

// What a step sees besides the end it moves on.
struct Step {
  const StreamShape& shape;
  const Sighting& seen;
  bool stop;
  SoundClock::time_point now;
};

Action Act(Action::Kind kind, Frames frames = 0) {
  return {kind, frames, 0, {}};
}

Action ActFor(Action::Kind kind, SoundClock::duration wait) {
  Action action = Act(kind);
  action.wait = wait;
  return action;
}

// A write, unless a stop came first.
Action Write(End& end, Action::Kind kind, Frames frames, bool stop) {
  if (!stop) return Act(kind, frames);
  NoteStop(end);
  return Act(Action::kDrop);
}

// Each outcome taken in: an action that follows from it at once, or
// nothing, and the phase says what comes next.

std::optional<Action> AfterWrite(End& end, const Step& step) {
  NoteRoom(end.taking, step.shape, step.seen.room);
  if (step.seen.error != 0) {
    if (!NoteWriteFailed(end)) return Act(Action::kDrop);
    Action recover = Act(Action::kRecover);
    recover.error = step.seen.error;
    return recover;
  }
  if (step.seen.written > 0) {
    NoteWritten(end, step.shape, step.seen.written, step.now);
    return std::nullopt;
  }
  if (PastDeadline(end, step.now)) return Act(Action::kDrop);
  return Act(Action::kWaitForRoom);
}

std::optional<Action> AfterStartOrRecovery(End& end, const Step& step) {
  if (step.seen.refused) GiveUp(end);
  return std::nullopt;
}

std::optional<Action> AfterFileWait(End& end, const Step& step) {
  NoteFileWait(end, step.now);
  return std::nullopt;
}

// The silence, told the stream's state.
std::optional<Action> AfterState(End& end, const Step& step) {
  const TailAction tail =
      NextTailAction(end, step.shape, step.seen.state, step.now);
  switch (tail.kind) {
    case TailAction::kWriteSilence:
      return Write(end, Action::kWriteSilence, tail.frames, step.stop);
    case TailAction::kStart:
      return Act(Action::kStart);
    case TailAction::kDrain:
      return Act(Action::kReadDelay);
    case TailAction::kWait:
      break;
  }
  if (step.stop) NoteStop(end);
  if (step.stop || PastDeadline(end, step.now)) return Act(Action::kDrop);
  return ActFor(Action::kSleepAndLook, tail.wait);
}

std::optional<Action> AfterLook(End& end, const Step& step) {
  NoteRoom(end.taking, step.shape, step.seen.room);
  return std::nullopt;
}

std::optional<Action> AfterDelay(End& end, const Step& step) {
  BeginSleep(end, step.shape, step.seen.delay, step.now);
  return std::nullopt;
}

std::optional<Action> AfterAvail(End& end, const Step& step) {
  const std::optional<SoundClock::duration> sleep =
      SleepBeforeDrain(end, step.shape, step.seen.avail, step.now);
  if (!sleep) return std::nullopt;
  return ActFor(Action::kSleep, *sleep);
}

std::optional<Action> AfterDrain(End& end, const Step&) {
  NoteDrained(end);
  return std::nullopt;
}

std::optional<Action> TakeIn(End& end, const Action& asked, const Step& step) {
  switch (asked.kind) {
    case Action::kWriteData:
    case Action::kWriteSilence: return AfterWrite(end, step);
    case Action::kRecover:
    case Action::kStart: return AfterStartOrRecovery(end, step);
    case Action::kWaitForFile: return AfterFileWait(end, step);
    case Action::kReadState: return AfterState(end, step);
    case Action::kSleepAndLook: return AfterLook(end, step);
    case Action::kReadDelay: return AfterDelay(end, step);
    case Action::kReadAvail: return AfterAvail(end, step);
    case Action::kDrain: return AfterDrain(end, step);
    case Action::kWaitForRoom:
    case Action::kSleep:
    case Action::kFinish:
    case Action::kDrop: return std::nullopt;
  }
  return std::nullopt;
}

// What each phase asks for; nothing where it ended without touching the
// stream, and the next phase is asked at once.

std::optional<Action> InData(End& end, const Step& step) {
  const Frames frames = DataToWrite(end, step.shape, step.seen.ready);
  if (frames > 0) return Write(end, Action::kWriteData, frames, step.stop);
  if (step.seen.file_final) {
    NoteFileEnded(end, step.now);
    return std::nullopt;
  }
  if (step.stop) {
    NoteStop(end);
    return std::nullopt;
  }
  return Act(Action::kWaitForFile);
}

std::optional<Action> InSleep(End& end, const Step& step) {
  if (step.stop) {
    NoteStop(end);
    return std::nullopt;
  }
  if (PastDeadline(end, step.now)) return std::nullopt;
  return Act(Action::kReadAvail);
}

std::optional<Action> FromPhase(End& end, const Step& step) {
  switch (end.phase) {
    case Phase::kData: return InData(end, step);
    case Phase::kSilence: return Act(Action::kReadState);
    case Phase::kSleep: return InSleep(end, step);
    case Phase::kDrain: return Act(Action::kDrain);
    case Phase::kPlayed: return Act(Action::kFinish);
    case Phase::kDropped: return Act(Action::kDrop);
  }
  return Act(Action::kDrop);
}

}  // namespace

// Each action is one call on the stream: the outcome of the last is taken
// in first, and where it settles nothing the phases say what comes next.
// A phase hands over without an action only to a later one, so the phases
// settle within a few turns.
Action NextAction(End& end, const StreamShape& shape, const Sighting& seen,
                  bool stop, SoundClock::time_point now) {
  const Step step{shape, seen, stop, now};
  std::optional<Action> next;
  if (end.asked) next = TakeIn(end, *end.asked, step);
  while (!next) next = FromPhase(end, step);
  end.asked = next;
  return *next;
}

}  // namespace chime::alsa
