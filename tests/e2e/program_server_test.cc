// The built program against real sound servers started for one test each:
// a paced JACK dummy server whose input is captured byte for byte, and a
// private PulseAudio null sink whose monitor is recorded. Servers that die
// or freeze mid-play must not keep the program from ending quietly.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <future>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/tone_bytes.h"
#include "platform/memory.h"
#include "support/case_name.h"
#include "support/harness.h"
#include "support/sink.h"
#include "support/wav_bytes.h"
#include "tone/synthesizer.h"
#include "tone/wav_image.h"

namespace chime::testing_support {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// The program run under a shell's ulimit settings.
std::vector<std::string> UnderLimits(const std::string& limits) {
  return {"bash", "-c", limits + "; exec \"$0\" \"$@\""};
}

// Each test starts a server of its own (or with config only the device's
// configuration), which goes with the test.
class ProgramServerTest : public testing::Test {
 protected:
  void TearDown() override { sink_.reset(); }

  void Start(SinkServer server, const std::string& command = "start") {
    StartSink(server, &sink_, {}, command);
    if (sink_) dir_ = sink_->dir();
  }

  RunOptions Options() const { return sink_->PlayerOptions(20); }

  // True once the program has a stream open on the server: the JACK
  // capture has data, or the PulseAudio sink has an input.
  bool Playing() {
    if (sink_->server() == SinkServer::kJack) {
      std::error_code error;
      return fs::file_size(dir_ / "capture.raw", error) > 0 && !error;
    }
    std::string line = "env -i PATH=/usr/bin:/bin";
    for (const auto& [key, value] : sink_->env()) {
      line += " " + key + "=" + value;
    }
    return !Shell(line + " pactl list short sink-inputs 2>/dev/null")
                .out.empty();
  }

  // Plays a 4 s tone, signals the server 0.5 s into the sound, and returns
  // the seconds from the signal to the program's end. The script's last
  // act is the signal: its return marks the moment.
  double SecondsFromSignalToEnd(const std::string& signal_command) {
    return testing_support::SecondsFromSignalToEnd(
        Options(), [this] { return Playing(); },
        [&] { EXPECT_TRUE(sink_->Command(signal_command)); });
  }

  // Plays a tone on the server stopped, then resumes it: opening the
  // device has a bound of its own, and the program ends soon after it.
  void ExpectQuickEndWhileStopped() {
    ASSERT_TRUE(sink_->Command("pause"));
    const RunResult stuck =
        RunProgram({"play", "tone", "440,1000"}, Options());
    EXPECT_TRUE(sink_->Command("resume"));
    ExpectQuietSuccess(stuck);
    RecordProperty("seconds_while_stopped", std::to_string(stuck.seconds));
    EXPECT_LT(stuck.seconds, 4.0);
  }

  std::optional<Sink> sink_;
  fs::path dir_;  // the sink's
};

using JackProgramTest = ProgramServerTest;
using PulseProgramTest = ProgramServerTest;

TEST_F(JackProgramTest, ToneIsPacedAndCapturedExactly) {
  ASSERT_NO_FATAL_FAILURE(Start(SinkServer::kJack));
  if (IsSkipped()) return;
  const RunResult run = RunProgram({"play", "tone", "440,1000"}, Options());
  ExpectQuietSuccess(run);
  RecordProperty("elapsed", std::to_string(run.seconds));
  EXPECT_GE(run.seconds, 1.0);
  EXPECT_LE(run.seconds, 1.5);
  const Bytes tone = ToneCommandBytes(440.0f, 1.0f);
  EXPECT_EQ(tone.size(), 88200u);
  EXPECT_TRUE(IsDataThenSilence(ReadFileBytes(dir_ / "capture.raw"), tone));
}

TEST_F(JackProgramTest, WavIsPacedAndCapturedExactly) {
  ASSERT_NO_FATAL_FAILURE(Start(SinkServer::kJack));
  if (IsSkipped()) return;
  const Bytes data = MelodyBytes(44100 / 2, 1);
  WriteFileBytes(dir_ / "TUNE.WAV", MakeWav(1, 1, 44100, 16, data));
  const RunResult run = RunProgram({"play", "wav", "tune.wav"}, Options());
  ExpectQuietSuccess(run);
  RecordProperty("elapsed", std::to_string(run.seconds));
  EXPECT_GE(run.seconds, 0.5);
  EXPECT_LE(run.seconds, 1.0);
  EXPECT_TRUE(IsDataThenSilence(ReadFileBytes(dir_ / "capture.raw"), data));
}

TEST_F(JackProgramTest, KilledServerEndsTheProgram) {
  ASSERT_NO_FATAL_FAILURE(Start(SinkServer::kJack));
  if (IsSkipped()) return;
  EXPECT_LE(SecondsFromSignalToEnd("kill"), 2.5);
}

TEST_F(JackProgramTest, StoppedServerEndsTheProgram) {
  ASSERT_NO_FATAL_FAILURE(Start(SinkServer::kJack));
  if (IsSkipped()) return;
  EXPECT_LE(SecondsFromSignalToEnd("pause"), 3.5);
  EXPECT_TRUE(sink_->Command("resume"));
}

TEST_F(JackProgramTest, NoServerEndsAtOnceAndSilencesTheClientLibrary) {
  ASSERT_NO_FATAL_FAILURE(Start(SinkServer::kJack, "config"));
  if (IsSkipped()) return;
  const RunResult run = RunProgram({"play", "tone", "440,1000"}, Options());
  ExpectQuietSuccess(run);
  RecordProperty("elapsed", std::to_string(run.seconds));
  EXPECT_LE(run.seconds, 1.0);
}

TEST_F(PulseProgramTest, ToneEndsAfterItsLengthAndReachesTheSink) {
  ASSERT_NO_FATAL_FAILURE(Start(SinkServer::kPulse));
  if (IsSkipped()) return;
  const fs::path recording = dir_ / "monitor.raw";
  ASSERT_TRUE(sink_->Command("record", {recording.string()}));
  const RunResult run = RunProgram({"play", "tone", "440,1000"}, Options());
  ExpectQuietSuccess(run);
  RecordProperty("elapsed", std::to_string(run.seconds));
  // Ending before the sound's length would mean a wrong end signal.
  EXPECT_GE(run.seconds, 1.0);
  EXPECT_LE(run.seconds, 1.0 + 4.0);
  ASSERT_TRUE(sink_->Command("record-stop"));

  const Bytes recorded = ReadFileBytes(recording);
  const Bytes tone = ToneCommandBytes(440.0f, 1.0f);
  ASSERT_GE(tone.size(), 8820u);
  const auto first_tenth = tone.begin() + 8820;
  EXPECT_NE(std::search(recorded.begin(), recorded.end(), tone.begin(),
                        first_tenth),
            recorded.end())
      << "the first 0.1 s of the tone is not in the " << recorded.size()
      << "-byte recording";
}

TEST_F(PulseProgramTest, KilledServerEndsTheProgram) {
  ASSERT_NO_FATAL_FAILURE(Start(SinkServer::kPulse));
  if (IsSkipped()) return;
  EXPECT_LE(SecondsFromSignalToEnd("kill"), 2.5);
}

TEST_F(PulseProgramTest, StoppedServerEndsTheProgram) {
  ASSERT_NO_FATAL_FAILURE(Start(SinkServer::kPulse));
  if (IsSkipped()) return;
  EXPECT_LE(SecondsFromSignalToEnd("pause"), 3.5);
  EXPECT_TRUE(sink_->Command("resume"));
}

// A server that is stuck before the program's first frame: opening the
// device gets a bound of its own, the program ends quietly soon after it,
// and the same server, resumed, plays the next run whole.
TEST_F(JackProgramTest, ServerStoppedBeforeTheStartEndsTheProgramSoon) {
  ASSERT_NO_FATAL_FAILURE(Start(SinkServer::kJack));
  if (IsSkipped()) return;
  ExpectQuickEndWhileStopped();

  const RunResult run = RunProgram({"play", "tone", "440,1000"}, Options());
  ExpectQuietSuccess(run);
  EXPECT_TRUE(IsDataThenSilence(ReadFileBytes(dir_ / "capture.raw"),
                                ToneCommandBytes(440.0f, 1.0f)));
}

TEST_F(PulseProgramTest, ServerStoppedBeforeTheStartEndsTheProgramSoon) {
  ASSERT_NO_FATAL_FAILURE(Start(SinkServer::kPulse));
  if (IsSkipped()) return;
  ExpectQuickEndWhileStopped();

  // The server catches up on the time it was stopped, so the next sound's
  // length says little; its start in the monitor says that it played.
  const fs::path recording = dir_ / "monitor.raw";
  ASSERT_TRUE(sink_->Command("record", {recording.string()}));
  const RunResult run = RunProgram({"play", "tone", "440,500"}, Options());
  ASSERT_TRUE(sink_->Command("record-stop"));
  ExpectQuietSuccess(run);
  EXPECT_LT(run.seconds, 4.0);
  const Bytes recorded = ReadFileBytes(recording);
  const Bytes tone = ToneCommandBytes(440.0f, 0.5f);
  EXPECT_NE(std::search(recorded.begin(), recorded.end(), tone.begin(),
                        tone.begin() + 8820),
            recorded.end())
      << "the tone after the resume is not in the recording";
}

// A stop while the program is still opening or configuring the device, or
// just after: it ends within the open bound or the stall rule.
TEST_F(JackProgramTest, ServerStoppedWhileTheDeviceOpensEndsTheProgram) {
  ASSERT_NO_FATAL_FAILURE(Start(SinkServer::kJack));
  if (IsSkipped()) return;
  for (const auto delay : {5ms, 20ms, 40ms, 80ms}) {
    SCOPED_TRACE(std::to_string(delay.count()) + " ms");
    auto run = std::async(std::launch::async, [this] {
      return RunProgram({"play", "tone", "440,4000"}, Options());
    });
    std::this_thread::sleep_for(delay);
    EXPECT_TRUE(sink_->Command("pause"));
    const auto stopped = Clock::now();
    run.wait();
    const double ended = SecondsBetween(stopped, Clock::now());
    EXPECT_TRUE(sink_->Command("resume"));
    ExpectQuietSuccess(run.get());
    EXPECT_LT(ended, 4.0);
  }
}

struct LimitCase {
  std::string limits;
  bool plays;  // whether the tone can still be played whole
};

void PrintTo(const LimitCase& c, std::ostream* out) {
  *out << c.limits << (c.plays ? ", still plays" : ", plays nothing");
}

class JackLimitTest : public ProgramServerTest,
                      public testing::WithParamInterface<LimitCase> {};

// Limits so low that the JACK client used to crash or retry for seconds.
// Soft limits are raised and threads get their own stacks; with too few
// descriptors no device is opened at all. The server is left intact.
TEST_P(JackLimitTest, EndsQuietlyAndLeavesTheServerUsable) {
  if (kSanitized) GTEST_SKIP() << "the sanitizer needs more";
  ASSERT_NO_FATAL_FAILURE(Start(SinkServer::kJack));
  if (IsSkipped()) return;
  RunOptions options = Options();
  options.prefix = UnderLimits(GetParam().limits);
  const RunResult limited = RunProgram({"play", "tone", "440,300"}, options);
  ExpectQuietSuccess(limited);
  EXPECT_LT(limited.seconds, 2.0);
  const Bytes tone = ToneCommandBytes(440.0f, 0.3f);
  if (GetParam().plays) {
    EXPECT_TRUE(IsDataThenSilence(ReadFileBytes(dir_ / "capture.raw"), tone));
  } else {
    EXPECT_FALSE(fs::exists(dir_ / "capture.raw"));
  }
  fs::remove(dir_ / "capture.raw");
  const RunResult after = RunProgram({"play", "tone", "440,300"}, Options());
  ExpectQuietSuccess(after);
  EXPECT_TRUE(IsDataThenSilence(ReadFileBytes(dir_ / "capture.raw"), tone));
}

INSTANTIATE_TEST_SUITE_P(Limits, JackLimitTest,
                         testing::Values(LimitCase{"ulimit -n 6", false},
                                         LimitCase{"ulimit -n 12", false},
                                         LimitCase{"ulimit -S -n 12", true},
                                         LimitCase{"ulimit -n 64", true},
                                         LimitCase{"ulimit -s 16", true},
                                         LimitCase{"ulimit -s 32", true},
                                         LimitCase{"ulimit -S -s 16", true}),
                         NameFrom(&LimitCase::limits));

TEST_F(PulseProgramTest, ATinyStackLimitEndsQuietly) {
  if (kSanitized) GTEST_SKIP() << "the sanitizer needs more";
  ASSERT_NO_FATAL_FAILURE(Start(SinkServer::kPulse));
  if (IsSkipped()) return;
  for (const char* limits : {"ulimit -s 16", "ulimit -s 32"}) {
    SCOPED_TRACE(limits);
    RunOptions options = Options();
    options.prefix = UnderLimits(limits);
    const RunResult run = RunProgram({"play", "tone", "440,300"}, options);
    ExpectQuietSuccess(run);
    EXPECT_GE(run.seconds, 0.3);
  }
}

// A file at a rate far below the sink's is resampled by the server, whose
// resampler keeps its last input frames back until more follow: PulseAudio
// used to drop the last 8 of them, 0.8 s of a 10 Hz file. The plugin's
// least period is 64 frames there, 6.4 s at 10 Hz, which must not set the
// silence or the waits after the sound.
struct LowRateCase {
  const char* name;
  std::uint32_t rate;
  double seconds;
};

void PrintTo(const LowRateCase& sound, std::ostream* out) {
  *out << sound.name;
}

class PulseLowRateTest : public ProgramServerTest,
                         public testing::WithParamInterface<LowRateCase> {};

TEST_P(PulseLowRateTest, IsHeardWholeAndEndsSoon) {
  const LowRateCase& sound = GetParam();
  ASSERT_NO_FATAL_FAILURE(Start(SinkServer::kPulse));
  if (IsSkipped()) return;
  const auto frames = static_cast<std::size_t>(sound.rate * sound.seconds);
  Bytes level;
  for (std::size_t i = 0; i < frames; ++i) {
    level.insert(level.end(), {0x40, 0x1F});  // 8000
  }
  WriteFileBytes(dir_ / "LOW.WAV", MakeWav(1, 1, sound.rate, 16, level));
  const fs::path recording = dir_ / "monitor.raw";
  ASSERT_TRUE(sink_->Command("record", {recording.string()}));
  const RunResult run = RunProgram({"play", "wav", "low.wav"}, Options());
  ASSERT_TRUE(sink_->Command("record-stop"));
  ExpectQuietSuccess(run);
  RecordProperty("elapsed", std::to_string(run.seconds));
  // The resampler's frames of silence after the sound (32 of them) and the
  // server's own latency; 64-frame periods of silence took 8 s more.
  EXPECT_LE(run.seconds, sound.seconds + 32.0 / sound.rate + 1.5);
  // The level rises and falls over one input frame at each edge, so the
  // heard length is within a frame of the sound's.
  const double heard =
      static_cast<double>(HeardFrames(ToSamples(ReadFileBytes(recording)))) /
      44100;
  EXPECT_NEAR(heard, sound.seconds, 1.0 / sound.rate);
}

INSTANTIATE_TEST_SUITE_P(
    Rates, PulseLowRateTest,
    testing::Values(LowRateCase{"Rate10Hz", 10, 4.0},
                    LowRateCase{"Rate50Hz", 50, 1.0},
                    LowRateCase{"Rate100Hz", 100, 0.5}),
    [](const testing::TestParamInfo<LowRateCase>& info) {
      return std::string(info.param.name);
    });

struct SlowReadCase {
  std::string name;
  std::map<std::string, std::string> env;
};

void PrintTo(const SlowReadCase& c, std::ostream* out) { *out << c.name; }

class SlowStorageTest : public ProgramServerTest,
                        public testing::WithParamInterface<SlowReadCase> {};

// Storage that is slow beyond the first MiB: the file is read ahead of the
// play, so the sink gets every frame in one piece, with no gap and no cut.
TEST_P(SlowStorageTest, NeitherCutsNorGapsTheSound) {
  ASSERT_NO_FATAL_FAILURE(Start(SinkServer::kPulse));
  if (IsSkipped()) return;
  // 7 s of 16-bit stereo: 1.2 MB, so that part of it lies beyond 1 MiB.
  const Bytes data = MelodyBytes(7 * 44100, 2);
  WriteFileBytes(dir_ / "LONG.WAV", MakeWav(1, 2, 44100, 16, data));
  const fs::path recording = dir_ / "monitor.raw";
  ASSERT_TRUE(sink_->Command("record", {recording.string(), "2"}));
  RunOptions options = Options();
  options.env["LD_PRELOAD"] = PreloadList({CHIME_SLOW_READ_SHIM});
  for (const auto& [key, value] : GetParam().env) options.env[key] = value;
  const RunResult run = RunProgram({"play", "wav", "long.wav"}, options);
  ExpectQuietSuccess(run);
  EXPECT_GE(run.seconds, 7.0);
  EXPECT_LT(run.seconds, 7.0 + 4.0);
  ASSERT_TRUE(sink_->Command("record-stop"));

  const Bytes recorded = ReadFileBytes(recording);
  const auto start = std::search(recorded.begin(), recorded.end(),
                                 data.begin(), data.begin() + 4096);
  ASSERT_NE(start, recorded.end()) << "the sound's start is not recorded";
  const auto in_recording = static_cast<std::size_t>(recorded.end() - start);
  ASSERT_GE(in_recording, data.size()) << "the recording stops early";
  // Every frame, in order, without a gap between them.
  const auto mismatch = std::mismatch(data.begin(), data.end(), start);
  EXPECT_EQ(mismatch.first, data.end())
      << "first difference at byte " << (mismatch.first - data.begin());
}

INSTANTIATE_TEST_SUITE_P(
    Reads, SlowStorageTest,
    testing::Values(
        SlowReadCase{"EveryRead250ms", {{"CHIME_SLOW_READ_MS", "250"}}},
        SlowReadCase{"OneRead3s",
                     {{"CHIME_SLOW_READ_MS", "3000"},
                      {"CHIME_SLOW_READ_ONCE", "1"}}}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace chime::testing_support
