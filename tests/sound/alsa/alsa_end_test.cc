// The end-of-sound rules, on table cases and on traces of what the real
// servers reported while a 200 ms sound (8820 frames at 44100 Hz) played
// (tests/sound/alsa/traces/, recorded by record.sh there). No server runs here.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "platform/bounds.h"
#include "sound/alsa/alsa_end_rules.h"
#include "sound/alsa/alsa_stream_shape.h"

namespace chime::alsa {
namespace {

using namespace std::chrono_literals;

constexpr Frames kSoundFrames = 8820;

Taking TakenInSteps(const std::vector<Frames>& steps) {
  Taking taking;
  for (const Frames step : steps) {
    taking.steps[taking.step_count++ % kStepsKept] = step;
    taking.consumed += step;
  }
  taking.handed = taking.consumed;
  return taking;
}

TEST(PaddedEndTest, JackGetsOneCycleOfSilenceMore) {
  const StreamShape jack =
      ShapeOf(Destination::kJackPlugin, 44100, 256, 4608, 256);
  const Taking taking;
  EXPECT_EQ(PaddedEnd(jack, taking, kSoundFrames, false), 36 * 256);
  EXPECT_EQ(PaddedEnd(jack, taking, 35 * 256 - 44, false), 36 * 256);
  EXPECT_EQ(PaddedEnd(jack, taking, 35 * 256 - 43, false), 37 * 256);
}

TEST(ServerBlockTest, IsTheMostFrequentStepOrALastPowerOfTwo) {
  const struct {
    const char* name;
    std::vector<Frames> steps;
    Frames block;
  } cases[] = {
      {"none", {}, 0},
      {"repeated", {441, 1024, 1024, 882}, 1024},
      {"ties go to the larger", {256, 512, 256, 512}, 512},
      {"a last power of two", {441, 882, 2048}, 2048},
      {"a last piece", {2048, 1166}, 0},
      {"too small a power of two", {441, 32}, 0},
      // Only the last kStepsKept count.
      {"old steps forgotten",
       {256, 256, 256, 1024, 1024, 1024, 1024, 1024, 1024, 1024, 1024, 1024,
        1024, 1024, 1024, 1024, 441, 441, 441},
       1024},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ServerBlock(TakenInSteps(c.steps)), c.block) << c.name;
  }
}

TEST(PaddedEndTest, FillsTheLastBlockOrWaitsUntilItIsKnown) {
  const StreamShape granted =
      ShapeOf(Destination::kUnknown, 44100, 441, 4410, 16);
  const StreamShape jack =
      ShapeOf(Destination::kUnknown, 44100, 512, 4608, 256);
  const StreamShape low_rate =
      ShapeOf(Destination::kUnknown, 44100 / 4, 110, 1100, 16);
  const StreamShape pulse =
      ShapeOf(Destination::kPulsePlugin, 44100, 441, 4410, 64);
  const struct {
    const char* name;
    StreamShape shape;
    std::vector<Frames> steps;
    bool urgent;
    Frames end;
  } cases[] = {
      // Unknown block: a period follows at first, then the largest block.
      {"unknown, not urgent", granted, {}, false, kSoundFrames + 441},
      {"unknown, urgent", granted, {}, true, 5 * 2048},
      {"unknown, resampled", low_rate, {}, true, kSoundFrames + 512 + 110},
      // A block larger than a period gets a period of silence at least.
      {"quantum 1024", granted, {1024, 1024}, false, 10 * 1024},
      // One no larger than a period only the resampler's frames.
      {"quantum 256", granted, {256, 256}, false, 35 * 256},
      // JACK's rounded period stands for its block before any step shows.
      {"jack", jack, {}, false, 35 * 256},
      // The pulse plugin's drain plays a last piece of a block: only the
      // resampler's frames, whatever the steps show.
      {"pulse, urgent", pulse, {}, true, kSoundFrames + 44},
      {"pulse, quantum 2048", pulse, {2048, 2048}, false, kSoundFrames + 44},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PaddedEnd(c.shape, TakenInSteps(c.steps), kSoundFrames,
                        c.urgent),
              c.end)
        << c.name;
  }
}

struct TraceLook {
  SoundClock::duration at;
  Room reading;
  Frames handed;
};

struct Trace {
  StreamShape shape;
  std::vector<TraceLook> looks;
};

Trace ReadTrace(const std::string& name) {
  std::ifstream in(std::string(CHIME_SOURCE_DIR) + "/tests/sound/alsa/traces/" +
                   name + ".trace");
  Trace trace;
  std::string word;
  std::string destination;
  StreamShape recorded;
  in >> word >> destination >> recorded.rate >> recorded.period >> recorded.buffer >>
      recorded.granted_block >> recorded.resampler_frames >>
      recorded.short_period >> recorded.silence_frames;
  EXPECT_EQ(word, "shape") << name;
  // The shape is what ShapeOf makes of the grant. The recorded block
  // stands for the least period: JACK's is its cycle, and the others
  // granted the period asked for.
  trace.shape =
      ShapeOf(DestinationNamed(destination), recorded.rate, recorded.period,
                  recorded.buffer, recorded.granted_block);
  EXPECT_EQ(TraitsOf(trace.shape.destination).name, destination) << name;
  EXPECT_EQ(trace.shape.granted_block, recorded.granted_block) << name;
  EXPECT_EQ(trace.shape.resampler_frames, recorded.resampler_frames) << name;
  EXPECT_EQ(trace.shape.short_period, recorded.short_period) << name;
  EXPECT_EQ(trace.shape.silence_frames, recorded.silence_frames) << name;
  long long micros = 0;
  char state = 0;
  std::string avail;
  Frames handed = 0;
  while (in >> micros >> state >> avail >> handed) {
    TraceLook look{std::chrono::microseconds(micros), {}, handed};
    look.reading.state = state == 'P'   ? PcmState::kPrepared
                         : state == 'R' ? PcmState::kRunning
                                        : PcmState::kOther;
    if (avail != "-") look.reading.avail = std::stoull(avail);
    trace.looks.push_back(look);
  }
  EXPECT_FALSE(trace.looks.empty()) << name;
  return trace;
}

// Replays the looks the real stream answered, and the writes between them,
// as the playback thread took them, and then decides the end as it would
// have.
struct TraceCase {
  const char* name;
  Frames block;  // what the steps show, 0 when they cannot show it
  bool unobservable;
  Frames end;    // where the silence after the sound ends
};

void PrintTo(const TraceCase& c, std::ostream* out) {
  *out << c.name << " (block " << c.block << ", end " << c.end
       << (c.unobservable ? ", unobservable)" : ")");
}

class TraceTest : public testing::TestWithParam<TraceCase> {};

TEST_P(TraceTest, ReadsTheServerBlockAndPadsToIt) {
  const TraceCase& c = GetParam();
  const Trace trace = ReadTrace(c.name);
  const SoundClock::time_point start{};
  End end = BeginEnd(kSoundFrames, start);
  SoundClock::time_point last_write = start;
  for (const TraceLook& look : trace.looks) {
    // Each write comes after a look, so a look sees at most one more.
    if (look.handed > end.taking.handed) {
      last_write = start + look.at;
      NoteWritten(end, trace.shape, look.handed - end.taking.handed,
                  last_write);
    }
    NoteRoom(end.taking, trace.shape, look.reading);
  }
  EXPECT_EQ(end.phase, Phase::kSilence);
  EXPECT_EQ(end.silence.data_end, kSoundFrames);
  // Past the first buffer, the stall limit from the last write.
  EXPECT_EQ(end.deadline, last_write + kStallLimit);
  EXPECT_EQ(ServerBlock(end.taking), c.block);
  EXPECT_EQ(end.taking.unobservable, c.unobservable);
  EXPECT_EQ(PaddedEnd(trace.shape, end.taking, kSoundFrames, true), c.end);
  EXPECT_GE(c.end, trace.looks.back().handed);
}

INSTANTIATE_TEST_SUITE_P(
    Servers, TraceTest,
    testing::Values(
        // JACK at 256 frames, one cycle a period: the end of the block the
        // sound ends in, and one more cycle.
        TraceCase{"jack", 256, false, 36 * 256},
        TraceCase{"pipewire-alsa", 256, false, 35 * 256},
        TraceCase{"pipewire-alsa-1024", 1024, false, 10 * 1024},
        TraceCase{"pipewire-alsa-2048", 2048, false, 5 * 2048},
        // Through the pulse plugin the drain plays the last piece of a
        // block, so the tail waits for no step to show one (none did
        // before the drain): only the resampler's frames follow.
        TraceCase{"pipewire-pulse", 0, false, kSoundFrames + 44},
        TraceCase{"pipewire-pulse-2048", 0, false, kSoundFrames + 44},
        TraceCase{"pulse", 0, false, kSoundFrames + 44}),
    [](const testing::TestParamInfo<TraceCase>& info) {
      std::string name = info.param.name;
      for (char& c : name) {
        if (c == '-') c = '_';
      }
      return name;
    });

// The sound's last frame handed over, after steps of the stream.
End InSilence(const StreamShape& shape,
                  const std::vector<Frames>& steps,
                  SoundClock::time_point now) {
  End end = BeginEnd(kSoundFrames, now);
  end.taking = TakenInSteps(steps);
  NoteWritten(end, shape, kSoundFrames - end.taking.handed, now);
  EXPECT_EQ(end.phase, Phase::kSilence);
  return end;
}

TEST(TailTest, WritesSilenceThenDrainsOnceTheBlockIsKnown) {
  const StreamShape shape =
      ShapeOf(Destination::kUnknown, 44100, 512, 4608, 256);
  const SoundClock::time_point now{};
  End end = InSilence(shape, {256, 512, 256}, now);
  TailAction action = NextTailAction(end, shape, PcmState::kRunning, now);
  ASSERT_EQ(action.kind, TailAction::kWriteSilence);
  EXPECT_EQ(action.frames, 35 * 256 - kSoundFrames);
  end.taking.handed += action.frames;
  EXPECT_EQ(NextTailAction(end, shape, PcmState::kPrepared, now).kind,
            TailAction::kStart);
  EXPECT_EQ(NextTailAction(end, shape, PcmState::kRunning, now).kind,
            TailAction::kDrain);
}

// Through the pulse plugin nothing is waited for before the drain, which
// alone knows when the server has played the last piece.
TEST(TailTest, ThroughThePulsePluginDrainsOnceTheSilenceIsWritten) {
  const StreamShape shape =
      ShapeOf(Destination::kPulsePlugin, 44100, 441, 4410, 64);
  const SoundClock::time_point now{};
  End end = InSilence(shape, {}, now);
  TailAction action = NextTailAction(end, shape, PcmState::kRunning, now);
  ASSERT_EQ(action.kind, TailAction::kWriteSilence);
  EXPECT_EQ(action.frames, 44u);
  end.taking.handed += action.frames;
  EXPECT_EQ(NextTailAction(end, shape, PcmState::kPrepared, now).kind,
            TailAction::kStart);
  EXPECT_EQ(NextTailAction(end, shape, PcmState::kRunning, now).kind,
            TailAction::kDrain);
}

// With no block known, the tail waits while the stream takes frames, and
// drains once it has taken nothing for the largest block and a period.
TEST(TailTest, WithoutABlockWaitsForTheStreamUntilItStopsTaking) {
  const StreamShape shape =
      ShapeOf(Destination::kUnknown, 48000 / 2, 240, 2400, 16);
  SoundClock::time_point now{};
  End end = InSilence(shape, {100, 300}, now);
  TailAction action = NextTailAction(end, shape, PcmState::kRunning, now);
  ASSERT_EQ(action.kind, TailAction::kWriteSilence);
  end.taking.handed += action.frames;
  while ((action = NextTailAction(end, shape, PcmState::kRunning, now))
             .kind == TailAction::kWriteSilence) {
    end.taking.handed += action.frames;
  }
  ASSERT_EQ(action.kind, TailAction::kWait);
  EXPECT_EQ(action.wait, std::chrono::duration_cast<SoundClock::duration>(
                             std::chrono::duration<double>(60.0 / 24000)));
  now += 50ms;
  EXPECT_EQ(NextTailAction(end, shape, PcmState::kRunning, now).kind,
            TailAction::kWait);
  now += Patience(shape) + 1ms;
  EXPECT_EQ(NextTailAction(end, shape, PcmState::kRunning, now).kind,
            TailAction::kDrain);
}

TEST(DrainTest, AllowsTheLargerOfBufferAndDelayAndTheStallLimit) {
  const StreamShape shape =
      ShapeOf(Destination::kUnknown, 44100, 441, 4410, 16);
  EXPECT_EQ(std::chrono::round<std::chrono::milliseconds>(
                DrainAllowance(shape, std::nullopt)),
            2100ms);
  EXPECT_EQ(std::chrono::round<std::chrono::milliseconds>(
                DrainAllowance(shape, 44100)),
            3000ms);
  EXPECT_EQ(std::chrono::round<std::chrono::milliseconds>(
                DrainAllowance(shape, 441)),
            2100ms);
}

// The delay read before the drain says when the last frame is due; a
// stream that cannot tell leaves it unknown.
TEST(DrainTest, TheDelayBeforeTheDrainSaysWhenTheLastFrameIsDue) {
  const StreamShape shape =
      ShapeOf(Destination::kPulsePlugin, 44100, 441, 4410, 64);
  const SoundClock::time_point now = SoundClock::time_point{} + 1s;
  End end = BeginEnd(kSoundFrames, {});
  BeginSleep(end, shape, 4410, now);
  ASSERT_TRUE(end.expected_end.has_value());
  EXPECT_EQ(
      std::chrono::round<std::chrono::milliseconds>(*end.expected_end - now),
      100ms);
  End blind = BeginEnd(kSoundFrames, {});
  BeginSleep(blind, shape, std::nullopt, now);
  EXPECT_FALSE(blind.expected_end.has_value());
}

TEST(DrainTest, SleepsTheBufferDownToAPeriodUnlessItStopsShrinking) {
  const StreamShape shape =
      ShapeOf(Destination::kUnknown, 44100, 441, 4410, 16);
  SoundClock::time_point now{};
  End end = InSilence(shape, {}, now);
  BeginSleep(end, shape, std::nullopt, now);
  ASSERT_EQ(end.phase, Phase::kSleep);
  // 3969 frames buffered: a period's sleep.
  auto sleep = SleepBeforeDrain(end, shape, 441, now);
  ASSERT_TRUE(sleep.has_value());
  EXPECT_EQ(std::chrono::round<std::chrono::milliseconds>(*sleep), 10ms);
  // Not shrinking for longer than the patience: drain.
  now += Patience(shape) + 1ms;
  EXPECT_FALSE(SleepBeforeDrain(end, shape, 441, now).has_value());
  EXPECT_EQ(end.phase, Phase::kDrain);
  // A period or less buffered, or a room the stream cannot tell: drain now.
  for (const std::optional<Frames> avail :
       {std::optional<Frames>(4410 - 441), std::optional<Frames>()}) {
    BeginSleep(end, shape, std::nullopt, now);
    EXPECT_FALSE(SleepBeforeDrain(end, shape, avail, now).has_value());
    EXPECT_EQ(end.phase, Phase::kDrain);
  }
}

TEST(DrainTest, ThroughThePulsePluginDrainsAtOnce) {
  const StreamShape shape =
      ShapeOf(Destination::kPulsePlugin, 44100, 441, 4410, 64);
  End end = InSilence(shape, {}, SoundClock::time_point{});
  BeginSleep(end, shape, std::nullopt, SoundClock::time_point{});
  EXPECT_FALSE(
      SleepBeforeDrain(end, shape, 441, SoundClock::time_point{}).has_value());
  EXPECT_EQ(end.phase, Phase::kDrain);
}

// Each phase's deadline through one sound: the start's, which writes into
// the first buffer never shorten; the stall limit from each write past it
// and from a wait on the file; the drain's allowance from the end of the
// silence, which never shortens what was allowed before.
TEST(AlsaPhaseTest, EachPhaseHasItsDeadline) {
  const StreamShape shape =
      ShapeOf(Destination::kUnknown, 44100, 441, 4410, 16);
  const SoundClock::time_point start{};
  End end = BeginEnd(kSoundFrames, start);
  EXPECT_EQ(end.phase, Phase::kData);
  EXPECT_EQ(end.deadline, start + kStartLimit);
  NoteWritten(end, shape, 4410, start + 10ms);
  EXPECT_EQ(end.deadline, start + kStartLimit);
  NoteWritten(end, shape, 441, start + 20ms);
  EXPECT_EQ(end.deadline, start + 20ms + kStallLimit);
  NoteFileWait(end, start + 30ms);
  EXPECT_EQ(end.deadline, start + 30ms + kStallLimit);
  NoteWritten(end, shape, kSoundFrames - 4851, start + 40ms);
  EXPECT_EQ(end.phase, Phase::kSilence);
  EXPECT_EQ(end.deadline, start + 40ms + kStallLimit);
  BeginSleep(end, shape, 44100, start + 50ms);
  EXPECT_EQ(end.phase, Phase::kSleep);
  EXPECT_EQ(end.deadline, start + 50ms + DrainAllowance(shape, 44100));
  BeginSleep(end, shape, std::nullopt, start + 60ms);
  EXPECT_EQ(end.deadline, start + 50ms + DrainAllowance(shape, 44100));
}

// A stop asked for, or a deadline passed: in the data and the silence the
// stream's frames are dropped; the sleep only goes on to the drain, which
// the deadline still bounds.
TEST(AlsaPhaseTest, AStopOrAStallDropsTheSoundButOnlyHastensTheDrain) {
  const struct {
    Phase phase;
    Phase after;
  } cases[] = {
      {Phase::kData, Phase::kDropped},
      {Phase::kSilence, Phase::kDropped},
      {Phase::kSleep, Phase::kDrain},
  };
  const SoundClock::time_point deadline = SoundClock::time_point{} + 1s;
  for (const auto& c : cases) {
    End end;
    end.phase = c.phase;
    end.deadline = deadline;
    End stopped = end;
    NoteStop(stopped);
    EXPECT_EQ(stopped.phase, c.after) << static_cast<int>(c.phase);
    End in_time = end;
    EXPECT_FALSE(PastDeadline(in_time, deadline - 1ms));
    EXPECT_EQ(in_time.phase, c.phase);
    End late = end;
    EXPECT_TRUE(PastDeadline(late, deadline + 1ms));
    EXPECT_EQ(late.phase, c.after) << static_cast<int>(c.phase);
  }
}

TEST(AlsaPhaseTest, AFewFailedWritesInARowAreRecovered) {
  const StreamShape shape =
      ShapeOf(Destination::kUnknown, 44100, 441, 4410, 16);
  End end = BeginEnd(kSoundFrames, SoundClock::time_point{});
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(NoteWriteFailed(end));
  // A write that works starts the count again.
  NoteWritten(end, shape, 441, SoundClock::time_point{});
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(NoteWriteFailed(end));
  EXPECT_EQ(end.phase, Phase::kData);
  EXPECT_FALSE(NoteWriteFailed(end));
  EXPECT_EQ(end.phase, Phase::kDropped);
}

TEST(AlsaPhaseTest, DataGoesABufferAtATimeAsTheFileDeliversIt) {
  const StreamShape shape =
      ShapeOf(Destination::kUnknown, 44100, 441, 4410, 16);
  const struct {
    Frames handed;
    Frames ready;
    Frames frames;
  } cases[] = {
      {0, 0, 0},         {0, 1, 1},       {0, kSoundFrames, 4410},
      {4410, 4410, 0},   {4410, 6000, 1590},
      {8000, kSoundFrames, 820},
  };
  for (const auto& c : cases) {
    End end = BeginEnd(kSoundFrames, SoundClock::time_point{});
    end.taking.handed = c.handed;
    EXPECT_EQ(DataToWrite(end, shape, c.ready), c.frames)
        << c.handed << " handed, " << c.ready << " ready";
  }
}

TEST(AlsaPhaseTest, SilenceFollowsWhereTheFileEnded) {
  const StreamShape shape =
      ShapeOf(Destination::kUnknown, 44100, 441, 4410, 16);
  End end = BeginEnd(kSoundFrames, SoundClock::time_point{});
  NoteWritten(end, shape, 1000, SoundClock::time_point{});
  NoteFileEnded(end, SoundClock::time_point{} + 1ms);
  EXPECT_EQ(end.phase, Phase::kSilence);
  EXPECT_EQ(end.silence.data_end, 1000u);
  const End empty = BeginEnd(0, SoundClock::time_point{});
  EXPECT_EQ(empty.phase, Phase::kSilence);
  EXPECT_EQ(empty.silence.data_end, 0u);
}

// The unit driven as the playback thread drives it, on a stream that takes
// a JACK cycle at a time once it runs: every phase in turn, the silence to
// the block after the one the sound ends in, and no deadline passed.
TEST(AlsaPhaseTest, ASoundGoesThroughThePhasesInOrder) {
  const StreamShape shape =
      ShapeOf(Destination::kJackPlugin, 44100, 256, 4608, 256);
  constexpr Frames kCycle = 256;
  SoundClock::time_point now{};
  End end = BeginEnd(kSoundFrames, now);
  std::vector<Phase> phases = {end.phase};
  Frames buffered = 0;
  bool running = false;
  const auto state = [&] {
    return running ? PcmState::kRunning : PcmState::kPrepared;
  };
  const auto take_a_cycle = [&] {
    now += 5800us;
    if (running) buffered -= std::min(buffered, kCycle);
  };
  const auto look = [&] {
    NoteRoom(end.taking, shape, {state(), shape.buffer - buffered});
  };
  const auto write = [&](Frames frames) {
    look();
    const Frames written = std::min(frames, shape.buffer - buffered);
    if (written == 0) return take_a_cycle();
    buffered += written;
    // The start threshold is the buffer.
    running = running || buffered == shape.buffer;
    NoteWritten(end, shape, written, now);
  };
  for (int step = 0; step < 1000 && end.phase != Phase::kPlayed &&
                     end.phase != Phase::kDropped;
       ++step) {
    switch (end.phase) {
      case Phase::kData:
        write(DataToWrite(end, shape, kSoundFrames));
        break;
      case Phase::kSilence: {
        const TailAction action = NextTailAction(end, shape, state(), now);
        if (action.kind == TailAction::kWriteSilence) write(action.frames);
        if (action.kind == TailAction::kStart) running = true;
        if (action.kind == TailAction::kWait) {
          take_a_cycle();
          look();
        }
        if (action.kind == TailAction::kDrain) {
          BeginSleep(end, shape, buffered, now);
        }
        break;
      }
      case Phase::kSleep:
        if (SleepBeforeDrain(end, shape, shape.buffer - buffered, now)) {
          take_a_cycle();
        }
        break;
      case Phase::kDrain:
        NoteDrained(end);
        break;
      case Phase::kPlayed:
      case Phase::kDropped:
        break;
    }
    EXPECT_LE(now, end.deadline);
    if (end.phase != phases.back()) phases.push_back(end.phase);
  }
  EXPECT_EQ(phases,
            (std::vector<Phase>{Phase::kData, Phase::kSilence,
                                    Phase::kSleep, Phase::kDrain,
                                    Phase::kPlayed}));
  EXPECT_EQ(end.taking.handed, 36 * 256u);
  EXPECT_LE(buffered, shape.period);
}

// A stream the step drives as the playback thread would: a buffer that
// starts at its threshold (the buffer) or when told to, and that the
// server takes from as time passes (pass). The drain blocks until the
// server has taken every frame.
struct SimulatedStream {
  const StreamShape& shape;
  std::function<void(SoundClock::duration)> pass;
  SoundClock::duration cycle;
  Frames buffered = 0;
  bool running = false;
  std::function<void()> on_start = [] {};

  Room room() const {
    return {running ? PcmState::kRunning : PcmState::kPrepared,
            shape.buffer - buffered};
  }
  void Start() {
    if (!running) on_start();
    running = true;
  }
  // What the action showed, in seen.
  void Act(const Action& action, Sighting& seen) {
    switch (action.kind) {
      case Action::kWriteData:
      case Action::kWriteSilence:
        seen.room = room();
        seen.written = std::min(action.frames, shape.buffer - buffered);
        buffered += seen.written;
        if (buffered == shape.buffer) Start();
        break;
      case Action::kWaitForRoom:
      case Action::kWaitForFile:
        pass(10ms);  // a slice at most
        break;
      case Action::kSleep:
        pass(action.wait);
        break;
      case Action::kSleepAndLook:
        pass(action.wait);
        seen.room = room();
        break;
      case Action::kReadState:
        seen.state = room().state;
        break;
      case Action::kStart:
        Start();
        break;
      case Action::kReadDelay:
        seen.delay = buffered;
        break;
      case Action::kReadAvail:
        seen.avail = shape.buffer - buffered;
        break;
      case Action::kDrain:
        for (int i = 0; i < 100000 && buffered > 0; ++i) pass(cycle / 4);
        break;
      default:
        break;
    }
  }
};

// The one step the playback thread takes, on a stream that takes a JACK
// cycle at a time once it runs: the thread does only what each action
// says and tells what it saw, and the sound goes through every phase as
// above, the last action closing the stream it played out.
TEST(AlsaStepTest, ASoundIsPlayedOutByActingOnEachStep) {
  const StreamShape shape =
      ShapeOf(Destination::kJackPlugin, 44100, 256, 4608, 256);
  constexpr Frames kCycle = 256;
  SoundClock::time_point now{};
  End end = BeginEnd(kSoundFrames, now);
  std::vector<Phase> phases = {end.phase};
  std::vector<Action::Kind> kinds;
  SimulatedStream stream{shape, {}, 5800us};
  // Each wait lasts a cycle, in which the server takes one.
  stream.pass = [&](SoundClock::duration) {
    now += 5800us;
    if (stream.running) stream.buffered -= std::min(stream.buffered, kCycle);
  };
  Sighting seen;
  for (int step = 0; step < 2000; ++step) {
    seen.ready = kSoundFrames;
    seen.file_final = true;
    const Action action = NextAction(end, shape, seen, false, now);
    if (kinds.empty() || kinds.back() != action.kind) {
      kinds.push_back(action.kind);
    }
    if (end.phase != phases.back()) phases.push_back(end.phase);
    if (action.kind == Action::kFinish || action.kind == Action::kDrop) {
      break;
    }
    EXPECT_LE(now, end.deadline);
    seen = {};
    stream.Act(action, seen);
  }
  EXPECT_EQ(phases,
            (std::vector<Phase>{Phase::kData, Phase::kSilence,
                                    Phase::kSleep, Phase::kDrain,
                                    Phase::kPlayed}));
  ASSERT_GE(kinds.size(), 4u);
  EXPECT_EQ(kinds.front(), Action::kWriteData);
  EXPECT_EQ(kinds.back(), Action::kFinish);
  EXPECT_EQ(kinds[kinds.size() - 2], Action::kDrain);
  EXPECT_EQ(end.taking.handed, 36 * 256u);
  EXPECT_LE(stream.buffered, shape.period);
}

// A server that starts the stream late, or takes its first frames slowly
// (a busy server, many clients starting at once), on every route; a sound
// shorter than the buffer meets the late server only in its drain. The
// stream starts at its threshold (the buffer) or when told; from then on
// the server takes nothing until `late` has passed, then a block every
// `pace` of each block's length (2: half speed), until `slow` has passed,
// and in real time after that. The drain blocks until the server has taken
// every frame. The sound must end only once the server has taken its last
// frame, never dropped, and the drain must end within its deadline: a
// caller that saw the deadline pass first would report the sound stopped
// while the rest of it was still to be heard.
struct LateServerCase {
  const char* name;
  Destination destination;
  Frames block;
  std::chrono::milliseconds late;
  std::chrono::milliseconds slow;
  int pace;
  Frames frames = 13230;  // 300 ms
};

void PrintTo(const LateServerCase& c, std::ostream* out) { *out << c.name; }

class LateServerTest : public testing::TestWithParam<LateServerCase> {};

TEST_P(LateServerTest, EndsOnlyOnceTheLastFrameWasTaken) {
  const LateServerCase& c = GetParam();
  const Frames smallest = c.destination == Destination::kJackPlugin ? c.block : 64;
  const StreamShape shape = ShapeOf(
      c.destination, 44100, WishedPeriod(c.destination, 44100, smallest),
      WishedBuffer(c.destination, 44100), smallest);
  const SoundClock::duration cycle = FramesToDuration(c.block, 44100);
  SoundClock::time_point now{};
  SoundClock::time_point started{};
  SoundClock::time_point next_take{};
  Frames taken = 0;
  SimulatedStream stream{shape, {}, cycle};
  stream.on_start = [&] {
    started = now;
    next_take = now + c.late;
  };
  // The server's clock: blocks taken up to now.
  stream.pass = [&](SoundClock::duration by) {
    now += by;
    if (!stream.running) return;
    while (next_take <= now && stream.buffered > 0) {
      const Frames block = std::min(stream.buffered, c.block);
      stream.buffered -= block;
      taken += block;
      const bool slow = next_take - started < c.late + c.slow;
      next_take += slow ? c.pace * cycle : cycle;
    }
    if (stream.buffered == 0 && next_take < now) next_take = now;
  };
  End end = BeginEnd(c.frames, now);
  Sighting seen;
  Action action;
  for (int step = 0; step < 20000; ++step) {
    seen.ready = c.frames;
    seen.file_final = true;
    action = NextAction(end, shape, seen, false, now);
    if (action.kind == Action::kFinish || action.kind == Action::kDrop) {
      break;
    }
    seen = {};
    stream.Act(action, seen);
    if (action.kind == Action::kDrain) {
      EXPECT_LE(now, end.deadline) << "the drain outlasted its deadline";
    }
  }
  EXPECT_EQ(action.kind, Action::kFinish);
  EXPECT_EQ(end.phase, Phase::kPlayed);
  EXPECT_GE(taken, c.frames) << "the sound ended before its last frame";
}

INSTANTIATE_TEST_SUITE_P(
    Routes, LateServerTest,
    testing::Values(
        LateServerCase{"jack_300ms_late", Destination::kJackPlugin, 256, 300ms,
                       0ms, 1},
        LateServerCase{"jack_slow_first_second", Destination::kJackPlugin, 256,
                       100ms, 1000ms, 2},
        LateServerCase{"pulse_plugin_300ms_late", Destination::kPulsePlugin,
                       1024, 300ms, 0ms, 1},
        LateServerCase{"pulse_plugin_1900ms_late", Destination::kPulsePlugin,
                       1024, 1900ms, 0ms, 1},
        LateServerCase{"pulse_plugin_slow_first_second",
                       Destination::kPulsePlugin, 1024, 0ms, 1000ms, 3},
        LateServerCase{"pipewire_300ms_late", Destination::kPipeWirePlugin,
                       1024, 300ms, 0ms, 1},
        LateServerCase{"pipewire_2048_1900ms_late",
                       Destination::kPipeWirePlugin, 2048, 1900ms, 0ms, 1},
        LateServerCase{"pipewire_slow_first_second",
                       Destination::kPipeWirePlugin, 512, 50ms, 1000ms, 2},
        LateServerCase{"card_300ms_late", Destination::kUnknown, 441, 300ms, 0ms,
                       1},
        LateServerCase{"jack_short_sound_1900ms_late", Destination::kJackPlugin,
                       256, 1900ms, 0ms, 1, 2205},
        LateServerCase{"pulse_plugin_short_sound_1900ms_late",
                       Destination::kPulsePlugin, 1024, 1900ms, 0ms, 1, 2205},
        LateServerCase{"pipewire_short_sound_1900ms_late",
                       Destination::kPipeWirePlugin, 1024, 1900ms, 0ms, 1, 2205},
        LateServerCase{"card_short_sound_slow", Destination::kUnknown, 441, 0ms,
                       1000ms, 4, 2205}),
    [](const testing::TestParamInfo<LateServerCase>& info) {
      return std::string(info.param.name);
    });

// What the step makes of one outcome, the sound being in the phase given.
TEST(AlsaStepTest, EachOutcomeLeadsToItsAction) {
  const StreamShape shape =
      ShapeOf(Destination::kUnknown, 44100, 441, 4410, 16);
  const SoundClock::time_point start{};
  const SoundClock::time_point late = start + kStartLimit + 1ms;
  const auto write = [] {
    Action asked;
    asked.kind = Action::kWriteData;
    asked.frames = 441;
    return asked;
  };
  const auto ask = [](Action::Kind kind) {
    Action asked;
    asked.kind = kind;
    return asked;
  };
  Sighting none;
  Sighting failed;
  failed.error = -32;
  Sighting refused;
  refused.refused = true;
  const Sighting waiting;
  Sighting cut_short;
  cut_short.file_final = true;
  Sighting ready;
  ready.ready = kSoundFrames;
  Sighting shrinking;
  shrinking.avail = 441;
  const struct {
    const char* name;
    Phase phase;
    std::optional<Action> asked;
    Sighting seen;
    bool stop;
    SoundClock::time_point now;
    Action::Kind next;
    Phase after;
  } cases[] = {
      {"the first write", Phase::kData, std::nullopt, ready, false, start,
       Action::kWriteData, Phase::kData},
      {"a stop before a write", Phase::kData, std::nullopt, ready, true,
       start, Action::kDrop, Phase::kDropped},
      {"no room, in time", Phase::kData, write(), ready, false, start,
       Action::kWaitForRoom, Phase::kData},
      {"no room, past the deadline", Phase::kData, write(), ready, false,
       late, Action::kDrop, Phase::kDropped},
      {"a failed write", Phase::kData, write(), failed, false, start,
       Action::kRecover, Phase::kData},
      {"a refused recovery", Phase::kData, ask(Action::kRecover),
       refused, false, start, Action::kDrop, Phase::kDropped},
      {"a file with nothing yet", Phase::kData, std::nullopt, waiting,
       false, start, Action::kWaitForFile, Phase::kData},
      {"a stop while the file delivers nothing", Phase::kData, std::nullopt,
       waiting, true, start, Action::kDrop, Phase::kDropped},
      {"a file cut short", Phase::kData, std::nullopt, cut_short, false,
       start, Action::kReadState, Phase::kSilence},
      {"a refused start", Phase::kSilence, ask(Action::kStart), refused,
       false, start, Action::kDrop, Phase::kDropped},
      {"a stop in the sleep", Phase::kSleep, std::nullopt, none, true,
       start, Action::kDrain, Phase::kDrain},
      {"the sleep past its deadline", Phase::kSleep, std::nullopt, none,
       false, late, Action::kDrain, Phase::kDrain},
      {"the sleep in time", Phase::kSleep, std::nullopt, none, false, start,
       Action::kReadAvail, Phase::kSleep},
      {"a buffer still full", Phase::kSleep, ask(Action::kReadAvail),
       shrinking, false, start, Action::kSleep, Phase::kSleep},
      {"a buffer that cannot tell", Phase::kSleep,
       ask(Action::kReadAvail), none, false, start, Action::kDrain,
       Phase::kDrain},
      {"the drain returned", Phase::kDrain, ask(Action::kDrain), none,
       false, start, Action::kFinish, Phase::kPlayed},
  };
  for (const auto& c : cases) {
    End end = BeginEnd(kSoundFrames, start);
    end.phase = c.phase;
    end.asked = c.asked;
    const Action next = NextAction(end, shape, c.seen, c.stop, c.now);
    EXPECT_EQ(next.kind, c.next) << c.name;
    EXPECT_EQ(end.phase, c.after) << c.name;
    if (next.kind == Action::kRecover) {
      EXPECT_EQ(next.error, -32) << c.name;
    }
  }
}

}  // namespace
}  // namespace chime::alsa
