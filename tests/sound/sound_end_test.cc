// The end-of-sound rules, on table cases and on traces of what the real
// servers reported while a 200 ms sound (8820 frames at 44100 Hz) played
// (tests/sound/traces/, recorded by record.sh there). No server runs here.
#include "sound/sound_end.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

namespace chime {
namespace {

using namespace std::chrono_literals;

constexpr Frames kSoundFrames = 8820;

struct ShapeCase {
  const char* name;
  unsigned rate;
  Frames period;
  Frames smallest_period;
  Frames granted_block;
  Frames resampler_frames;
  Frames short_period;
};

TEST(StreamShapeTest, TakesARoundedPeriodForTheBlockItIsMadeOf) {
  const ShapeCase cases[] = {
      // JACK at 256 frames rounds 441 to two of its periods.
      {"jack", 44100, 512, 256, 256, 44, 512},
      // PipeWire's and the pulse plugin grant the period asked for.
      {"granted", 44100, 441, 16, 0, 44, 441},
      // A period that is no multiple of the least one is the block itself.
      {"odd rounding", 44100, 500, 300, 500, 44, 500},
      // The pulse plugin's least 64 frames at 10 Hz are no server block,
      // and the short period is the largest block at that rate.
      {"10 Hz", 10, 64, 64, 0, 32, 1},
      {"96 kHz", 96000, 1024, 512, 512, 96, 1024},
  };
  for (const ShapeCase& c : cases) {
    const StreamShape shape = ShapeOf(Route::kUnknown, c.rate, c.period, 4 * c.period,
                                      c.smallest_period);
    EXPECT_EQ(shape.granted_block, c.granted_block) << c.name;
    EXPECT_EQ(shape.resampler_frames, c.resampler_frames) << c.name;
    EXPECT_EQ(shape.short_period, c.short_period) << c.name;
    EXPECT_EQ(shape.silence_frames,
              std::max(c.period, c.resampler_frames)) << c.name;
  }
}

EndWatch WatchWithSteps(const std::vector<Frames>& steps) {
  EndWatch watch;
  for (const Frames step : steps) {
    watch.steps[watch.step_count++ % kStepsKept] = step;
    watch.consumed += step;
  }
  watch.handed = watch.consumed;
  return watch;
}

// The first lines of snd_pcm_dump on this machine's routes.
TEST(RouteTest, IsTheIoPluginAtTheEndOfTheChain) {
  const struct {
    const char* description;
    Route route;
  } cases[] = {
      {"File PCM (file=/tmp/x/capture.raw)\nSlave: Plug PCM: ALSA <-> JACK "
       "PCM I/O Plugin\n",
       Route::kJack},
      {"ALSA <-> PulseAudio PCM I/O Plugin\nIts setup is:\n", Route::kPulse},
      {"ALSA <-> PipeWire PCM I/O Plugin\nIts setup is:\n",
       Route::kPipeWire},
      {"Hardware PCM card 0 'HDA Intel PCH' device 0 subdevice 0\n",
       Route::kUnknown},
      {"Null PCM\n", Route::kUnknown},
      {"", Route::kUnknown},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RouteFromDescription(c.description), c.route) << c.description;
  }
}

TEST(RouteTest, JackGetsOneCycleAPeriodAndOneCycleOfSilenceMore) {
  EXPECT_EQ(WishedPeriod(Route::kJack, 44100, 256), 256u);
  EXPECT_EQ(WishedPeriod(Route::kUnknown, 44100, 256), 441u);
  EXPECT_EQ(WishedPeriod(Route::kPulse, 44100, 64), 441u);
  const StreamShape jack = ShapeOf(Route::kJack, 44100, 256, 4608, 256);
  EXPECT_EQ(jack.granted_block, 256u);
  // The same period from an unknown device was granted as asked for.
  EXPECT_EQ(ShapeOf(Route::kUnknown, 44100, 256, 4608, 256).granted_block,
            256u);
  EndWatch watch;
  EXPECT_EQ(PaddedEnd(jack, watch, kSoundFrames, false), 36 * 256);
  EXPECT_EQ(PaddedEnd(jack, watch, 35 * 256 - 44, false), 36 * 256);
  EXPECT_EQ(PaddedEnd(jack, watch, 35 * 256 - 43, false), 37 * 256);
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
    EXPECT_EQ(ServerBlock(WatchWithSteps(c.steps)), c.block) << c.name;
  }
}

TEST(PaddedEndTest, FillsTheLastBlockOrWaitsUntilItIsKnown) {
  const StreamShape granted = ShapeOf(Route::kUnknown, 44100, 441, 4410, 16);
  const StreamShape jack = ShapeOf(Route::kUnknown, 44100, 512, 4608, 256);
  const StreamShape low_rate = ShapeOf(Route::kUnknown, 44100 / 4, 110, 1100, 16);
  const StreamShape pulse = ShapeOf(Route::kPulse, 44100, 441, 4410, 64);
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
    EXPECT_EQ(PaddedEnd(c.shape, WatchWithSteps(c.steps), kSoundFrames,
                        c.urgent),
              c.end)
        << c.name;
  }
}

struct TraceLook {
  EndClock::duration at;
  StreamReading reading;
  Frames handed;
};

struct Trace {
  StreamShape shape;
  std::vector<TraceLook> looks;
};

Trace ReadTrace(const std::string& name) {
  std::ifstream in(std::string(CHIME_SOURCE_DIR) + "/tests/sound/traces/" +
                   name + ".trace");
  Trace trace;
  std::string word;
  std::string route;
  in >> word >> route >> trace.shape.rate >> trace.shape.period >> trace.shape.buffer >>
      trace.shape.granted_block >> trace.shape.resampler_frames >>
      trace.shape.short_period >> trace.shape.silence_frames;
  EXPECT_EQ(word, "shape") << name;
  trace.shape.route = route == "jack"       ? Route::kJack
                      : route == "pulse"    ? Route::kPulse
                      : route == "pipewire" ? Route::kPipeWire
                                            : Route::kUnknown;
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

// Replays the looks the real device answered, as the playback thread took
// them, and then decides the end as it would have.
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
  // The shape is what ShapeOf made of the granted period.
  const StreamShape remade =
      ShapeOf(trace.shape.route, trace.shape.rate, trace.shape.period,
              trace.shape.buffer, trace.shape.granted_block);
  EXPECT_EQ(remade.granted_block, trace.shape.granted_block);
  EndWatch watch;
  for (const TraceLook& look : trace.looks) {
    watch.handed = look.handed;
    NoteReading(watch, trace.shape, look.reading);
  }
  EXPECT_EQ(ServerBlock(watch), c.block);
  EXPECT_EQ(watch.unobservable, c.unobservable);
  EXPECT_EQ(PaddedEnd(trace.shape, watch, kSoundFrames, true), c.end);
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

TEST(TailTest, WritesSilenceThenDrainsOnceTheBlockIsKnown) {
  const StreamShape shape = ShapeOf(Route::kUnknown, 44100, 512, 4608, 256);
  EndWatch watch = WatchWithSteps({256, 512, 256});
  watch.handed = kSoundFrames;
  const EndClock::time_point now{};
  BeginTail(watch, now);
  TailAction action = NextTailAction(watch, shape, PcmState::kRunning, now);
  ASSERT_EQ(action.kind, TailAction::kWriteSilence);
  EXPECT_EQ(action.frames, 35 * 256 - kSoundFrames);
  watch.handed += action.frames;
  EXPECT_EQ(NextTailAction(watch, shape, PcmState::kPrepared, now).kind,
            TailAction::kStart);
  EXPECT_EQ(NextTailAction(watch, shape, PcmState::kRunning, now).kind,
            TailAction::kDrain);
}

// Through the pulse plugin nothing is waited for before the drain, which
// alone knows when the server has played the last piece.
TEST(TailTest, ThroughThePulsePluginDrainsOnceTheSilenceIsWritten) {
  const StreamShape shape = ShapeOf(Route::kPulse, 44100, 441, 4410, 64);
  EndWatch watch;
  watch.handed = kSoundFrames;
  const EndClock::time_point now{};
  BeginTail(watch, now);
  TailAction action = NextTailAction(watch, shape, PcmState::kRunning, now);
  ASSERT_EQ(action.kind, TailAction::kWriteSilence);
  EXPECT_EQ(action.frames, 44u);
  watch.handed += action.frames;
  EXPECT_EQ(NextTailAction(watch, shape, PcmState::kPrepared, now).kind,
            TailAction::kStart);
  EXPECT_EQ(NextTailAction(watch, shape, PcmState::kRunning, now).kind,
            TailAction::kDrain);
}

// With no block known, the tail waits while the device takes frames, and
// drains once it has taken nothing for the largest block and a period.
TEST(TailTest, WithoutABlockWaitsForTheDeviceUntilItStopsTaking) {
  const StreamShape shape = ShapeOf(Route::kUnknown, 48000 / 2, 240, 2400, 16);
  EndWatch watch = WatchWithSteps({100, 300});
  watch.handed = kSoundFrames;
  EndClock::time_point now{};
  BeginTail(watch, now);
  TailAction action = NextTailAction(watch, shape, PcmState::kRunning, now);
  ASSERT_EQ(action.kind, TailAction::kWriteSilence);
  watch.handed += action.frames;
  while ((action = NextTailAction(watch, shape, PcmState::kRunning, now))
             .kind == TailAction::kWriteSilence) {
    watch.handed += action.frames;
  }
  ASSERT_EQ(action.kind, TailAction::kWait);
  EXPECT_EQ(action.wait, std::chrono::duration_cast<EndClock::duration>(
                             std::chrono::duration<double>(60.0 / 24000)));
  now += 50ms;
  EXPECT_EQ(NextTailAction(watch, shape, PcmState::kRunning, now).kind,
            TailAction::kWait);
  now += Patience(shape) + 1ms;
  EXPECT_EQ(NextTailAction(watch, shape, PcmState::kRunning, now).kind,
            TailAction::kDrain);
}

TEST(DrainTest, AllowsTheLargerOfBufferAndDelayAndTheStallLimit) {
  const StreamShape shape = ShapeOf(Route::kUnknown, 44100, 441, 4410, 16);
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
  const StreamShape shape = ShapeOf(Route::kUnknown, 44100, 441, 4410, 16);
  BufferWatch watch;
  EndClock::time_point now{};
  BeginBufferWait(watch, now);
  // 3969 frames buffered: a period's sleep.
  auto sleep = SleepBeforeDrain(watch, shape, 441, now);
  ASSERT_TRUE(sleep.has_value());
  EXPECT_EQ(std::chrono::round<std::chrono::milliseconds>(*sleep), 10ms);
  // A period or less buffered: drain now.
  EXPECT_FALSE(SleepBeforeDrain(watch, shape, 4410 - 441, now).has_value());
  // Not shrinking for longer than the patience: drain.
  now += Patience(shape) + 1ms;
  EXPECT_FALSE(SleepBeforeDrain(watch, shape, 441, now).has_value());
}

TEST(DrainTest, ThroughThePulsePluginDrainsAtOnce) {
  const StreamShape shape = ShapeOf(Route::kPulse, 44100, 441, 4410, 64);
  BufferWatch watch;
  BeginBufferWait(watch, EndClock::time_point{});
  EXPECT_FALSE(
      SleepBeforeDrain(watch, shape, 441, EndClock::time_point{}).has_value());
}

}  // namespace
}  // namespace chime
