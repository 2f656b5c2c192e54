// Listening where the listener is: on a paced JACK server the tests' own
// client (tests/support/jack_recorder.cc) takes the playback from its
// ports, so what is heard, after every conversion and the server itself,
// is compared with the sound: its samples exactly, then only silence. The
// end of a sound heard again, which no capture in front of the server can
// see, shows here. Some runs are made under full CPU load, and some with
// the playback on one port only (a mono set-up) or in long cycles.
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "e2e/tone_bytes.h"
#include "support/harness.h"
#include "support/jack_recording.h"
#include "support/sink.h"

#ifdef CHIME_JACK_RECORDER

namespace chime::testing_support {
namespace {

using namespace std::chrono_literals;

constexpr int kRounds = 5;
constexpr int kRoundsUnderLoad = 2;
// A run is tried again when the server reported an xrun during it: a late
// client makes JACK skip a cycle for every client, peers included.
constexpr int kTries = 4;
// Besides, once per sound without an xrun, for a machine that stalled for
// a moment (a shared one loses the start of a sound now and then, peers'
// too); a fault that comes back still fails.
constexpr int kSpareTries = 1;

// Spawns args with only PATH in its environment, in a process group of its
// own, ended (the whole group) when it goes.
BackgroundOptions LoadOptions() {
  BackgroundOptions options;
  options.env = {{"PATH", "/usr/local/bin:/usr/bin:/bin"}};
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

void PrintTo(const Sound& sound, std::ostream* out) {
  *out << sound.name << ": " << testing::PrintToString(sound.args);
}

// How the server and ALSA's default are wired: the playback on both of
// the recorder's ports, or on its first alone (the JACK plugin then has one
// channel), in cycles of so many frames.
struct Wiring {
  const char* name;
  bool one_port;
  int period;
};

void PrintTo(const Wiring& wiring, std::ostream* out) {
  *out << wiring.name << ": " << (wiring.one_port ? "one port" : "two ports")
       << ", " << wiring.period << "-frame cycles";
}

constexpr Wiring kWirings[] = {
    {"TwoPorts", false, 256},
    {"OnePort", true, 256},
    {"OnePortLongCycles", true, 1024},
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

// What the recorder heard on its first port, on both channels, as the
// judges below take it; a failure if anything reached the second port.
testing::AssertionResult FirstPortOnly(std::vector<float>* stereo) {
  for (std::size_t i = 0; i + 1 < stereo->size(); i += 2) {
    if ((*stereo)[i + 1] != 0) {
      return testing::AssertionFailure()
             << "recorded frame " << i / 2
             << " is not silence on the port nothing plays to";
    }
    (*stereo)[i + 1] = (*stereo)[i];
  }
  return testing::AssertionSuccess();
}

// How a try in which the server skipped cycles is judged. A skipped cycle
// takes a client's output for that cycle away, so frames are missing, and
// the port of a client late for a cycle may give its previous cycle once
// more; but what the fault at the end of a sound was (the sound's last
// partial cycle heard again after silence) still shows: everything heard
// is the sound, on both channels, in order, no frame of it twice but for
// whole cycles repeated as a late client's are, and then only silence. No
// more frames may be missing, nor cycles repeated, than the xruns could
// take or repeat.
testing::AssertionResult HeardInOrderOnceThenOnlySilence(
    const std::vector<float>& stereo, const std::vector<float>& sound,
    std::size_t cycle_frames, std::size_t xruns) {
  // A stretch of the recording is placed in the sound by this many frames
  // (or by all that is left of the sound, at its end).
  constexpr std::size_t kPlacedBy = 16;
  const std::size_t frames = stereo.size() / 2;
  // How many frames from recorded frame r on equal, on both channels, the
  // sound from o on.
  const auto matching = [&](std::size_t r, std::size_t o) {
    std::size_t n = 0;
    while (r + n < frames && o + n < sound.size() &&
           stereo[2 * (r + n)] == sound[o + n] &&
           stereo[2 * (r + n) + 1] == sound[o + n]) {
      ++n;
    }
    return n;
  };
  const auto placed = [&](std::size_t r, std::size_t o) {
    return matching(r, o) >= std::min(kPlacedBy, sound.size() - o);
  };
  std::size_t next = 0;  // the sound's first frame not heard yet
  std::size_t heard_frames = 0;
  std::size_t repeated_cycles = 0;
  for (std::size_t r = 0; r < frames;) {
    if (stereo[2 * r] != stereo[2 * r + 1]) {
      return testing::AssertionFailure()
             << "the channels differ at recorded frame " << r;
    }
    if (stereo[2 * r] == 0) {
      ++r;
      continue;
    }
    // The cycle just heard, heard again whole in the recorder's next cycle.
    if (r % cycle_frames == 0 && next >= cycle_frames &&
        matching(r, next - cycle_frames) >= cycle_frames &&
        repeated_cycles < xruns) {
      ++repeated_cycles;
      r += cycle_frames;
      continue;
    }
    std::size_t o = next;
    while (o < sound.size() && !placed(r, o)) ++o;
    if (o == sound.size()) {
      for (std::size_t earlier = 0; earlier < next; ++earlier) {
        if (placed(r, earlier)) {
          return testing::AssertionFailure()
                 << "frame " << earlier << " of " << sound.size()
                 << " heard again at recorded frame " << r
                 << ", after the sound was heard to frame " << next;
        }
      }
      return testing::AssertionFailure()
             << "recorded frame " << r << " is not the sound";
    }
    const std::size_t n = matching(r, o);
    heard_frames += n;
    next = o + n;
    r += n;
  }
  if (heard_frames == 0) return testing::AssertionFailure() << "nothing heard";
  if (sound.size() - heard_frames > xruns * cycle_frames) {
    return testing::AssertionFailure()
           << sound.size() - heard_frames << " of " << sound.size()
           << " frames missing, more than " << xruns << " skipped cycles'";
  }
  return testing::AssertionSuccess();
}

// The judge of tries with skipped cycles, on made-up recordings in cycles
// of 256 frames: what it must let pass (gaps of whole cycles, a late
// client's cycle heard twice) and what it must not (the end heard again,
// anything else, more lost or repeated than the xruns could).
TEST(HeardInOrderTest, JudgesGapsReplaysAndStrayFrames) {
  constexpr std::size_t kCycle = 256;
  std::vector<float> sound;
  for (int i = 0; i < 2000; ++i) {
    sound.push_back(static_cast<float>(std::sin(0.0731 * i + 0.5)) / 4);
  }
  const auto stereo = [](const std::vector<float>& mono) {
    std::vector<float> both;
    for (float sample : mono) both.insert(both.end(), {sample, sample});
    return both;
  };
  const auto silence = [](std::size_t frames) {
    return std::vector<float>(frames, 0.0f);
  };
  const auto join = [](std::initializer_list<std::vector<float>> parts) {
    std::vector<float> all;
    for (const auto& part : parts) {
      all.insert(all.end(), part.begin(), part.end());
    }
    return all;
  };
  const auto part = [&](std::size_t from, std::size_t to) {
    return std::vector<float>(sound.begin() + from, sound.begin() + to);
  };
  // The sound starts on a cycle; its last cycle holds frames 1792 to 2000
  // and 48 frames of silence.
  const std::vector<float> lead = silence(kCycle);
  const std::vector<float> tail = silence(kCycle);
  struct Case {
    const char* name;
    std::vector<float> mono;
    std::size_t xruns;
    bool passes;
  };
  const Case cases[] = {
      {"whole", join({lead, sound, tail}), 0, true},
      {"a cycle skipped",
       join({lead, part(0, 768), part(1024, 2000), tail}), 1, true},
      {"the end skipped", join({lead, part(0, 1792), tail}), 1, true},
      {"a late client's cycle heard twice",
       join({lead, part(0, 768), part(512, 768), part(768, 2000), tail}), 1,
       true},
      {"more lost than skipped",
       join({lead, part(0, 768), part(1280, 2000), tail}), 1, false},
      {"a cycle heard twice without an xrun",
       join({lead, part(0, 768), part(512, 768), part(768, 2000), tail}), 0,
       false},
      {"a cycle heard twice off the server's cycles",
       join({silence(100), part(0, 768), part(512, 768), part(768, 2000),
             tail}),
       1, false},
      {"the end heard again",
       join({lead, sound, silence(48), part(1792, 2000), tail}), 2, false},
      {"a gap, then the end heard again",
       join({lead, part(0, 768), part(1024, 2000), part(1900, 2000)}), 2,
       false},
      {"a stray frame after it", join({lead, sound, tail, {0.5f}}), 1, false},
      {"nothing", tail, 16, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(static_cast<bool>(HeardInOrderOnceThenOnlySilence(
                  stereo(c.mono), sound, kCycle, c.xruns)),
              c.passes)
        << c.name;
  }
  std::vector<float> crossed = stereo(join({lead, sound}));
  crossed[2 * 400 + 1] = 0.25f;
  EXPECT_FALSE(HeardInOrderOnceThenOnlySilence(crossed, sound, kCycle, 1));
}

using ListeningParam = std::tuple<Wiring, Sound>;

class ListeningTest : public testing::TestWithParam<ListeningParam> {
 protected:
  static void TearDownTestSuite() { sink_.reset(); }

  // One server at a time, kept for the tests of the same set-up.
  void SetUp() override {
    if (!MissingServerProgram(SinkServer::kJack).empty()) {
      GTEST_SKIP() << "no JACK server";
    }
    const Wiring& wiring = std::get<0>(GetParam());
    if (sink_ && sink_wiring_ == wiring.name) return;
    sink_.reset();
    auto sink = std::make_unique<Sink>(SinkServer::kJack);
    std::vector<std::string> options = {"--playback-to", kRecorderClient,
                                        "--period",
                                        std::to_string(wiring.period)};
    if (wiring.one_port) options.push_back("--one-port");
    ASSERT_TRUE(sink->Start(options));
    sink_ = std::move(sink);
    sink_wiring_ = wiring.name;
  }

  // The sound's samples as the program should play them, its WAV file
  // written where needed.
  static std::vector<float> Expected(const Sound& sound) {
    if (sound.frequency > 0) {
      return HeardSamples(ToneCommandBytes(
          sound.frequency, static_cast<float>(sound.milliseconds) / 1000));
    }
    const std::vector<std::uint8_t> bytes = SineBytes(sound.milliseconds);
    WriteFileBytes(sink_->dir() / sound.args.back(),
                   MakeWav(1, 1, 44100, 16, bytes));
    return HeardSamples(bytes);
  }

  // Plays the sound with the recorder taking the playback, and returns
  // what the recorder heard (stereo floats) and the server's cycle.
  static void Listen(const Wiring& wiring, const Sound& sound, RunResult* run,
                     std::vector<float>* heard, std::size_t* cycle_frames) {
    JackRecorder recorder(CHIME_JACK_RECORDER, *sink_);
    ASSERT_TRUE(recorder.WaitUntilReady());
    *cycle_frames = recorder.cycle_frames();
    *run = RunProgram(sound.args, sink_->PlayerOptions(10));
    // Whatever the server would still play after the exit is heard too.
    std::this_thread::sleep_for(200ms);
    JackRecording recording;
    ASSERT_TRUE(recorder.Stop(&recording));
    *heard = std::move(recording.stereo);
    if (wiring.one_port) {
      EXPECT_TRUE(FirstPortOnly(heard));
    }
  }

  // A server that is not scheduled in time (under full load, or where it
  // may not run in real time) skips cycles, which leaves gaps in any
  // client's sound; a last try with an xrun is then judged by the order of
  // what was heard.
  static void ListenRounds(const ListeningParam& param, int rounds) {
    const auto& [wiring, sound] = param;
    const std::vector<float> expected = Expected(sound);
    int spare_tries = kSpareTries;
    for (int round = 0; round < rounds; ++round) {
      for (int attempt = 1;; ++attempt) {
        const int xruns_before = sink_->Xruns();
        RunResult run;
        std::vector<float> heard;
        std::size_t cycle_frames = 0;
        ASSERT_NO_FATAL_FAILURE(
            Listen(wiring, sound, &run, &heard, &cycle_frames));
        ExpectQuietSuccess(run);
        const int xruns = sink_->Xruns() - xruns_before;
        const bool xrun = xruns != 0;
        testing::AssertionResult result =
            SoundThenOnlySilence(heard, expected);
        if (!result && xrun && attempt == kTries) {
          result = HeardInOrderOnceThenOnlySilence(
              heard, expected, cycle_frames, static_cast<std::size_t>(xruns));
        }
        const bool again =
            !result && attempt < kTries && (xrun || spare_tries > 0);
        if (!again) {
          EXPECT_TRUE(result) << "round " << round + 1 << ", try " << attempt;
          break;
        }
        if (!xrun) {
          --spare_tries;
          std::cout << "round " << round + 1 << ", try " << attempt
                    << " made again without an xrun: " << result.message()
                    << "\n";
        }
      }
    }
  }

  static inline std::unique_ptr<Sink> sink_;
  static inline std::string sink_wiring_;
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
  if (kSanitized) {
    GTEST_SKIP() << "a sanitized player under full load";
  }
  const unsigned cpus = std::max(1u, std::thread::hardware_concurrency());
  BackgroundProcess load(
      {"stress-ng", "--cpu", std::to_string(cpus), "--timeout", "120"},
      LoadOptions());
  ASSERT_TRUE(load.Started());
  std::this_thread::sleep_for(300ms);
  ListenRounds(GetParam(), kRoundsUnderLoad);
}

INSTANTIATE_TEST_SUITE_P(
    Jack, ListeningTest,
    testing::Combine(
        testing::ValuesIn(kWirings),
        testing::Values(
            Sound{"Tone100ms", {"play", "tone", "440,100"}, 440, 100},
            Sound{"Tone200ms", {"play", "tone", "440,200"}, 440, 200},
            Sound{"Tone1s", {"play", "tone", "1000,1000"}, 1000, 1000},
            Sound{"Wav50ms", {"play", "wav", "W50.WAV"}, 0, 50},
            Sound{"Wav200ms", {"play", "wav", "W200.WAV"}, 0, 200})),
    [](const testing::TestParamInfo<ListeningParam>& info) {
      return std::string(std::get<0>(info.param).name) +
             std::get<1>(info.param).name;
    });

}  // namespace
}  // namespace chime::testing_support

#endif  // CHIME_JACK_RECORDER
