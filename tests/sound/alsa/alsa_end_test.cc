// The end-of-sound rules, on table cases and on traces of what the real
// servers reported while a 200 ms sound (8820 frames at 44100 Hz) played
// (tests/sound/alsa/traces/, recorded by record.sh there). No server runs here.
#include "sound/alsa/alsa_end.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "platform/bounds.h"
#include "sound/alsa/alsa_stream_shape.h"

namespace chime {
namespace {

using namespace std::chrono_literals;

constexpr Frames kSoundFrames = 8820;

AlsaTaking TakenInSteps(const std::vector<Frames>& steps) {
  AlsaTaking taking;
  for (const Frames step : steps) {
    taking.steps[taking.step_count++ % kStepsKept] = step;
    taking.consumed += step;
  }
  taking.handed = taking.consumed;
  return taking;
}

TEST(PaddedEndTest, JackGetsOneCycleOfSilenceMore) {
  const AlsaStreamShape jack =
      AlsaShapeOf(AlsaRoute::kJackPlugin, 44100, 256, 4608, 256);
  const AlsaTaking taking;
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
  const AlsaStreamShape granted =
      AlsaShapeOf(AlsaRoute::kUnknown, 44100, 441, 4410, 16);
  const AlsaStreamShape jack =
      AlsaShapeOf(AlsaRoute::kUnknown, 44100, 512, 4608, 256);
  const AlsaStreamShape low_rate =
      AlsaShapeOf(AlsaRoute::kUnknown, 44100 / 4, 110, 1100, 16);
  const AlsaStreamShape pulse =
      AlsaShapeOf(AlsaRoute::kPulsePlugin, 44100, 441, 4410, 64);
  const struct {
    const char* name;
    AlsaStreamShape shape;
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
  AlsaReading reading;
  Frames handed;
};

struct Trace {
  AlsaStreamShape shape;
  std::vector<TraceLook> looks;
};

Trace ReadTrace(const std::string& name) {
  std::ifstream in(std::string(CHIME_SOURCE_DIR) + "/tests/sound/alsa/traces/" +
                   name + ".trace");
  Trace trace;
  std::string word;
  std::string route;
  AlsaStreamShape recorded;
  in >> word >> route >> recorded.rate >> recorded.period >> recorded.buffer >>
      recorded.granted_block >> recorded.resampler_frames >>
      recorded.short_period >> recorded.silence_frames;
  EXPECT_EQ(word, "shape") << name;
  // The shape is what AlsaShapeOf makes of the grant. The recorded block
  // stands for the least period: JACK's is its cycle, and the others
  // granted the period asked for.
  trace.shape =
      AlsaShapeOf(AlsaRouteNamed(route), recorded.rate, recorded.period,
                  recorded.buffer, recorded.granted_block);
  EXPECT_EQ(AlsaTraitsOf(trace.shape.route).name, route) << name;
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
  AlsaEnd end = BeginAlsaSound(kSoundFrames, start);
  SoundClock::time_point last_write = start;
  for (const TraceLook& look : trace.looks) {
    // Each write comes after a look, so a look sees at most one more.
    if (look.handed > end.taking.handed) {
      last_write = start + look.at;
      NoteWritten(end, trace.shape, look.handed - end.taking.handed,
                  last_write);
    }
    NoteReading(end.taking, trace.shape, look.reading);
  }
  EXPECT_EQ(end.phase, AlsaPhase::kSilence);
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
AlsaEnd InSilence(const AlsaStreamShape& shape,
                  const std::vector<Frames>& steps,
                  SoundClock::time_point now) {
  AlsaEnd end = BeginAlsaSound(kSoundFrames, now);
  end.taking = TakenInSteps(steps);
  NoteWritten(end, shape, kSoundFrames - end.taking.handed, now);
  EXPECT_EQ(end.phase, AlsaPhase::kSilence);
  return end;
}

TEST(TailTest, WritesSilenceThenDrainsOnceTheBlockIsKnown) {
  const AlsaStreamShape shape =
      AlsaShapeOf(AlsaRoute::kUnknown, 44100, 512, 4608, 256);
  const SoundClock::time_point now{};
  AlsaEnd end = InSilence(shape, {256, 512, 256}, now);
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
  const AlsaStreamShape shape =
      AlsaShapeOf(AlsaRoute::kPulsePlugin, 44100, 441, 4410, 64);
  const SoundClock::time_point now{};
  AlsaEnd end = InSilence(shape, {}, now);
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
  const AlsaStreamShape shape =
      AlsaShapeOf(AlsaRoute::kUnknown, 48000 / 2, 240, 2400, 16);
  SoundClock::time_point now{};
  AlsaEnd end = InSilence(shape, {100, 300}, now);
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
  const AlsaStreamShape shape =
      AlsaShapeOf(AlsaRoute::kUnknown, 44100, 441, 4410, 16);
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

TEST(DrainTest, SleepsTheBufferDownToAPeriodUnlessItStopsShrinking) {
  const AlsaStreamShape shape =
      AlsaShapeOf(AlsaRoute::kUnknown, 44100, 441, 4410, 16);
  SoundClock::time_point now{};
  AlsaEnd end = InSilence(shape, {}, now);
  BeginSleep(end, shape, std::nullopt, now);
  ASSERT_EQ(end.phase, AlsaPhase::kSleep);
  // 3969 frames buffered: a period's sleep.
  auto sleep = SleepBeforeDrain(end, shape, 441, now);
  ASSERT_TRUE(sleep.has_value());
  EXPECT_EQ(std::chrono::round<std::chrono::milliseconds>(*sleep), 10ms);
  // Not shrinking for longer than the patience: drain.
  now += Patience(shape) + 1ms;
  EXPECT_FALSE(SleepBeforeDrain(end, shape, 441, now).has_value());
  EXPECT_EQ(end.phase, AlsaPhase::kDrain);
  // A period or less buffered, or a room the stream cannot tell: drain now.
  for (const std::optional<Frames> avail :
       {std::optional<Frames>(4410 - 441), std::optional<Frames>()}) {
    BeginSleep(end, shape, std::nullopt, now);
    EXPECT_FALSE(SleepBeforeDrain(end, shape, avail, now).has_value());
    EXPECT_EQ(end.phase, AlsaPhase::kDrain);
  }
}

TEST(DrainTest, ThroughThePulsePluginDrainsAtOnce) {
  const AlsaStreamShape shape =
      AlsaShapeOf(AlsaRoute::kPulsePlugin, 44100, 441, 4410, 64);
  AlsaEnd end = InSilence(shape, {}, SoundClock::time_point{});
  BeginSleep(end, shape, std::nullopt, SoundClock::time_point{});
  EXPECT_FALSE(
      SleepBeforeDrain(end, shape, 441, SoundClock::time_point{}).has_value());
  EXPECT_EQ(end.phase, AlsaPhase::kDrain);
}

// Each phase's deadline through one sound: the start's, which writes into
// the first buffer never shorten; the stall limit from each write past it
// and from a wait on the file; the drain's allowance from the end of the
// silence, which never shortens what was allowed before.
TEST(AlsaPhaseTest, EachPhaseHasItsDeadline) {
  const AlsaStreamShape shape =
      AlsaShapeOf(AlsaRoute::kUnknown, 44100, 441, 4410, 16);
  const SoundClock::time_point start{};
  AlsaEnd end = BeginAlsaSound(kSoundFrames, start);
  EXPECT_EQ(end.phase, AlsaPhase::kData);
  EXPECT_EQ(end.deadline, start + kStartLimit);
  NoteWritten(end, shape, 4410, start + 10ms);
  EXPECT_EQ(end.deadline, start + kStartLimit);
  NoteWritten(end, shape, 441, start + 20ms);
  EXPECT_EQ(end.deadline, start + 20ms + kStallLimit);
  NoteFileWait(end, start + 30ms);
  EXPECT_EQ(end.deadline, start + 30ms + kStallLimit);
  NoteWritten(end, shape, kSoundFrames - 4851, start + 40ms);
  EXPECT_EQ(end.phase, AlsaPhase::kSilence);
  EXPECT_EQ(end.deadline, start + 40ms + kStallLimit);
  BeginSleep(end, shape, 44100, start + 50ms);
  EXPECT_EQ(end.phase, AlsaPhase::kSleep);
  EXPECT_EQ(end.deadline, start + 50ms + DrainAllowance(shape, 44100));
  BeginSleep(end, shape, std::nullopt, start + 60ms);
  EXPECT_EQ(end.deadline, start + 50ms + DrainAllowance(shape, 44100));
}

// A stop asked for, or a deadline passed: in the data and the silence the
// stream's frames are dropped; the sleep only goes on to the drain, which
// the deadline still bounds.
TEST(AlsaPhaseTest, AStopOrAStallDropsTheSoundButOnlyHastensTheDrain) {
  const struct {
    AlsaPhase phase;
    AlsaPhase after;
  } cases[] = {
      {AlsaPhase::kData, AlsaPhase::kDropped},
      {AlsaPhase::kSilence, AlsaPhase::kDropped},
      {AlsaPhase::kSleep, AlsaPhase::kDrain},
  };
  const SoundClock::time_point deadline = SoundClock::time_point{} + 1s;
  for (const auto& c : cases) {
    AlsaEnd end;
    end.phase = c.phase;
    end.deadline = deadline;
    AlsaEnd stopped = end;
    NoteStop(stopped);
    EXPECT_EQ(stopped.phase, c.after) << static_cast<int>(c.phase);
    AlsaEnd in_time = end;
    EXPECT_FALSE(PastDeadline(in_time, deadline - 1ms));
    EXPECT_EQ(in_time.phase, c.phase);
    AlsaEnd late = end;
    EXPECT_TRUE(PastDeadline(late, deadline + 1ms));
    EXPECT_EQ(late.phase, c.after) << static_cast<int>(c.phase);
  }
}

TEST(AlsaPhaseTest, AFewFailedWritesInARowAreRecovered) {
  const AlsaStreamShape shape =
      AlsaShapeOf(AlsaRoute::kUnknown, 44100, 441, 4410, 16);
  AlsaEnd end = BeginAlsaSound(kSoundFrames, SoundClock::time_point{});
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(NoteWriteFailed(end));
  // A write that works starts the count again.
  NoteWritten(end, shape, 441, SoundClock::time_point{});
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(NoteWriteFailed(end));
  EXPECT_EQ(end.phase, AlsaPhase::kData);
  EXPECT_FALSE(NoteWriteFailed(end));
  EXPECT_EQ(end.phase, AlsaPhase::kDropped);
}

TEST(AlsaPhaseTest, DataGoesABufferAtATimeAsTheFileDeliversIt) {
  const AlsaStreamShape shape =
      AlsaShapeOf(AlsaRoute::kUnknown, 44100, 441, 4410, 16);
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
    AlsaEnd end = BeginAlsaSound(kSoundFrames, SoundClock::time_point{});
    end.taking.handed = c.handed;
    EXPECT_EQ(DataToWrite(end, shape, c.ready), c.frames)
        << c.handed << " handed, " << c.ready << " ready";
  }
}

TEST(AlsaPhaseTest, SilenceFollowsWhereTheFileEnded) {
  const AlsaStreamShape shape =
      AlsaShapeOf(AlsaRoute::kUnknown, 44100, 441, 4410, 16);
  AlsaEnd end = BeginAlsaSound(kSoundFrames, SoundClock::time_point{});
  NoteWritten(end, shape, 1000, SoundClock::time_point{});
  NoteFileEnded(end, SoundClock::time_point{} + 1ms);
  EXPECT_EQ(end.phase, AlsaPhase::kSilence);
  EXPECT_EQ(end.silence.data_end, 1000u);
  const AlsaEnd empty = BeginAlsaSound(0, SoundClock::time_point{});
  EXPECT_EQ(empty.phase, AlsaPhase::kSilence);
  EXPECT_EQ(empty.silence.data_end, 0u);
}

// The unit driven as the playback thread drives it, on a stream that takes
// a JACK cycle at a time once it runs: every phase in turn, the silence to
// the block after the one the sound ends in, and no deadline passed.
TEST(AlsaPhaseTest, ASoundGoesThroughThePhasesInOrder) {
  const AlsaStreamShape shape =
      AlsaShapeOf(AlsaRoute::kJackPlugin, 44100, 256, 4608, 256);
  constexpr Frames kCycle = 256;
  SoundClock::time_point now{};
  AlsaEnd end = BeginAlsaSound(kSoundFrames, now);
  std::vector<AlsaPhase> phases = {end.phase};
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
    NoteReading(end.taking, shape, {state(), shape.buffer - buffered});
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
  for (int step = 0; step < 1000 && end.phase != AlsaPhase::kPlayed &&
                     end.phase != AlsaPhase::kDropped;
       ++step) {
    switch (end.phase) {
      case AlsaPhase::kData:
        write(DataToWrite(end, shape, kSoundFrames));
        break;
      case AlsaPhase::kSilence: {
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
      case AlsaPhase::kSleep:
        if (SleepBeforeDrain(end, shape, shape.buffer - buffered, now)) {
          take_a_cycle();
        }
        break;
      case AlsaPhase::kDrain:
        NoteDrained(end);
        break;
      case AlsaPhase::kPlayed:
      case AlsaPhase::kDropped:
        break;
    }
    EXPECT_LE(now, end.deadline);
    if (end.phase != phases.back()) phases.push_back(end.phase);
  }
  EXPECT_EQ(phases,
            (std::vector<AlsaPhase>{AlsaPhase::kData, AlsaPhase::kSilence,
                                    AlsaPhase::kSleep, AlsaPhase::kDrain,
                                    AlsaPhase::kPlayed}));
  EXPECT_EQ(end.taking.handed, 36 * 256u);
  EXPECT_LE(buffered, shape.period);
}

// The one step the playback thread takes, on a stream that takes a JACK
// cycle at a time once it runs: the thread does only what each action
// says and tells what it saw, and the sound goes through every phase as
// above, the last action closing the stream it played out.
TEST(AlsaStepTest, ASoundIsPlayedOutByActingOnEachStep) {
  const AlsaStreamShape shape =
      AlsaShapeOf(AlsaRoute::kJackPlugin, 44100, 256, 4608, 256);
  constexpr Frames kCycle = 256;
  SoundClock::time_point now{};
  AlsaEnd end = BeginAlsaSound(kSoundFrames, now);
  std::vector<AlsaPhase> phases = {end.phase};
  std::vector<AlsaAction::Kind> kinds;
  Frames buffered = 0;
  bool running = false;
  const auto state = [&] {
    return running ? PcmState::kRunning : PcmState::kPrepared;
  };
  const auto reading = [&] {
    return AlsaReading{state(), shape.buffer - buffered};
  };
  const auto take_a_cycle = [&] {
    now += 5800us;
    if (running) buffered -= std::min(buffered, kCycle);
  };
  AlsaSighting seen;
  for (int step = 0; step < 2000; ++step) {
    seen.ready = kSoundFrames;
    seen.file_final = true;
    const AlsaAction action = NextAlsaAction(end, shape, seen, false, now);
    if (kinds.empty() || kinds.back() != action.kind) {
      kinds.push_back(action.kind);
    }
    if (end.phase != phases.back()) phases.push_back(end.phase);
    if (action.kind == AlsaAction::kFinish ||
        action.kind == AlsaAction::kDrop) {
      break;
    }
    EXPECT_LE(now, end.deadline);
    seen = {};
    switch (action.kind) {
      case AlsaAction::kWriteData:
      case AlsaAction::kWriteSilence:
        seen.reading = reading();
        seen.written = std::min(action.frames, shape.buffer - buffered);
        buffered += seen.written;
        // The start threshold is the buffer.
        running = running || buffered == shape.buffer;
        break;
      case AlsaAction::kWaitForRoom:
      case AlsaAction::kSleep:
        take_a_cycle();
        break;
      case AlsaAction::kSleepAndLook:
        take_a_cycle();
        seen.reading = reading();
        break;
      case AlsaAction::kReadState:
        seen.state = state();
        break;
      case AlsaAction::kStart:
        running = true;
        break;
      case AlsaAction::kReadDelay:
        seen.delay = buffered;
        break;
      case AlsaAction::kReadAvail:
        seen.avail = shape.buffer - buffered;
        break;
      default:
        break;
    }
  }
  EXPECT_EQ(phases,
            (std::vector<AlsaPhase>{AlsaPhase::kData, AlsaPhase::kSilence,
                                    AlsaPhase::kSleep, AlsaPhase::kDrain,
                                    AlsaPhase::kPlayed}));
  ASSERT_GE(kinds.size(), 4u);
  EXPECT_EQ(kinds.front(), AlsaAction::kWriteData);
  EXPECT_EQ(kinds.back(), AlsaAction::kFinish);
  EXPECT_EQ(kinds[kinds.size() - 2], AlsaAction::kDrain);
  EXPECT_EQ(end.taking.handed, 36 * 256u);
  EXPECT_LE(buffered, shape.period);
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
  AlsaRoute route;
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
  const Frames kFrames = c.frames;
  const Frames smallest = c.route == AlsaRoute::kJackPlugin ? c.block : 64;
  const AlsaStreamShape shape = AlsaShapeOf(
      c.route, 44100, WishedAlsaPeriod(c.route, 44100, smallest),
      WishedAlsaBuffer(c.route, 44100), smallest);
  const SoundClock::duration cycle = FramesToDuration(c.block, 44100);
  SoundClock::time_point now{};
  std::optional<SoundClock::time_point> started;
  SoundClock::time_point next_take{};
  Frames buffered = 0;
  Frames taken = 0;
  // The server's clock: blocks taken up to now.
  const auto advance = [&](SoundClock::duration by) {
    now += by;
    if (!started) return;
    while (next_take <= now && buffered > 0) {
      const Frames block = std::min(buffered, c.block);
      buffered -= block;
      taken += block;
      const bool slow = next_take - *started < c.late + c.slow;
      next_take += slow ? c.pace * cycle : cycle;
    }
    if (buffered == 0 && next_take < now) next_take = now;
  };
  const auto start = [&] {
    if (started) return;
    started = now;
    next_take = now + c.late;
  };
  const auto reading = [&] {
    return AlsaReading{started ? PcmState::kRunning : PcmState::kPrepared,
                       shape.buffer - buffered};
  };
  AlsaEnd end = BeginAlsaSound(kFrames, now);
  AlsaSighting seen;
  AlsaAction action;
  for (int step = 0; step < 20000; ++step) {
    seen.ready = kFrames;
    seen.file_final = true;
    action = NextAlsaAction(end, shape, seen, false, now);
    if (action.kind == AlsaAction::kFinish ||
        action.kind == AlsaAction::kDrop) {
      break;
    }
    seen = {};
    switch (action.kind) {
      case AlsaAction::kWriteData:
      case AlsaAction::kWriteSilence:
        seen.reading = reading();
        seen.written = std::min(action.frames, shape.buffer - buffered);
        buffered += seen.written;
        if (buffered == shape.buffer) start();
        break;
      case AlsaAction::kWaitForRoom:
      case AlsaAction::kWaitForFile:
        advance(10ms);  // the thread waits a slice at most
        break;
      case AlsaAction::kSleep:
        advance(action.wait);
        break;
      case AlsaAction::kSleepAndLook:
        advance(action.wait);
        seen.reading = reading();
        break;
      case AlsaAction::kReadState:
        seen.state = reading().state;
        break;
      case AlsaAction::kStart:
        start();
        break;
      case AlsaAction::kReadDelay:
        seen.delay = buffered;
        break;
      case AlsaAction::kReadAvail:
        seen.avail = shape.buffer - buffered;
        break;
      case AlsaAction::kDrain:
        while (buffered > 0) advance(cycle / 4);
        EXPECT_LE(now, end.deadline) << "the drain outlasted its deadline";
        break;
      default:
        break;
    }
  }
  EXPECT_EQ(action.kind, AlsaAction::kFinish);
  EXPECT_EQ(end.phase, AlsaPhase::kPlayed);
  EXPECT_GE(taken, kFrames) << "the sound ended before its last frame";
}

INSTANTIATE_TEST_SUITE_P(
    Routes, LateServerTest,
    testing::Values(
        LateServerCase{"jack_300ms_late", AlsaRoute::kJackPlugin, 256, 300ms,
                       0ms, 1},
        LateServerCase{"jack_slow_first_second", AlsaRoute::kJackPlugin, 256,
                       100ms, 1000ms, 2},
        LateServerCase{"pulse_plugin_300ms_late", AlsaRoute::kPulsePlugin,
                       1024, 300ms, 0ms, 1},
        LateServerCase{"pulse_plugin_1900ms_late", AlsaRoute::kPulsePlugin,
                       1024, 1900ms, 0ms, 1},
        LateServerCase{"pulse_plugin_slow_first_second",
                       AlsaRoute::kPulsePlugin, 1024, 0ms, 1000ms, 3},
        LateServerCase{"pipewire_300ms_late", AlsaRoute::kPipeWirePlugin,
                       1024, 300ms, 0ms, 1},
        LateServerCase{"pipewire_2048_1900ms_late",
                       AlsaRoute::kPipeWirePlugin, 2048, 1900ms, 0ms, 1},
        LateServerCase{"pipewire_slow_first_second",
                       AlsaRoute::kPipeWirePlugin, 512, 50ms, 1000ms, 2},
        LateServerCase{"card_300ms_late", AlsaRoute::kUnknown, 441, 300ms, 0ms,
                       1},
        LateServerCase{"jack_short_sound_1900ms_late", AlsaRoute::kJackPlugin,
                       256, 1900ms, 0ms, 1, 2205},
        LateServerCase{"pulse_plugin_short_sound_1900ms_late",
                       AlsaRoute::kPulsePlugin, 1024, 1900ms, 0ms, 1, 2205},
        LateServerCase{"pipewire_short_sound_1900ms_late",
                       AlsaRoute::kPipeWirePlugin, 1024, 1900ms, 0ms, 1, 2205},
        LateServerCase{"card_short_sound_slow", AlsaRoute::kUnknown, 441, 0ms,
                       1000ms, 4, 2205}),
    [](const testing::TestParamInfo<LateServerCase>& info) {
      return std::string(info.param.name);
    });

// What the step makes of one outcome, the sound being in the phase given.
TEST(AlsaStepTest, EachOutcomeLeadsToItsAction) {
  const AlsaStreamShape shape =
      AlsaShapeOf(AlsaRoute::kUnknown, 44100, 441, 4410, 16);
  const SoundClock::time_point start{};
  const SoundClock::time_point late = start + kStartLimit + 1ms;
  const auto write = [] {
    AlsaAction asked;
    asked.kind = AlsaAction::kWriteData;
    asked.frames = 441;
    return asked;
  };
  const auto ask = [](AlsaAction::Kind kind) {
    AlsaAction asked;
    asked.kind = kind;
    return asked;
  };
  AlsaSighting none;
  AlsaSighting failed;
  failed.error = -32;
  AlsaSighting refused;
  refused.refused = true;
  const AlsaSighting waiting;
  AlsaSighting cut_short;
  cut_short.file_final = true;
  AlsaSighting ready;
  ready.ready = kSoundFrames;
  AlsaSighting shrinking;
  shrinking.avail = 441;
  const struct {
    const char* name;
    AlsaPhase phase;
    std::optional<AlsaAction> asked;
    AlsaSighting seen;
    bool stop;
    SoundClock::time_point now;
    AlsaAction::Kind next;
    AlsaPhase after;
  } cases[] = {
      {"the first write", AlsaPhase::kData, std::nullopt, ready, false, start,
       AlsaAction::kWriteData, AlsaPhase::kData},
      {"a stop before a write", AlsaPhase::kData, std::nullopt, ready, true,
       start, AlsaAction::kDrop, AlsaPhase::kDropped},
      {"no room, in time", AlsaPhase::kData, write(), ready, false, start,
       AlsaAction::kWaitForRoom, AlsaPhase::kData},
      {"no room, past the deadline", AlsaPhase::kData, write(), ready, false,
       late, AlsaAction::kDrop, AlsaPhase::kDropped},
      {"a failed write", AlsaPhase::kData, write(), failed, false, start,
       AlsaAction::kRecover, AlsaPhase::kData},
      {"a refused recovery", AlsaPhase::kData, ask(AlsaAction::kRecover),
       refused, false, start, AlsaAction::kDrop, AlsaPhase::kDropped},
      {"a file with nothing yet", AlsaPhase::kData, std::nullopt, waiting,
       false, start, AlsaAction::kWaitForFile, AlsaPhase::kData},
      {"a stop while the file delivers nothing", AlsaPhase::kData, std::nullopt,
       waiting, true, start, AlsaAction::kDrop, AlsaPhase::kDropped},
      {"a file cut short", AlsaPhase::kData, std::nullopt, cut_short, false,
       start, AlsaAction::kReadState, AlsaPhase::kSilence},
      {"a refused start", AlsaPhase::kSilence, ask(AlsaAction::kStart), refused,
       false, start, AlsaAction::kDrop, AlsaPhase::kDropped},
      {"a stop in the sleep", AlsaPhase::kSleep, std::nullopt, none, true,
       start, AlsaAction::kDrain, AlsaPhase::kDrain},
      {"the sleep past its deadline", AlsaPhase::kSleep, std::nullopt, none,
       false, late, AlsaAction::kDrain, AlsaPhase::kDrain},
      {"the sleep in time", AlsaPhase::kSleep, std::nullopt, none, false, start,
       AlsaAction::kReadAvail, AlsaPhase::kSleep},
      {"a buffer still full", AlsaPhase::kSleep, ask(AlsaAction::kReadAvail),
       shrinking, false, start, AlsaAction::kSleep, AlsaPhase::kSleep},
      {"a buffer that cannot tell", AlsaPhase::kSleep,
       ask(AlsaAction::kReadAvail), none, false, start, AlsaAction::kDrain,
       AlsaPhase::kDrain},
      {"the drain returned", AlsaPhase::kDrain, ask(AlsaAction::kDrain), none,
       false, start, AlsaAction::kFinish, AlsaPhase::kPlayed},
  };
  for (const auto& c : cases) {
    AlsaEnd end = BeginAlsaSound(kSoundFrames, start);
    end.phase = c.phase;
    end.asked = c.asked;
    const AlsaAction next = NextAlsaAction(end, shape, c.seen, c.stop, c.now);
    EXPECT_EQ(next.kind, c.next) << c.name;
    EXPECT_EQ(end.phase, c.after) << c.name;
    if (next.kind == AlsaAction::kRecover) {
      EXPECT_EQ(next.error, -32) << c.name;
    }
  }
}

}  // namespace
}  // namespace chime
