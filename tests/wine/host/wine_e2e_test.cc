// chime.exe end to end under Wine, on a paced JACK server: what it plays
// arrives bit-exact with only silence around it, it ends soon after its last
// frame is heard, and every run exits 0 with nothing on stdout or stderr.
//
// Wine's ALSA driver mixes in 32-bit float stereo at the device's rate; on
// the JACK dummy server at 44100 Hz (scripts/sinks/jack-sink.sh --duplex) a
// 44100 Hz sound arrives bit-exact: a 16-bit sample s as s/32768, an 8-bit
// sample u as (u-128)/128, mono on both channels. The ALSA file plugin in
// front of JACK records what Wine writes, which starts with the silence Wine
// plays from DirectSoundCreate on, so a capture is compared after aligning
// it on its first frame that is not silent. The tone's samples come from the
// Windows build's own synthesizer (dump_tone.exe), whose sine may differ
// from glibc's.
//
// Output goes to files, not pipes: Wine's desktop process, which starts with
// the program's hidden window, and its services inherit the handles and
// outlive the program. The tests use a Wine prefix of their own, keep its
// server running while they run and stop it at the end, so that they never
// stop another test's Wine programs.
//
// ctest runs one group at a time, each in a process of its own: a group is
// a suite's name, or for a table of cases the name it is instantiated
// under (tests/wine/CMakeLists.txt lists the groups).
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/harness.h"
#include "support/jack_recording.h"
#include "support/sink.h"
#include "support/wav_bytes.h"

namespace chime {
namespace {

using namespace std::chrono_literals;
using testing_support::CaptureHome;
using testing_support::ExpectQuietSuccess;
using testing_support::InheritedEnv;
using testing_support::Noise;
using testing_support::ReadFileBytes;
using testing_support::RunOptions;
using testing_support::RunProgram;
using testing_support::RunResult;
using testing_support::WriteFileBytes;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;
using Env = std::map<std::string, std::string>;
namespace fs = std::filesystem;

constexpr char kChime[] = CHIME_BINARY;
constexpr char kTools[] = CHIME_WINDOWS_TOOLS;
constexpr char kScriptedDsound[] = CHIME_SCRIPTED_DSOUND;
constexpr char kPrefix[] = CHIME_WINE_PREFIX;
constexpr char kRecorder[] = CHIME_JACK_RECORDER;
constexpr char kPrefixScript[] =
    CHIME_SOURCE_DIR "/scripts/wine/wine-prefix.sh";
constexpr char kWine[] = "/usr/lib/wine/wine64";
constexpr int kRate = 44100;
constexpr double kRunTimeout = 30;
// What a play of nothing may take: Wine starts its desktop process for the
// hidden window and its audio driver for DirectSoundCreate.
constexpr double kNothingSeconds = 4.0;

struct Frame {
  float left;
  float right;
  bool operator==(const Frame&) const = default;
};

bool Silent(const Frame& frame) { return frame == Frame{0.0f, 0.0f}; }

// The index of the first frame that is not silent, or frames.size().
std::size_t FirstSound(const std::vector<Frame>& frames) {
  return std::find_if_not(frames.begin(), frames.end(), Silent) -
         frames.begin();
}

std::string Describe(const Frame& frame) {
  std::ostringstream text;
  text.precision(9);
  text << "(" << frame.left << ", " << frame.right << ")";
  return text.str();
}

double SecondsSince(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

// The environment of the test process, as the Wine programs should see it.
Env WineEnv() {
  Env env = InheritedEnv();
  env["WINEPREFIX"] = kPrefix;
  env["WINEDEBUG"] = "-all";
  env["WINEDLLOVERRIDES"] = "mscoree,mshtml=";
  return env;
}

// chime upper-cases what it is given, and Wine finds a name on its Z:
// drive in any case only where no directory of the upper-case name exists:
// a /TMP that anything else on the machine made hides /tmp. So the sink's
// directory is also the tests' own drive S: in their own prefix, and the
// files in it are named through that drive.
fs::path& SinkDriveDir() {
  static fs::path dir;
  return dir;
}

void MapSinkDrive(const fs::path& dir) {
  const fs::path drive = fs::path(kPrefix) / "dosdevices" / "s:";
  fs::remove(drive);
  fs::create_directory_symlink(fs::canonical(dir), drive);
  SinkDriveDir() = fs::canonical(dir);
}

std::string WindowsPath(const fs::path& path) {
  const fs::path absolute = fs::absolute(path).lexically_normal();
  const fs::path relative = absolute.lexically_relative(SinkDriveDir());
  std::string text;
  if (!SinkDriveDir().empty() && !relative.empty() &&
      *relative.begin() != "..") {
    text = "S:";
    if (relative != ".") text += "/" + relative.string();
  } else {
    text = "Z:" + absolute.string();
  }
  std::replace(text.begin(), text.end(), '/', '\\');
  return text;
}

std::string AsciiLower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

std::string AsciiUpper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

// A program of the Windows build under Wine, its output in files.
RunResult RunWine(const fs::path& program, const std::vector<std::string>& args,
                  const Env& env, const fs::path& cwd,
                  double timeout = kRunTimeout) {
  RunOptions options;
  options.env = env;
  options.prefix = {kWine};
  options.program = program;
  options.cwd = cwd;
  options.timeout_seconds = timeout;
  options.output_to_files = true;
  return RunProgram(args, options);
}

// scripts/wine/wine-prefix.sh with args.
RunResult RunPrefixScript(const std::vector<std::string>& args,
                          double timeout) {
  RunOptions options;
  options.env = InheritedEnv();
  options.program = kPrefixScript;
  options.timeout_seconds = timeout;
  // The Wine prefix's server and services keep whatever handles they get.
  options.output_to_files = true;
  return RunProgram(args, options);
}

bool Succeeded(const RunResult& run) {
  return run.exited && run.exit_code == 0;
}

// 32-bit float stereo, as Wine mixes it; a partial frame at the end is cut.
std::vector<Frame> FloatFrames(const Bytes& raw) {
  std::vector<Frame> frames(raw.size() / sizeof(Frame));
  std::memcpy(frames.data(), raw.data(), frames.size() * sizeof(Frame));
  return frames;
}

// Interleaved stereo samples as frames; an odd sample at the end is cut.
std::vector<Frame> StereoFrames(const std::vector<float>& stereo) {
  std::vector<Frame> frames;
  for (std::size_t i = 0; i + 1 < stereo.size(); i += 2) {
    frames.push_back({stereo[i], stereo[i + 1]});
  }
  return frames;
}

// The 16-bit sample an A-law (tag 6) or mu-law code stands for, as ALSA's
// plug layer decodes it: G.711's decoder output value, of 13 bits for
// A-law (times 8), of 14 for mu-law (times 4). Sent inverted, a code is
// then a sign (set: positive), a segment and a step within it.
float G711Sample(int tag, std::uint8_t code) {
  const unsigned bits = code ^ (tag == 6 ? 0x55u : 0x7Fu);
  const int segment = (bits >> 4) & 7;
  const int step = bits & 15;
  int value;
  if (tag == 6) {
    const int size = segment == 0 ? 2 : 1 << segment;
    const int start = segment == 0 ? 0 : 16 << segment;
    value = 8 * (start + size * step + size / 2);
  } else {
    value = 4 * ((33 << segment) - 33 + (2 << segment) * step);
  }
  return ((bits & 0x80) != 0 ? value : -value) / 32768.0f;
}

// The frames a WAV's sample data arrives as on the sink.
std::vector<Frame> FramesFromWavData(const Bytes& data, int channels, int bits,
                                     int tag = 1) {
  std::vector<float> samples;
  const std::size_t width = bits / 8;
  for (std::size_t i = 0; i + width <= data.size(); i += width) {
    const std::uint8_t* p = data.data() + i;
    if (tag == 6 || tag == 7) {
      samples.push_back(G711Sample(tag, p[0]));
    } else if (tag == 3) {
      float value;
      std::memcpy(&value, p, sizeof value);
      samples.push_back(value);
    } else if (bits == 8) {
      samples.push_back((p[0] - 128) / 128.0f);
    } else if (bits == 16) {
      samples.push_back(static_cast<std::int16_t>(p[0] | p[1] << 8) / 32768.0f);
    } else {
      const std::int32_t value =
          static_cast<std::int32_t>(static_cast<std::uint32_t>(p[0]) << 8 |
                                    static_cast<std::uint32_t>(p[1]) << 16 |
                                    static_cast<std::uint32_t>(p[2]) << 24) >>
          8;
      samples.push_back(value / 8388608.0f);
    }
  }
  std::vector<Frame> frames;
  for (std::size_t i = 0; i + channels <= samples.size(); i += channels) {
    frames.push_back({samples[i], samples[i + channels - 1]});
  }
  return frames;
}

Bytes FloatSamples(std::size_t count, unsigned seed) {
  std::mt19937 generator(seed);
  std::uniform_real_distribution<float> sample(-0.9f, 0.9f);
  Bytes data(count * sizeof(float));
  for (std::size_t i = 0; i < count; ++i) {
    const float value = sample(generator);
    std::memcpy(data.data() + i * sizeof value, &value, sizeof value);
  }
  return data;
}

// The capture holds expected, aligned on its first frame that is not
// silent, and silence everywhere else.
void ExpectExactly(const std::vector<Frame>& captured,
                   const std::vector<Frame>& expected) {
  const std::size_t lead = FirstSound(expected);
  ASSERT_LT(lead, expected.size()) << "the expected sound is all silence";
  const std::size_t first = FirstSound(captured);
  ASSERT_LT(first, captured.size()) << "nothing but silence was captured";
  ASSERT_GE(first, lead) << "the capture starts inside the sound";
  const std::size_t start = first - lead;
  ASSERT_GE(captured.size() - start, expected.size())
      << "the capture ends inside the sound";
  std::size_t mismatches = 0;
  std::size_t first_mismatch = 0;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    if (captured[start + i] == expected[i]) continue;
    if (mismatches++ == 0) first_mismatch = i;
  }
  EXPECT_EQ(mismatches, 0u)
      << "frames differ, first at " << first_mismatch << ": captured "
      << Describe(captured[start + first_mismatch]) << ", expected "
      << Describe(expected[first_mismatch]);
  const auto sound_end = captured.begin() + start + expected.size();
  EXPECT_TRUE(std::all_of(captured.begin(), captured.begin() + start, Silent) &&
              std::all_of(sound_end, captured.end(), Silent))
      << "sound outside the expected frames";
}

// libjack's words when the server refuses a client: Wine's ALSA driver
// then finds no device, the program plays nothing, and libjack has printed
// on the program's stderr. Seen on loaded machines while other JACK servers
// ran (all share one registry in /dev/shm): the run tells nothing of the
// program, so it is made again, up to three times in all, and the log says
// so.
bool JackRefusedClient(const RunResult& run) {
  const auto refused = [](const std::string& text) {
    const std::size_t open = text.find("Cannot open ");
    return open != std::string::npos &&
           text.find(" client", open) != std::string::npos;
  };
  return refused(run.err) || refused(run.out);
}

template <typename Run>
RunResult UnlessRefused(const Run& run) {
  constexpr int kTries = 3;
  for (int attempt = 1;; ++attempt) {
    RunResult result = run();
    if (!JackRefusedClient(result) || attempt == kTries) {
      if (attempt > 1) {
        testing::Test::RecordProperty("jack_refused_tries",
                                      std::to_string(attempt - 1));
      }
      return result;
    }
    std::cout << "JACK refused the program's client (try " << attempt
              << " of " << kTries << "), so it is played again; libjack said: "
              << result.err.substr(0, 300) << "\n";
  }
}

// Whether heard holds expected, aligned on its first frame that is not
// silent, and silence everywhere else (ExpectExactly says how it does not).
bool HeardExactly(const std::vector<Frame>& heard,
                  const std::vector<Frame>& expected) {
  const std::size_t lead = FirstSound(expected);
  const std::size_t first = FirstSound(heard);
  if (lead == expected.size() || first == heard.size() || first < lead) {
    return false;
  }
  const std::size_t start = first - lead;
  if (heard.size() - start < expected.size()) return false;
  const auto sound_end = heard.begin() + start + expected.size();
  return std::equal(expected.begin(), expected.end(), heard.begin() + start) &&
         std::all_of(sound_end, heard.end(), Silent);
}

// A private JACK server on the dummy driver, paced like a device, and the
// environment that makes it ALSA's default device for Wine; stopped when
// this goes.
struct Sink {
  testing_support::Sink jack{testing_support::SinkServer::kJack};
  fs::path dir = jack.dir();
  Env env;  // Wine's, and the sink's

  fs::path capture_path() const { return dir / "capture.raw"; }
  std::vector<Frame> Captured() const {
    return FloatFrames(ReadFileBytes(capture_path()));
  }

  // chime.exe with args, as Wine quotes them.
  RunResult Play(const std::vector<std::string>& args,
                 double timeout = kRunTimeout) const {
    return UnlessRefused([&] {
      fs::remove(capture_path());
      return RunWine(kChime, args, env, dir, timeout);
    });
  }

  // chime.exe started by launch.exe with exactly this command line.
  RunResult Launch(const std::string& command_line) const {
    Env launch_env = env;
    launch_env["CHIME_COMMAND_LINE"] = command_line;
    return UnlessRefused([&] {
      fs::remove(capture_path());
      return RunWine(fs::path(kTools) / "launch.exe", {WindowsPath(kChime)},
                     launch_env, dir);
    });
  }

  void ToneFrames(int frequency, int milliseconds,
                  std::vector<Frame>* frames) const {
    const fs::path path = dir / "tone.raw";
    const RunResult made =
        RunWine(fs::path(kTools) / "dump_tone.exe",
                {std::to_string(frequency), std::to_string(milliseconds),
                 WindowsPath(path)},
                env, dir);
    ASSERT_TRUE(Succeeded(made)) << "dump_tone.exe failed: " << made.err;
    *frames = FramesFromWavData(ReadFileBytes(path), 1, 16);
  }

  fs::path Write(const std::string& name, const Bytes& data) const {
    const fs::path path = dir / name;
    WriteFileBytes(path, data);
    return path;
  }
};

// One sink for each suite, its tests one after another.
class SinkTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { StartSink({}); }
  static void TearDownTestSuite() {
    delete sink_;
    sink_ = nullptr;
  }

  static void StartSink(const std::vector<std::string>& options) {
    sink_ = new Sink;
    std::vector<std::string> args = {"--duplex"};
    args.insert(args.end(), options.begin(), options.end());
    ASSERT_TRUE(sink_->jack.Start(args));
    MapSinkDrive(sink_->dir);
    sink_->env = WineEnv();
    for (const auto& [key, value] : sink_->jack.env()) sink_->env[key] = value;
  }

  static const Sink& sink() { return *sink_; }

 private:
  static inline Sink* sink_ = nullptr;
};

struct ToneCase {
  std::string name;
  std::vector<std::string> args;
  int frequency;
  int milliseconds;
  std::size_t frames;  // what the synthesizer must make of it
};

void PrintTo(const ToneCase& c, std::ostream* out) { *out << c.name; }

class ToneCommandTest : public SinkTest,
                        public testing::WithParamInterface<ToneCase> {};

TEST_P(ToneCommandTest, PlaysExactlyTheSynthesizersSamples) {
  const ToneCase& c = GetParam();
  std::vector<Frame> expected;
  ASSERT_NO_FATAL_FAILURE(
      sink().ToneFrames(c.frequency, c.milliseconds, &expected));
  ASSERT_EQ(expected.size(), c.frames);
  const RunResult run = sink().Play(c.args);
  ExpectQuietSuccess(run);
  ExpectExactly(sink().Captured(), expected);
}

INSTANTIATE_TEST_SUITE_P(
    ToneTest, ToneCommandTest,
    testing::Values(
        ToneCase{"Plain", {"play", "tone", "440,200"}, 440, 200, 8820},
        ToneCase{"WordsInAnyCase",
                 {"Play", "TONE", "1000", ",", "125"},
                 1000,
                 125,
                 5512}),
    [](const auto& info) { return info.param.name; });

struct WavFileCase {
  std::string name;  // the file's name on disk, in capitals
  int channels;
  int bits;
  int tag;
  bool extensible;
  std::size_t frames;
  bool typed_in_lower_case;  // the whole path, on the command line
  unsigned seed;
};

void PrintTo(const WavFileCase& c, std::ostream* out) { *out << c.name; }

class WavFileTest : public SinkTest,
                    public testing::WithParamInterface<WavFileCase> {};

TEST_P(WavFileTest, PlaysBitExact) {
  const WavFileCase& c = GetParam();
  const std::size_t samples = c.frames * c.channels;
  const Bytes data = c.tag == 3 ? FloatSamples(samples, c.seed)
                                : Noise(samples * c.bits / 8, c.seed);
  const auto channels = static_cast<std::uint16_t>(c.channels);
  const auto bits = static_cast<std::uint16_t>(c.bits);
  const auto tag = static_cast<std::uint16_t>(c.tag);
  const fs::path path = sink().Write(
      c.name + ".WAV",
      c.extensible
          ? testing_support::MakeExtensibleWav(channels, bits, tag, kRate,
                                               data)
          : testing_support::MakeWav(tag, channels, kRate, bits, data));
  const std::string typed = WindowsPath(path);
  const RunResult run = sink().Play(
      {"play", "wav", c.typed_in_lower_case ? AsciiLower(typed) : typed});
  ExpectQuietSuccess(run);
  ExpectExactly(sink().Captured(),
                FramesFromWavData(data, c.channels, c.bits, c.tag));
}

// The PCM cases are not a whole number of the mixer's periods long.
INSTANTIATE_TEST_SUITE_P(
    WavTest, WavFileTest,
    testing::Values(
        WavFileCase{"MONO8", 1, 8, 1, false, 7919, true, 108},
        WavFileCase{"STEREO8", 2, 8, 1, false, 7919, true, 208},
        WavFileCase{"MONO16", 1, 16, 1, false, 7919, true, 116},
        WavFileCase{"STEREO16", 2, 16, 1, false, 7919, true, 216},
        WavFileCase{"STEREO24", 2, 24, 1, false, 3001, false, 24},
        WavFileCase{"FLOAT32", 2, 32, 3, false, 3001, false, 32},
        WavFileCase{"EXTENSIBLE16", 2, 16, 1, true, 3001, false, 16},
        WavFileCase{"EXTENSIBLEFLOAT32", 2, 32, 3, true, 3001, false, 33},
        WavFileCase{"ALAW", 1, 8, 6, false, 7919, true, 106},
        WavFileCase{"MULAW", 2, 8, 7, false, 7919, false, 107}),
    [](const auto& info) { return info.param.name; });

// A 16-bit mono WAV in a folder of the sink's directory, named on an exact
// command line: the directory's Windows path comes between before and after.
struct CommandLineCase {
  std::string name;
  std::string folder;
  std::string file;
  std::string before;
  std::string after;
  unsigned seed;  // each file's samples differ, so a wrong file shows
};

void PrintTo(const CommandLineCase& c, std::ostream* out) { *out << c.name; }

class CommandLineTest : public SinkTest,
                        public testing::WithParamInterface<CommandLineCase> {};

TEST_P(CommandLineTest, PlaysTheFileItNames) {
  const CommandLineCase& c = GetParam();
  const Bytes data = Noise(2 * 4410, c.seed);
  fs::create_directories(sink().dir / c.folder);
  sink().Write(c.folder + "/" + c.file,
               testing_support::MakeWav(1, 1, kRate, 16, data));
  const RunResult run =
      sink().Launch(c.before + WindowsPath(sink().dir) + c.after);
  ExpectQuietSuccess(run);
  ExpectExactly(sink().Captured(), FramesFromWavData(data, 1, 16));
}

// Names beyond ASCII are typed in lower case: "ÉTÉ Ж.WAV" as "été ж.wav",
// and a character beyond the BMP, U+1F3B5.
INSTANTIATE_TEST_SUITE_P(
    WavTest, CommandLineTest,
    testing::Values(
        CommandLineCase{"QuotedPathWithSpaces", "MY SOUNDS", "BEEP.WAV",
                        "chime play  wav \"", "\\MY SOUNDS\\beep.wav\"", 7},
        CommandLineCase{"NameBeyondAscii", "MY SOUNDS",
                        "\u00c9T\u00c9 \u0416.WAV", "chime play  wav \"",
                        "\\MY SOUNDS\\\u00e9t\u00e9 \u0436.wav\"", 17},
        CommandLineCase{"NameBeyondTheBmp", "MY SOUNDS", "\U0001F3B5.WAV",
                        "chime play  wav \"", "\\MY SOUNDS\\\U0001F3B5.wav\"",
                        27},
        CommandLineCase{"QuotesInsideAWordGroupAndAreDropped", "A B", "C D.WAV",
                        "chime p\"lay\" wav ", "\\\"a b\"\\\"c d\".wav", 8}),
    [](const auto& info) { return info.param.name; });

struct UnplayableCase {
  std::string name;
  std::string typed;    // empty: an empty argument
  Bytes (*contents)();  // of the file typed, in capitals; null: none
};

void PrintTo(const UnplayableCase& c, std::ostream* out) { *out << c.name; }

class UnplayableWavTest : public SinkTest,
                          public testing::WithParamInterface<UnplayableCase> {};

TEST_P(UnplayableWavTest, PlaysNothingAtOnce) {
  const UnplayableCase& c = GetParam();
  std::string typed;
  if (!c.typed.empty()) {
    if (c.contents != nullptr) sink().Write(AsciiUpper(c.typed), c.contents());
    typed = WindowsPath(sink().dir / c.typed);
  }
  const RunResult run = sink().Play({"play", "wav", typed});
  ExpectQuietSuccess(run);
  EXPECT_LT(run.seconds, kNothingSeconds);
  const std::vector<Frame> captured = sink().Captured();
  EXPECT_TRUE(std::all_of(captured.begin(), captured.end(), Silent));
}

INSTANTIATE_TEST_SUITE_P(
    WavTest, UnplayableWavTest,
    testing::Values(UnplayableCase{"Missing", "missing.wav", nullptr},
                    UnplayableCase{"NotRiff", "text.wav",
                                   [] {
                                     const std::string text =
                                         "not a RIFF file at all";
                                     Bytes data;
                                     for (int i = 0; i < 100; ++i) {
                                       data.insert(data.end(), text.begin(),
                                                   text.end());
                                     }
                                     return data;
                                   }},
                    UnplayableCase{"BigEndianRifx", "rifx.wav",
                                   [] {
                                     Bytes wav = testing_support::MakeWav(
                                         1, 1, kRate, 16, Noise(400, 3));
                                     std::memcpy(wav.data(), "RIFX", 4);
                                     return wav;
                                   }},
                    UnplayableCase{"EmptyName", "", nullptr}),
    [](const auto& info) { return info.param.name; });

using StoppedServerTest = SinkTest;

// The play cursor stops with the server, and the release of DirectSound
// would wait for it to run again: neither may hold the program for long.
TEST_F(StoppedServerTest, MidPlayDoesNotKeepTheProgram) {
  constexpr double kUntilTheToneStarts = 20;
  // Nothing older than this run may count as its tone.
  fs::remove(sink().capture_path());
  auto play = std::async(std::launch::async, [] {
    return sink().Play({"play", "tone", "440,8000"},
                       kUntilTheToneStarts + kRunTimeout);
  });
  const auto deadline =
      Clock::now() + std::chrono::duration<double>(kUntilTheToneStarts);
  for (;;) {
    const std::vector<Frame> captured = sink().Captured();
    const auto last_tenth =
        captured.end() - std::min<std::ptrdiff_t>(captured.size(), kRate / 10);
    if (!std::all_of(last_tenth, captured.end(), Silent)) break;
    ASSERT_LT(Clock::now(), deadline) << "the tone never started";
    std::this_thread::sleep_for(50ms);
  }
  struct Resume {
    ~Resume() { sink().jack.Command("resume"); }
  } resume;
  ASSERT_TRUE(sink().jack.Command("pause"));
  const auto paused = Clock::now();
  const RunResult run = play.get();
  const double seconds = SecondsSince(paused, run.ended);
  RecordProperty("seconds_from_pause_to_exit", std::to_string(seconds));
  ExpectQuietSuccess(run);
  // The stall limit, then as long again for the release.
  EXPECT_LT(seconds, 6.5);
}

struct NoDeviceCase {
  std::string name;
  std::vector<std::string> args;
};

void PrintTo(const NoDeviceCase& c, std::ostream* out) { *out << c.name; }

class NoDevicePlayTest : public testing::TestWithParam<NoDeviceCase> {};

TEST_P(NoDevicePlayTest, EndsPromptly) {
  CaptureHome home;
  // The default device names a card that does not exist, and no sound
  // server is configured: DirectSoundCreate finds no device.
  home.WriteAsoundrc(
      "pcm.!default { type hw card 37 }\nctl.!default { type hw card 37 }\n");
  Env env = WineEnv();
  env["HOME"] = home.dir().string();
  env["XDG_CONFIG_HOME"] = home.dir().string();
  env["PULSE_SERVER"] = "unix:" + (home.dir() / "none").string();
  env["JACK_NO_START_SERVER"] = "1";
  const RunResult run = RunWine(kChime, GetParam().args, env, home.dir());
  ExpectQuietSuccess(run);
  EXPECT_LT(run.seconds, kNothingSeconds);
}

INSTANTIATE_TEST_SUITE_P(
    NoDeviceTest, NoDevicePlayTest,
    testing::Values(NoDeviceCase{"Tone", {"play", "tone", "440,200"}},
                    NoDeviceCase{"Wav", {"play", "wav", "x.wav"}}),
    [](const auto& info) { return info.param.name; });

// The capture holds expected in order, aligned on its first frame that is
// not silent, in pieces parted by runs of silence (where the buffer stopped
// and was played on), and silence everywhere else. *gaps counts those runs
// and *heard the frames of expected that arrived: all of them, or fewer
// when the sound was cut after a piece (or the capture ends there).
void ExpectPiecesInOrder(const std::vector<Frame>& captured,
                         const std::vector<Frame>& expected, std::size_t* gaps,
                         std::size_t* heard) {
  *gaps = 0;
  *heard = 0;
  const std::size_t lead = FirstSound(expected);
  ASSERT_LT(lead, expected.size()) << "the expected sound is all silence";
  const std::size_t first = FirstSound(captured);
  ASSERT_LT(first, captured.size()) << "nothing but silence was captured";
  ASSERT_GE(first, lead) << "the capture starts inside the sound";
  std::size_t at = first - lead;
  std::size_t next = 0;  // of expected
  while (true) {
    while (next < expected.size() && at < captured.size() &&
           captured[at] == expected[next]) {
      ++next;
      ++at;
    }
    if (next == expected.size() || at == captured.size()) break;
    // Where they part, the capture is silent and the sound is not.
    ASSERT_TRUE(Silent(captured[at]))
        << "frames differ at " << next << ": captured "
        << Describe(captured[at]) << ", expected " << Describe(expected[next]);
    const auto resumed =
        std::find_if_not(captured.begin() + at, captured.end(), Silent);
    if (resumed == captured.end()) break;  // cut here
    ++*gaps;
    at = resumed - captured.begin();
  }
  *heard = next;
  EXPECT_TRUE(std::all_of(captured.begin() + at, captured.end(), Silent))
      << "sound after the expected frames";
}

// What a play through the scripted DirectSound must show on the sink.
enum class Heard {
  kNothing,            // no sound, at once
  kWhole,              // every frame, without a gap
  kWholeAfterGap,      // every frame in order, with one gap where it stopped
  kCutAfterThreeGaps,  // the frames in order until it stopped a fourth time
  kAnything,           // a cut sound, as long as the program ends
};

struct ScriptedCase {
  std::string name;
  std::string script;  // CHIME_SCRIPTED_DSOUND
  Heard heard;
};

void PrintTo(const ScriptedCase& c, std::ostream* out) { *out << c.name; }

// chime.exe beside the test DSOUND.DLL (tests/wine/scripted_dsound_win.cc)
// in a folder of its own, which it loads instead of Wine's own
// (dsound=n,b); that one forwards to Wine's DirectSound but for the fault
// its script injects. A 16-bit mono WAV of noise plays, so that every frame
// can be told from silence and from every other.
class ScriptedDirectSoundPlayTest
    : public SinkTest,
      public testing::WithParamInterface<ScriptedCase> {
 protected:
  static constexpr double kSoundSeconds = 0.6;

  static void SetUpTestSuite() {
    SinkTest::SetUpTestSuite();
    const fs::path folder = sink().dir / "scripted";
    fs::create_directories(folder);
    fs::copy_file(kChime, folder / "chime.exe");
    fs::copy_file(kScriptedDsound, folder / "dsound.dll");
  }
};

TEST_P(ScriptedDirectSoundPlayTest, EndsQuietlyWithinItsBound) {
  const ScriptedCase& c = GetParam();
  const Bytes data =
      Noise(2 * static_cast<std::size_t>(kRate * kSoundSeconds), 41);
  const fs::path wav = sink().Write(
      "NOISE.WAV", testing_support::MakeWav(1, 1, kRate, 16, data));
  Env env = sink().env;
  env["WINEDLLOVERRIDES"] = "mscoree,mshtml=;dsound=n,b";
  env["CHIME_SCRIPTED_DSOUND"] = c.script;
  fs::remove(sink().capture_path());
  const RunResult run =
      RunWine(sink().dir / "scripted" / "chime.exe",
              {"play", "wav", WindowsPath(wav)}, env, sink().dir);
  RecordProperty("seconds", std::to_string(run.seconds));
  ExpectQuietSuccess(run);
  const std::vector<Frame> captured = sink().Captured();
  const std::vector<Frame> expected = FramesFromWavData(data, 1, 16);
  switch (c.heard) {
    case Heard::kNothing:
      EXPECT_LT(run.seconds, kNothingSeconds);
      EXPECT_TRUE(std::all_of(captured.begin(), captured.end(), Silent));
      break;
    case Heard::kWhole:
      ExpectExactly(captured, expected);
      break;
    case Heard::kWholeAfterGap:
    case Heard::kCutAfterThreeGaps: {
      std::size_t gaps = 0;
      std::size_t heard = 0;
      ExpectPiecesInOrder(captured, expected, &gaps, &heard);
      RecordProperty("frames_heard", std::to_string(heard));
      // Without a gap the fault never happened, and the case shows nothing.
      if (c.heard == Heard::kWholeAfterGap) {
        EXPECT_EQ(gaps, 1u);
        EXPECT_EQ(heard, expected.size());
      } else {
        EXPECT_EQ(gaps, 3u) << "played on other than three times";
        EXPECT_LT(heard, expected.size());
      }
      break;
    }
    case Heard::kAnything:
      break;
  }
  // The sound, the stall limit and start-up, with room to spare.
  EXPECT_LT(run.seconds, kNothingSeconds + kSoundSeconds + 2.5);
}

INSTANTIATE_TEST_SUITE_P(
    ScriptedDirectSoundTest, ScriptedDirectSoundPlayTest,
    testing::Values(
        ScriptedCase{"Forwarded", "", Heard::kWhole},
        ScriptedCase{"NoDriver", "create-nodriver", Heard::kNothing},
        ScriptedCase{"CreationFails", "create-fail", Heard::kNothing},
        ScriptedCase{"DeviceAllocated", "create-allocated", Heard::kNothing},
        ScriptedCase{"BufferRefused", "buffer-refused", Heard::kNothing},
        ScriptedCase{"TruePlayPositionRefused", "no-true-play-position",
                     Heard::kWhole},
        ScriptedCase{"StoppedBeforeItsEnd", "stop-once", Heard::kWholeAfterGap},
        ScriptedCase{"StoppedOverAndOver", "stop-always",
                     Heard::kCutAfterThreeGaps},
        ScriptedCase{"BufferLostMidPlay", "lost-once", Heard::kWholeAfterGap},
        ScriptedCase{"DeviceInvalidatedMidPlay", "invalidated",
                     Heard::kAnything},
        ScriptedCase{"PlayCursorFrozen", "frozen-cursor", Heard::kAnything}),
    [](const auto& info) { return info.param.name; });

// The tests' FUSE file system (tests/support/hang_fs.cc), serving wav
// under names whose calls hang; it runs from construction until this goes,
// and for 300 s at most.
class HangFs {
 public:
  HangFs(const fs::path& program, const fs::path& wav,
         const fs::path& mountpoint, const fs::path& log)
      : daemon_({program.string(), "--lifetime", "300", wav.string(),
                 mountpoint.string()},
                LogTo(log)) {
    const auto deadline = Clock::now() + 10s;
    while (daemon_.Started() && Clock::now() < deadline) {
      std::ifstream in(log);
      std::string line;
      if (std::getline(in, line) && line == "ready") {
        ready_ = true;
        break;
      }
      if (!daemon_.Running()) break;
      std::this_thread::sleep_for(20ms);
    }
  }
  // SIGTERM unmounts; a daemon that does not end is killed, and its mount
  // dies with the namespace.
  ~HangFs() { daemon_.Stop(5s); }

  bool ready() const { return ready_; }

 private:
  static testing_support::BackgroundOptions LogTo(const fs::path& log) {
    testing_support::BackgroundOptions options;
    options.output = log;
    return options;
  }

  testing_support::BackgroundProcess daemon_;
  bool ready_ = false;
};

// Whether this process has a mount namespace that its parent (ctest) does
// not share.
bool InPrivateMountNamespace() {
  std::error_code own_error;
  std::error_code parent_error;
  const fs::path own = fs::read_symlink("/proc/self/ns/mnt", own_error);
  const fs::path parent = fs::read_symlink(
      "/proc/" + std::to_string(getppid()) + "/ns/mnt", parent_error);
  return !own_error && !parent_error && own != parent;
}

struct HungShareCase {
  std::string name;
  std::string file;  // on the share
  bool plays;        // the file's sound is heard whole; else nothing is
};

void PrintTo(const HungShareCase& c, std::ostream* out) { *out << c.name; }

// A file on a share whose server stopped answering, through Wine's Z:
// drive, with a daemon that answers interrupts as NFS, CIFS and most FUSE
// file systems do: each run ends within Wine's start-up and 3.5 s, and a
// file on the same share that answers then still plays. The group runs in
// a mount namespace of its own (tests/wine/CMakeLists.txt), in which it
// starts the prefix's server, which must see the mount.
//
// A hung open is left out: Wine opens files in its server (server/fd.c),
// whose one thread then waits in the kernel, and every process of the
// prefix waits for that server; no bound of the program can act until the
// daemon answers.
class HungSharePlayTest : public SinkTest,
                          public testing::WithParamInterface<HungShareCase> {
 protected:
  static void SetUpTestSuite() {
#ifndef CHIME_HANG_FS
    GTEST_SKIP() << "the FUSE file system was not built (libfuse3-dev)";
#else
    if (!InPrivateMountNamespace()) {
      GTEST_SKIP() << "not in a mount namespace of its own";
    }
    if (!fs::exists("/dev/fuse")) GTEST_SKIP() << "no /dev/fuse";
    // A server of the prefix left running elsewhere would not see the
    // mount: this group's own is started again here.
    RunPrefixScript({"--stop", kPrefix}, 60);
    const RunResult restarted =
        RunPrefixScript({"--start", kPrefix}, 300);
    ASSERT_TRUE(Succeeded(restarted)) << restarted.out << restarted.err;
    SinkTest::SetUpTestSuite();
    data_ = new Bytes(Noise(2 * 13230, 59));
    const fs::path wav = sink().Write(
        "share.wav", testing_support::MakeWav(1, 1, kRate, 16, *data_));
    const fs::path mountpoint = sink().dir / "share";
    fs::create_directories(mountpoint);
    share_ =
        new HangFs(CHIME_HANG_FS, wav, mountpoint, sink().dir / "hang_fs.log");
    ASSERT_TRUE(share_->ready()) << "the FUSE file system did not mount";
    // Wine's start-up: a play of a file that is not on the share.
    const RunResult missing =
        sink().Play({"play", "wav", WindowsPath(mountpoint / "MISSING.WAV")});
    ExpectQuietSuccess(missing);
    startup_seconds_ = missing.seconds;
#endif
  }
  void SetUp() override {
    if (share_ == nullptr) GTEST_SKIP() << "no share was mounted";
  }
  static void TearDownTestSuite() {
    delete share_;
    share_ = nullptr;
    delete data_;
    data_ = nullptr;
    SinkTest::TearDownTestSuite();
  }

  static inline HangFs* share_ = nullptr;
  static inline Bytes* data_ = nullptr;
  static inline double startup_seconds_ = 0;
};

TEST_P(HungSharePlayTest, EndsWithinTheBound) {
  const HungShareCase& c = GetParam();
  const RunResult run =
      sink().Play({"play", "wav", WindowsPath(sink().dir / "share" / c.file)});
  RecordProperty("seconds", std::to_string(run.seconds));
  RecordProperty("startup_seconds", std::to_string(startup_seconds_));
  ExpectQuietSuccess(run);
  EXPECT_LT(run.seconds, startup_seconds_ + 3.5);
  // A hung call is waited for to the bound: a run that ends sooner never
  // reached the call that hangs (a name the share does not serve, say).
  if (!c.plays) {
    EXPECT_GT(run.seconds, startup_seconds_ + 1.5);
  }
  const std::vector<Frame> captured = sink().Captured();
  if (c.plays) {
    ExpectExactly(captured, FramesFromWavData(*data_, 1, 16));
  } else {
    EXPECT_TRUE(std::all_of(captured.begin(), captured.end(), Silent));
  }
}

// The file that answers comes last: the hung calls before it must not
// have spoilt the share or the prefix's server.
INSTANTIATE_TEST_SUITE_P(
    HungShareTest, HungSharePlayTest,
    testing::Values(HungShareCase{"HungLookup", "lookup/hang.wav", false},
                    HungShareCase{"HungAttributes", "stat/hang.wav", false},
                    HungShareCase{"HungRead", "read/hang.wav", false},
                    HungShareCase{"AnsweringFileStillPlays", "play.wav", true}),
    [](const auto& info) { return info.param.name; });

// Plays args on sink with the tests' recorder taking the playback; what it
// heard, and when each of its cycles ran.
void RecordOn(const Sink& sink, const std::vector<std::string>& args,
              RunResult* run, std::vector<Frame>* frames,
              std::vector<testing_support::RecorderCycle>* cycles) {
  testing_support::JackRecorder recorder(kRecorder, sink.jack);
  ASSERT_TRUE(recorder.WaitUntilReady());
  *run = sink.Play(args);
  std::this_thread::sleep_for(200ms);
  testing_support::JackRecording recording;
  ASSERT_TRUE(recorder.Stop(&recording));
  *frames = StereoFrames(recording.stereo);
  *cycles = std::move(recording.cycles);
}

// The tests' own JACK client (jack_recorder) takes the playback and stamps
// each cycle with the time it ran: on the paced server that is when a frame
// is heard.
class EndTest : public SinkTest {
 protected:
  static void SetUpTestSuite() {
    StartSink({"--playback-to", testing_support::kRecorderClient});
  }

  // Plays args with the recorder taking the playback; what it heard, and
  // when each of its cycles ran.
  static void Record(const std::vector<std::string>& args, RunResult* run,
                     std::vector<Frame>* frames,
                     std::vector<testing_support::RecorderCycle>* cycles) {
    RecordOn(sink(), args, run, frames, cycles);
  }
};

TEST_F(EndTest, SecondOfToneIsHeardWholeAndTheProgramEndsSoonAfter) {
  std::vector<Frame> expected;
  ASSERT_NO_FATAL_FAILURE(sink().ToneFrames(440, 1000, &expected));
  // A try in which an xrun took the sound's last frames cannot tell when
  // they were heard; it is made again, up to three times.
  RunResult run;
  std::vector<Frame> frames;
  std::vector<testing_support::RecorderCycle> cycles;
  std::size_t last = 0;
  for (int attempt = 1;; ++attempt) {
    const int xruns_before = sink().jack.Xruns();
    run = RunResult{};
    frames.clear();
    cycles.clear();
    ASSERT_NO_FATAL_FAILURE(
        Record({"play", "tone", "440,1000"}, &run, &frames, &cycles));
    ExpectQuietSuccess(run);
    const std::size_t first = FirstSound(frames);
    ASSERT_LT(first, frames.size()) << "nothing was heard";
    const std::size_t lead = FirstSound(expected);
    ASSERT_LT(lead, expected.size());
    const bool whole = first >= lead &&
                       frames.size() - (first - lead) >= expected.size() &&
                       std::equal(expected.begin(), expected.end(),
                                  frames.begin() + (first - lead));
    const int xruns = sink().jack.Xruns() - xruns_before;
    RecordProperty("jack_xruns", xruns);
    if (whole) {
      last = first - lead + expected.size() - 1;
      break;
    }
    ASSERT_GT(xruns, 0) << "the tone was not heard whole, and JACK reported "
                           "no xrun";
    // A late client makes the server skip a cycle for everyone, and this
    // machine's load is not the program's fault: then what Wine wrote must
    // still be whole, and the sound's own end was heard.
    ASSERT_NO_FATAL_FAILURE(ExpectExactly(sink().Captured(), expected));
    const auto tail = expected.end() - kRate / 100;
    const auto end =
        std::find_end(frames.begin(), frames.end(), tail, expected.end());
    if (end != frames.end()) {
      last = (end - frames.begin()) + (kRate / 100) - 1;
      break;
    }
    ASSERT_LT(attempt, 3) << "the sound's last frames were not heard";
  }
  // The latest cycle that began at or before the last frame.
  const auto cycle =
      std::find_if(cycles.rbegin(), cycles.rend(),
                   [&](const testing_support::RecorderCycle& c) {
                     return c.first_frame <= last;
                   });
  ASSERT_NE(cycle, cycles.rend());
  const double heard =
      cycle->seconds + static_cast<double>(last - cycle->first_frame) / kRate;
  // steady_clock is CLOCK_MONOTONIC, the recorder's clock.
  const double ended =
      std::chrono::duration<double>(run.ended.time_since_epoch()).count();
  const double after_ms = (ended - heard) * 1000;
  RecordProperty("ms_from_last_frame_heard_to_exit", std::to_string(after_ms));
  std::cout << "last frame heard; the program ended " << after_ms
            << " ms later\n";
  EXPECT_GT(after_ms, 0) << "the program ended before its last frame was heard";
  EXPECT_LT(after_ms, 1000);
}

enum class Sound { kTone200, kTone1000, kWav };

struct PeriodCase {
  std::string name;
  int period;  // of the server, in frames
  Sound sound;
};

void PrintTo(const PeriodCase& c, std::ostream* out) { *out << c.name; }

// The sound heard exactly by the tests' recorder, then only silence, on
// servers of 256, 1024 and 2048-frame periods, in every one of kRuns runs.
// DirectSound's play cursor steps by 10 ms at the first and by the period
// at the others, and the end must wait for the lead those steps mean. The
// cases run period by period, one server at a time.
class PeriodPlayTest : public testing::TestWithParam<PeriodCase> {
 protected:
  static constexpr int kRuns = 3;

  void SetUp() override {
    if (sink_ != nullptr && period_ == GetParam().period) return;
    delete sink_;
    sink_ = new Sink;
    period_ = GetParam().period;
    ASSERT_TRUE(sink_->jack.Start({"--duplex", "--playback-to",
                                   testing_support::kRecorderClient,
                                   "--period", std::to_string(period_)}));
    MapSinkDrive(sink_->dir);
    sink_->env = WineEnv();
    for (const auto& [key, value] : sink_->jack.env()) sink_->env[key] = value;
  }
  static void TearDownTestSuite() {
    delete sink_;
    sink_ = nullptr;
  }

  static inline Sink* sink_ = nullptr;
  static inline int period_ = 0;
};

TEST_P(PeriodPlayTest, HeardExactlyThenOnlySilence) {
  const PeriodCase& c = GetParam();
  const Sink& sink = *sink_;
  std::vector<Frame> expected;
  std::vector<std::string> args;
  if (c.sound == Sound::kWav) {
    const Bytes data = Noise(2 * 7919, 27);
    const fs::path wav = sink.Write(
        "NOISE.WAV", testing_support::MakeWav(1, 1, kRate, 16, data));
    expected = FramesFromWavData(data, 1, 16);
    args = {"play", "wav", WindowsPath(wav)};
  } else {
    const int ms = c.sound == Sound::kTone200 ? 200 : 1000;
    ASSERT_NO_FATAL_FAILURE(sink.ToneFrames(440, ms, &expected));
    args = {"play", "tone", "440," + std::to_string(ms)};
  }
  int retried = 0;
  for (int run_number = 1; run_number <= kRuns; ++run_number) {
    SCOPED_TRACE("run " + std::to_string(run_number));
    // A try in which JACK reported an xrun lost a cycle on the way to the
    // recorder, which is this machine's load, not the program's fault: it
    // is made again, up to three times, as long as what Wine wrote is
    // exact.
    for (int attempt = 1;; ++attempt) {
      const int xruns_before = sink.jack.Xruns();
      RunResult run;
      std::vector<Frame> heard;
      std::vector<testing_support::RecorderCycle> cycles;
      ASSERT_NO_FATAL_FAILURE(RecordOn(sink, args, &run, &heard, &cycles));
      ExpectQuietSuccess(run);
      const int xruns = sink.jack.Xruns() - xruns_before;
      if (HeardExactly(heard, expected) || xruns == 0 || attempt == 3) {
        ExpectExactly(heard, expected);
        break;
      }
      ++retried;
      std::cout << "JACK reported " << xruns << " xruns in run " << run_number
                << " (try " << attempt << "), and the sound was not heard "
                   "exactly: played again\n";
      ASSERT_NO_FATAL_FAILURE(ExpectExactly(sink.Captured(), expected));
    }
  }
  RecordProperty("tries_after_xruns", std::to_string(retried));
}

INSTANTIATE_TEST_SUITE_P(
    PeriodTest, PeriodPlayTest,
    testing::Values(PeriodCase{"Tone200At256", 256, Sound::kTone200},
                    PeriodCase{"Tone1000At256", 256, Sound::kTone1000},
                    PeriodCase{"WavAt256", 256, Sound::kWav},
                    PeriodCase{"Tone200At1024", 1024, Sound::kTone200},
                    PeriodCase{"Tone1000At1024", 1024, Sound::kTone1000},
                    PeriodCase{"WavAt1024", 1024, Sound::kWav},
                    PeriodCase{"Tone200At2048", 2048, Sound::kTone200},
                    PeriodCase{"Tone1000At2048", 2048, Sound::kTone1000},
                    PeriodCase{"WavAt2048", 2048, Sound::kWav}),
    [](const auto& info) { return info.param.name; });

// The tests' prefix, its server started once for all of them and stopped
// at the end.
class WinePrefix : public testing::Environment {
 public:
  void SetUp() override {
    const RunResult started =
        RunPrefixScript({"--start", kPrefix}, 300);
    ASSERT_TRUE(Succeeded(started))
        << "wine-prefix.sh --start failed: " << started.out << started.err;
  }
  void TearDown() override {
    RunPrefixScript({"--stop", kPrefix}, 60);
  }
};

}  // namespace
}  // namespace chime

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  testing::AddGlobalTestEnvironment(new chime::WinePrefix);
  return RUN_ALL_TESTS();
}
