// The built program against a private PipeWire server, reached through
// PipeWire's ALSA plugin or through the PulseAudio route, with the graph's
// quantum left to the players or held at sizes larger than the program's
// period. Whatever the server's block, the sink must hear every frame, in
// one piece, followed by nothing but silence; a server that dies or freezes
// mid-play must not keep the program from ending quietly.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "e2e/tone_bytes.h"
#include "support/harness.h"
#include "support/sink.h"
#include "support/wav_bytes.h"

namespace chime::testing_support {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using Samples = std::vector<std::int16_t>;
namespace fs = std::filesystem;

constexpr int kRate = 44100;
// A few % of plays on a busy machine show a glitch of one block in the
// recording, aplay's too, and runs of them come with load from elsewhere; a
// byte-exact check gets a few tries.
constexpr int kTries = 5;

Bytes ToBytes(const Samples& samples) {
  Bytes bytes;
  for (const std::int16_t sample : samples) {
    bytes.push_back(static_cast<std::uint8_t>(sample & 0xFF));
    bytes.push_back(static_cast<std::uint8_t>(sample >> 8 & 0xFF));
  }
  return bytes;
}

// How the player reaches PipeWire: through PipeWire's ALSA plugin, or
// through pipewire-pulse on the program's pulse route.
enum class PipeWireFront { kAlsaPlugin, kPipeWirePulse };

// The front as the sink script's --route names it.
const char* FrontName(PipeWireFront front) {
  return front == PipeWireFront::kAlsaPlugin ? "alsa" : "pulse";
}

void PrintTo(PipeWireFront front, std::ostream* out) {
  *out << FrontName(front);
}

const PipeWireFront kFronts[] = {PipeWireFront::kAlsaPlugin,
                                 PipeWireFront::kPipeWirePulse};

// The front's part of a test's name.
std::string FrontPart(PipeWireFront front) {
  return front == PipeWireFront::kAlsaPlugin ? "Alsa" : "Pulse";
}

// One private PipeWire for one test, its script's environment kept for the
// program.
class PipeWireSink : public testing::Test {
 protected:
  void TearDown() override { sink_.reset(); }

  void Start(PipeWireFront front, const std::string& quantum) {
    StartSink(SinkServer::kPipeWire, &sink_,
              {"--quantum", quantum, "--route", FrontName(front)});
    if (sink_) dir_ = sink_->dir();
  }

  RunOptions Options() const { return sink_->PlayerOptions(30); }

  // Plays the arguments with the sink's monitor recorded; the recording
  // goes on a little after the program ends, for anything that comes late.
  Samples PlayAndRecord(const std::vector<std::string>& args, RunResult& run) {
    const fs::path recording = dir_ / "monitor.raw";
    std::error_code ignored;
    fs::remove(recording, ignored);
    EXPECT_TRUE(sink_->Command("record", {recording.string()}));
    run = RunProgram(args, Options());
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(sink_->Command("record-stop"));
    return ToSamples(ReadFileBytes(recording));
  }

  // True once the program has a stream on the server.
  bool Playing() {
    std::map<std::string, std::string> env = sink_->env();
    // pipewire-pulse lists every stream on the graph, native ones too.
    env["PULSE_SERVER"] = "unix:" + env["PULSE_RUNTIME_PATH"] + "/native";
    std::string line = "env -i PATH=/usr/bin:/bin";
    for (const auto& [key, value] : env) line += " " + key + "=" + value;
    return !Shell(line + " pactl list short sink-inputs 2>/dev/null")
                .out.empty();
  }

  std::optional<Sink> sink_;
  fs::path dir_;  // the sink's
};

// A sound the program is asked to play, and the samples it must produce.
struct Sound {
  const char* name;
  int tone_ms;  // 0 for a WAV file of wav_frames melody frames
  std::size_t wav_frames;
};

void PrintTo(const Sound& sound, std::ostream* out) { *out << sound.name; }

const Sound kSounds[] = {
    {"Tone100ms", 100, 0}, {"Tone150ms", 150, 0}, {"Tone400ms", 400, 0},
    {"Tone1s", 1000, 0},   {"Wav10ms", 0, 441},   {"Wav50ms", 0, 2205},
};

const std::string kQuanta[] = {"default", "1024", "2048"};

using PlayParam = std::tuple<PipeWireFront, std::string, Sound>;

class PipeWirePlayTest : public PipeWireSink,
                         public testing::WithParamInterface<PlayParam> {};

TEST_P(PipeWirePlayTest, EveryFrameReachesTheSinkInOnePiece) {
  const auto& [front, quantum, sound] = GetParam();
  ASSERT_NO_FATAL_FAILURE(Start(front, quantum));
  if (IsSkipped()) return;
  Samples expected;
  std::vector<std::string> args;
  double seconds = 0;
  if (sound.tone_ms > 0) {
    seconds = sound.tone_ms / 1000.0;
    expected = ToSamples(ToneCommandBytes(440.0f, static_cast<float>(seconds)));
    args = {"play", "tone", "440," + std::to_string(sound.tone_ms)};
  } else {
    seconds = static_cast<double>(sound.wav_frames) / kRate;
    const Bytes data = MelodyBytes(sound.wav_frames, 1);
    expected = ToSamples(data);
    WriteFileBytes(dir_ / "TUNE.WAV", MakeWav(1, 1, kRate, 16, data));
    args = {"play", "wav", "tune.wav"};
  }
  ASSERT_FALSE(expected.empty());
  std::string problems;
  for (int attempt = 1; attempt <= kTries; ++attempt) {
    RunResult run;
    const Samples recording = PlayAndRecord(args, run);
    ExpectQuietSuccess(run);
    RecordProperty("elapsed_" + std::to_string(attempt),
                   std::to_string(run.seconds));
    EXPECT_GE(run.seconds, seconds);
    // The server's block and latency, not a drain that waits out the stall
    // limit.
    EXPECT_LE(run.seconds, seconds + 1.0);
    const std::string problem = WholeAndAlone(recording, expected);
    if (problem.empty()) return;
    problems += "\n  try " + std::to_string(attempt) + ": " + problem;
  }
  ADD_FAILURE() << "never heard whole:" << problems;
}

std::string PlayName(const testing::TestParamInfo<PlayParam>& info) {
  const auto& [front, quantum, sound] = info.param;
  return FrontPart(front) + "Quantum" +
         (quantum == "default" ? std::string("Default") : quantum) + sound.name;
}

INSTANTIATE_TEST_SUITE_P(FrontsQuantaSounds, PipeWirePlayTest,
                         testing::Combine(testing::ValuesIn(kFronts),
                                          testing::ValuesIn(kQuanta),
                                          testing::ValuesIn(kSounds)),
                         PlayName);

// A WAV file at a rate the graph does not run at is resampled by the
// server, whose resampler keeps its last input frames back until more
// follow.
struct Resampled {
  const char* name;
  std::uint32_t rate;
  double seconds;
};

void PrintTo(const Resampled& sound, std::ostream* out) { *out << sound.name; }

const Resampled kResampled[] = {
    {"Rate8000Hz", 8000, 1.0},
    {"Rate22050Hz", 22050, 0.5},
    {"Rate48000Hz", 48000, 0.5},
};

using ResampledParam = std::tuple<PipeWireFront, Resampled>;

class PipeWireResampledTest
    : public PipeWireSink,
      public testing::WithParamInterface<ResampledParam> {};

TEST_P(PipeWireResampledTest, IsHeardForItsWholeLength) {
  const auto& [front, sound] = GetParam();
  ASSERT_NO_FATAL_FAILURE(Start(front, "default"));
  if (IsSkipped()) return;
  // A constant level: after resampling it rises and falls over a few
  // frames at each end, so its heard length is its length.
  const auto frames = static_cast<std::size_t>(sound.rate * sound.seconds);
  WriteFileBytes(dir_ / "LEVEL.WAV",
                 MakeWav(1, 1, sound.rate, 16,
                         ToBytes(Samples(frames, std::int16_t{8000}))));
  const auto expected = static_cast<std::ptrdiff_t>(kRate * sound.seconds);
  // The rise and the fall each cross the threshold within a few output
  // frames of the sound's edges (measured: within 14). A lost end is the
  // resampler's held-back input frames or more (34 output frames from
  // 8000 Hz were lost before), a lost block 256; a glitch of the sink's
  // drops a block too, so a short sound gets a few tries.
  constexpr std::ptrdiff_t kTolerance = 24;
  std::string heard_in_tries;
  for (int attempt = 1; attempt <= kTries; ++attempt) {
    RunResult run;
    const Samples recording = PlayAndRecord({"play", "wav", "level.wav"}, run);
    ExpectQuietSuccess(run);
    EXPECT_LE(run.seconds, sound.seconds + 1.0);
    const auto heard = static_cast<std::ptrdiff_t>(HeardFrames(recording));
    RecordProperty("heard_frames_" + std::to_string(attempt),
                   std::to_string(heard));
    if (std::abs(heard - expected) <= kTolerance) return;
    heard_in_tries += " " + std::to_string(heard);
  }
  ADD_FAILURE() << "heard" << heard_in_tries << " frames, not " << expected
                << " within " << kTolerance;
}

std::string ResampledName(const testing::TestParamInfo<ResampledParam>& info) {
  const auto& [front, sound] = info.param;
  return FrontPart(front) + sound.name;
}

INSTANTIATE_TEST_SUITE_P(Rates, PipeWireResampledTest,
                         testing::Combine(testing::ValuesIn(kFronts),
                                          testing::ValuesIn(kResampled)),
                         ResampledName);

// A server that is killed, or stopped, 0.5 s into a 4 s tone.
struct Fault {
  const char* name;
  const char* command;
  double limit_seconds;
};

void PrintTo(const Fault& fault, std::ostream* out) { *out << fault.name; }

const Fault kFaults[] = {
    {"Killed", "kill", 2.5},
    {"Stopped", "pause", 3.5},
};

using FaultParam = std::tuple<PipeWireFront, Fault>;

class PipeWireFaultTest : public PipeWireSink,
                          public testing::WithParamInterface<FaultParam> {};

TEST_P(PipeWireFaultTest, ServerFaultEndsTheProgramQuietly) {
  const auto& [front, fault] = GetParam();
  ASSERT_NO_FATAL_FAILURE(Start(front, "default"));
  if (IsSkipped()) return;
  // The server the program talks to: pipewire on the ALSA route,
  // pipewire-pulse on the PulseAudio route.
  const double ended = SecondsFromSignalToEnd(
      Options(), [this] { return Playing(); },
      [&] { EXPECT_TRUE(sink_->Command(fault.command)); });
  EXPECT_LE(ended, fault.limit_seconds);
  EXPECT_TRUE(sink_->Command("resume"));
}

std::string FaultName(const testing::TestParamInfo<FaultParam>& info) {
  const auto& [front, fault] = info.param;
  return FrontPart(front) + fault.name;
}

INSTANTIATE_TEST_SUITE_P(Faults, PipeWireFaultTest,
                         testing::Combine(testing::ValuesIn(kFronts),
                                          testing::ValuesIn(kFaults)),
                         FaultName);

class PipeWireStoppedTest : public PipeWireSink,
                            public testing::WithParamInterface<PipeWireFront> {
};

// A server stopped before the program starts: opening the device is given
// its own bound, past which nothing plays and the program ends; the same
// server, resumed, plays the next run whole.
TEST_P(PipeWireStoppedTest, ServerStoppedBeforeTheStartEndsTheProgramSoon) {
  ASSERT_NO_FATAL_FAILURE(Start(GetParam(), "default"));
  if (IsSkipped()) return;
  ASSERT_TRUE(sink_->Command("pause"));
  const RunResult stuck = RunProgram({"play", "tone", "440,1000"}, Options());
  EXPECT_TRUE(sink_->Command("resume"));
  ExpectQuietSuccess(stuck);
  RecordProperty("seconds_while_stopped", std::to_string(stuck.seconds));
  EXPECT_LT(stuck.seconds, 4.0);

  // A resumed graph glitches now and then, as a busy one does: a few tries.
  const Samples tone = ToSamples(ToneCommandBytes(440.0f, 0.4f));
  std::string problems;
  for (int attempt = 1; attempt <= kTries; ++attempt) {
    RunResult run;
    const Samples heard = PlayAndRecord({"play", "tone", "440,400"}, run);
    ExpectQuietSuccess(run);
    const std::string problem = WholeAndAlone(heard, tone);
    if (problem.empty()) return;
    problems += "\n  try " + std::to_string(attempt) + ": " + problem;
  }
  ADD_FAILURE() << "never heard whole after the resume:" << problems;
}

INSTANTIATE_TEST_SUITE_P(Fronts, PipeWireStoppedTest,
                         testing::ValuesIn(kFronts), [](const auto& info) {
                           return FrontPart(info.param);
                         });

}  // namespace
}  // namespace chime::testing_support
