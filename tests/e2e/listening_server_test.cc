// Listening where the listener is: on a paced JACK server the tests' own
// client (tests/support/jack_recorder.cc) takes the playback from its
// ports, so what is heard, after every conversion and the server itself,
// is compared with the sound: its samples exactly, then only silence. The
// end of a sound heard again, which no capture in front of the server can
// see, shows here. Some runs are made under full CPU load.
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/harness.h"
#include "e2e/tone_bytes.h"

#ifdef CHIME_JACK_RECORDER

namespace chime {
namespace {

using namespace std::chrono_literals;
using testing_support::BackgroundProcess;
using testing_support::EnvironmentOf;
using testing_support::ExpectQuietSuccess;
using testing_support::MakeWav;
using testing_support::ReadFileBytes;
using testing_support::RunOptions;
using testing_support::RunProgram;
using testing_support::RunResult;
using testing_support::Shell;
using testing_support::ShellResult;
using testing_support::ToneCommandBytes;
using testing_support::WriteFileBytes;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

const fs::path kJackSink =
    fs::path(CHIME_SOURCE_DIR) / "scripts" / "jack-sink.sh";
constexpr int kRounds = 5;
constexpr int kRoundsUnderLoad = 2;
// A run is tried again only when the server reported an xrun during it: a
// late client makes JACK skip a cycle for every client, peers included.
constexpr int kTries = 4;

// Spawns args with exactly env (and PATH) in a process group of its own,
// ended (the whole group) when it goes.
testing_support::BackgroundOptions ChildOptions(
    const std::map<std::string, std::string>& env) {
  testing_support::BackgroundOptions options;
  options.env = env;
  options.env.emplace("PATH", "/usr/local/bin:/usr/bin:/bin");
  options.replace_env = true;
  options.output = "/dev/null";
  options.own_group = true;
  return options;
}

struct Sound {
  const char* name;
  std::vector<std::string> args;  // the play command
  float frequency;                // a tone's; 0 for a WAV file
  int milliseconds;
};

// A 440 Hz sine at a quarter of full scale, 16-bit mono at 44100 Hz.
std::vector<std::uint8_t> SineBytes(int milliseconds) {
  std::vector<std::uint8_t> bytes;
  const int frames = 44100 * milliseconds / 1000;
  for (int i = 0; i < frames; ++i) {
    const auto sample = static_cast<std::int16_t>(
        std::lround(8191 * std::sin(2 * M_PI * 440 * i / 44100.0)));
    bytes.push_back(static_cast<std::uint8_t>(sample & 0xFF));
    bytes.push_back(static_cast<std::uint8_t>((sample >> 8) & 0xFF));
  }
  return bytes;
}

// The 16-bit samples as JACK carries them: floats of sample / 32768.
std::vector<float> HeardSamples(const std::vector<std::uint8_t>& bytes) {
  std::vector<float> samples;
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    const auto sample = static_cast<std::int16_t>(bytes[i] | bytes[i + 1] << 8);
    samples.push_back(static_cast<float>(sample) / 32768.0f);
  }
  return samples;
}

// Both channels of the recording hold the sound's samples exactly, from
// its first frame that is not zero on, and then only zeros to the end.
testing::AssertionResult SoundThenOnlySilence(const std::vector<float>& stereo,
                                              const std::vector<float>& sound) {
  const std::size_t frames = stereo.size() / 2;
  std::size_t first = 0;
  while (first < frames && stereo[2 * first] == 0 && stereo[2 * first + 1] == 0)
    ++first;
  if (first == frames) return testing::AssertionFailure() << "nothing heard";
  std::size_t lead = 0;
  while (lead < sound.size() && sound[lead] == 0) ++lead;
  if (first < lead) {
    return testing::AssertionFailure() << "heard before the sound began";
  }
  const std::size_t start = first - lead;
  if (frames - start < sound.size()) {
    return testing::AssertionFailure()
           << "only " << frames - start << " of " << sound.size()
           << " frames heard";
  }
  for (std::size_t i = 0; i < sound.size(); ++i) {
    for (int channel = 0; channel < 2; ++channel) {
      if (stereo[2 * (start + i) + channel] != sound[i]) {
        return testing::AssertionFailure()
               << "frame " << i << " of " << sound.size() << " differs on "
               << "channel " << channel << ": heard "
               << stereo[2 * (start + i) + channel] << ", played " << sound[i];
      }
    }
  }
  std::size_t loud = 0;
  std::size_t first_loud = 0;
  for (std::size_t i = start + sound.size(); i < frames; ++i) {
    if (stereo[2 * i] != 0 || stereo[2 * i + 1] != 0) {
      if (loud++ == 0) first_loud = i - start - sound.size();
    }
  }
  if (loud > 0) {
    return testing::AssertionFailure()
           << "the sound was heard whole, then after " << first_loud
           << " frames of silence " << loud << " frames that are not silence";
  }
  return testing::AssertionSuccess();
}

// What the fault at the end of a sound was (the sound's last cycle heard
// again after it), judged whatever gaps an xrun left in the middle: the
// sound's last frames are heard exactly once, then only silence.
testing::AssertionResult EndHeardOnceThenOnlySilence(
    const std::vector<float>& stereo, const std::vector<float>& sound) {
  constexpr std::size_t kEndFrames = 64;
  if (sound.size() < kEndFrames) return testing::AssertionFailure();
  const std::size_t frames = stereo.size() / 2;
  const std::size_t end_start = sound.size() - kEndFrames;
  std::size_t found = 0;
  std::size_t last_end = 0;
  for (std::size_t at = 0; at + kEndFrames <= frames; ++at) {
    std::size_t i = 0;
    while (i < kEndFrames && stereo[2 * (at + i)] == sound[end_start + i] &&
           stereo[2 * (at + i) + 1] == sound[end_start + i]) {
      ++i;
    }
    if (i == kEndFrames) {
      ++found;
      last_end = at + kEndFrames;
    }
  }
  if (found != 1) {
    return testing::AssertionFailure()
           << "the sound's last " << kEndFrames << " frames heard " << found
           << " times";
  }
  for (std::size_t i = last_end; i < frames; ++i) {
    if (stereo[2 * i] != 0 || stereo[2 * i + 1] != 0) {
      return testing::AssertionFailure()
             << "not silence " << i - last_end << " frames after the end";
    }
  }
  return testing::AssertionSuccess();
}

class ListeningTest : public testing::TestWithParam<Sound> {
 protected:
  static void SetUpTestSuite() {
    if (access("/usr/bin/jackd", X_OK) != 0) return;
    char dir_template[] = "/tmp/chime-listen-XXXXXX";
    ASSERT_NE(mkdtemp(dir_template), nullptr);
    dir_ = dir_template;
    const ShellResult started =
        Shell("bash '" + kJackSink.string() + "' start '" + dir_.string() +
              "' --playback-to recorder");
    ASSERT_EQ(started.status, 0) << "the JACK sink did not start";
    env_ = EnvironmentOf(started.out);
    running_ = true;
  }
  static void TearDownTestSuite() {
    if (running_) {
      Shell("bash '" + kJackSink.string() + "' stop '" + dir_.string() + "'");
    }
    running_ = false;
    if (!dir_.empty()) fs::remove_all(dir_);
    dir_.clear();
  }

  void SetUp() override {
    if (!running_) GTEST_SKIP() << "no JACK server";
  }

  static int Xruns() {
    std::ifstream log(dir_ / "jackd.log");
    int xruns = 0;
    for (std::string line; std::getline(log, line);) {
      for (char& c : line) c = static_cast<char>(std::tolower(c));
      xruns += line.find("xrun") != std::string::npos;
    }
    return xruns;
  }

  // The sound's samples as the program should play them, its WAV file
  // written where needed.
  static std::vector<float> Expected(const Sound& sound) {
    if (sound.frequency > 0) {
      return HeardSamples(ToneCommandBytes(
          sound.frequency, static_cast<float>(sound.milliseconds) / 1000));
    }
    const std::vector<std::uint8_t> bytes = SineBytes(sound.milliseconds);
    WriteFileBytes(dir_ / sound.args.back(), MakeWav(1, 1, 44100, 16, bytes));
    return HeardSamples(bytes);
  }

  // Plays the sound with the recorder taking the playback, and returns
  // what the recorder heard (stereo floats).
  static void Listen(const Sound& sound, RunResult* run,
                     std::vector<float>* heard) {
    const fs::path prefix = dir_ / "rec";
    for (const char* suffix : {".ready", ".raw", ".times"}) {
      fs::remove(prefix.string() + suffix);
    }
    BackgroundProcess recorder(
        {CHIME_JACK_RECORDER, "recorder", prefix.string()},
        ChildOptions(env_));
    ASSERT_TRUE(recorder.Started());
    const auto deadline = Clock::now() + 10s;
    while (!fs::exists(prefix.string() + ".ready")) {
      ASSERT_LT(Clock::now(), deadline) << "the recorder did not start";
      std::this_thread::sleep_for(10ms);
    }
    RunOptions options;
    options.env = env_;
    options.cwd = dir_;
    options.timeout_seconds = 10;
    if (testing_support::kSanitized) {
      options.env["LD_PRELOAD"] =
          testing_support::PreloadList({"libjack.so.0"});
    }
    *run = RunProgram(sound.args, options);
    // Whatever the server would still play after the exit is heard too.
    std::this_thread::sleep_for(200ms);
    ASSERT_TRUE(recorder.Stop(10s)) << "the recorder did not end well";
    const std::vector<std::uint8_t> raw =
        ReadFileBytes(prefix.string() + ".raw");
    heard->resize(raw.size() / sizeof(float));
    std::memcpy(heard->data(), raw.data(), heard->size() * sizeof(float));
  }

  // Under full load the server itself may skip cycles in every try, which
  // leaves gaps in any client's sound; a try with an xrun is then judged by
  // its end alone.
  static void ListenRounds(const Sound& sound, int rounds,
                           bool under_load = false) {
    const std::vector<float> expected = Expected(sound);
    for (int round = 0; round < rounds; ++round) {
      for (int attempt = 1;; ++attempt) {
        const int xruns_before = Xruns();
        RunResult run;
        std::vector<float> heard;
        ASSERT_NO_FATAL_FAILURE(Listen(sound, &run, &heard));
        ExpectQuietSuccess(run);
        const bool xrun = Xruns() != xruns_before;
        testing::AssertionResult result =
            SoundThenOnlySilence(heard, expected);
        if (!result && xrun && under_load && attempt == kTries) {
          result = EndHeardOnceThenOnlySilence(heard, expected);
        }
        if (result || !xrun || attempt == kTries) {
          EXPECT_TRUE(result) << "round " << round + 1 << ", try " << attempt;
          break;
        }
      }
    }
  }

  static inline fs::path dir_;
  static inline std::map<std::string, std::string> env_;
  static inline bool running_ = false;
};

TEST_P(ListeningTest, TheSoundThenOnlySilenceInRepeatedRuns) {
  ListenRounds(GetParam(), kRounds);
}

// stress-ng on every CPU for the length of the runs.
TEST_P(ListeningTest, TheSoundThenOnlySilenceUnderFullCpuLoad) {
  if (access("/usr/bin/stress-ng", X_OK) != 0) {
    GTEST_SKIP() << "stress-ng is missing";
  }
  // Under a sanitizer the player is several times slower, so a full load
  // measures the sanitizer's cost rather than the program; the release
  // build runs these.
  if (testing_support::kSanitized) {
    GTEST_SKIP() << "a sanitized player under full load";
  }
  const unsigned cpus = std::max(1u, std::thread::hardware_concurrency());
  BackgroundProcess load(
      {"stress-ng", "--cpu", std::to_string(cpus), "--timeout", "120"},
      ChildOptions({}));
  ASSERT_TRUE(load.Started());
  std::this_thread::sleep_for(300ms);
  ListenRounds(GetParam(), kRoundsUnderLoad, /*under_load=*/true);
}

INSTANTIATE_TEST_SUITE_P(
    Jack, ListeningTest,
    testing::Values(
        Sound{"Tone100ms", {"play", "tone", "440,100"}, 440, 100},
        Sound{"Tone200ms", {"play", "tone", "440,200"}, 440, 200},
        Sound{"Tone1s", {"play", "tone", "1000,1000"}, 1000, 1000},
        Sound{"Wav50ms", {"play", "wav", "W50.WAV"}, 0, 50},
        Sound{"Wav200ms", {"play", "wav", "W200.WAV"}, 0, 200}),
    [](const testing::TestParamInfo<Sound>& info) { return info.param.name; });

}  // namespace
}  // namespace chime

#endif  // CHIME_JACK_RECORDER
