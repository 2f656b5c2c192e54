// Real-time behaviour against private sound servers: a JACK dummy backend
// (through scripts/sinks/jack-sink.sh) and a PulseAudio null sink, each started
// for one test and stopped after it. Skipped where a server is missing.
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "e2e/harness.h"
#include "platform/delay.h"
#include "sound/sound.h"

extern char** environ;

namespace chime {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

const fs::path kJackSink =
    fs::path(CHIME_SOURCE_DIR) / "scripts" / "sinks" / "jack-sink.sh";
constexpr char kPulseProgram[] = "/usr/bin/pulseaudio";

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// A 16-bit mono sine of the given length.
Bytes Tone(double seconds, std::uint32_t rate = 44100) {
  Bytes data;
  const auto frames = static_cast<std::size_t>(seconds * rate);
  for (std::size_t i = 0; i < frames; ++i) {
    const auto sample = static_cast<std::int16_t>(8000 * std::sin(i * 0.06));
    data.push_back(static_cast<std::uint8_t>(sample & 0xFF));
    data.push_back(static_cast<std::uint8_t>(sample >> 8 & 0xFF));
  }
  return testing_support::MakeWav(1, 1, rate, 16, data);
}

enum class Server { kJack, kPulse };

struct ServerCase {
  std::string name;
  Server server;
  // How far past the sound's length its end may come: PulseAudio's null
  // sink holds up to 2 s before it plays a new stream.
  double end_slack_seconds;
};

void PrintTo(const ServerCase& c, std::ostream* out) { *out << c.name; }

class SoundServerTest : public testing::TestWithParam<ServerCase> {
 protected:
  void SetUp() override {
    // As the program's start-up does: a write into a server's closed socket
    // must fail, not end the process.
    signal(SIGPIPE, SIG_IGN);
    std::string pattern =
        (fs::temp_directory_path() / "chime-server-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    if (GetParam().server == Server::kJack) {
      StartJack();
    } else {
      StartPulse();
    }
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(WaitForServer()) << GetParam().name << " did not come up";
  }

  void TearDown() override {
    CloseSoundService();
    if (GetParam().server == Server::kJack) {
      if (jack_started_) JackSink("stop");
      if (jack_killed_) ReclaimJackSlot();
    } else if (pulse_ > 0) {
      kill(pulse_, SIGKILL);
      waitpid(pulse_, nullptr, 0);
    }
    // A playback thread left in a stalled server sees it go and ends.
    const auto give_up = Clock::now() + 5s;
    while (!SoundServiceQuiescent() && Clock::now() < give_up) DelayMs(10);
    if (!dir_.empty()) fs::remove_all(dir_);
    for (const auto& [name, value] : saved_env_) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }

  void SetEnv(const std::string& name, const std::string& value) {
    const char* old = std::getenv(name.c_str());
    saved_env_.emplace_back(name, old ? std::optional<std::string>(old)
                                      : std::nullopt);
    setenv(name.c_str(), value.c_str(), 1);
  }

  // Runs the JACK sink script on this test's directory; its output.
  std::string JackSink(const std::string& command) {
    return testing_support::Shell("bash '" + kJackSink.string() + "' " +
                                  command + " '" + dir_.string() + "'")
        .out;
  }

  void StartJack() {
    if (access("/usr/bin/jackd", X_OK) != 0 || !fs::exists(kJackSink)) {
      GTEST_SKIP() << "jackd or the JACK sink script is missing";
    }
    // libjack allocates a static object when loaded and never frees it;
    // staying loaded keeps it reachable for the leak checker.
    dlopen("libjack.so.0", RTLD_NOW);
    jack_started_ = true;
    for (const auto& [key, value] :
         testing_support::EnvironmentOf(JackSink("start"))) {
      SetEnv(key, value);
    }
    const char* name = std::getenv("JACK_DEFAULT_SERVER");
    ASSERT_NE(name, nullptr);
    jack_name_ = name;
  }

  // The machine's JACK registry has eight slots, and a killed server's slot
  // is freed only by a later server of the same name: one is run and
  // stopped cleanly.
  void ReclaimJackSlot() {
    const std::string line =
        "bash -c 'jackd --name \"$0\" --port-max 32 -d dummy -r 44100 -p 256"
        " </dev/null >/dev/null 2>&1 & pid=$!;"
        " jack_wait -s \"$0\" -w -t 10 >/dev/null 2>&1;"
        " kill -TERM $pid; wait $pid' '" + jack_name_ + "'";
    EXPECT_EQ(std::system(line.c_str()), 0);
  }

  void StartPulse() {
    if (access(kPulseProgram, X_OK) != 0) GTEST_SKIP() << "no pulseaudio";
    fs::create_directories(dir_ / "run");
    chmod((dir_ / "run").c_str(), 0700);
    fs::create_directories(dir_ / ".config" / "pulse");
    // A client must never start a server of its own when ours is gone.
    std::ofstream(dir_ / ".config" / "pulse" / "client.conf")
        << "autospawn = no\n";
    std::ofstream(dir_ / ".asoundrc") << "pcm.!default { type pulse }\n";
    SetEnv("HOME", dir_.string());
    SetEnv("XDG_CONFIG_HOME", (dir_ / ".config").string());
    SetEnv("XDG_RUNTIME_DIR", (dir_ / "run").string());

    const std::vector<std::string> args = {
        kPulseProgram, "-n", "--daemonize=no", "--exit-idle-time=-1",
        "--use-pid-file=no", "-L", "module-native-protocol-unix",
        "-L", "module-null-sink"};
    std::vector<char*> argv;
    for (const std::string& arg : args) {
      argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    const std::string log = (dir_ / "pulseaudio.log").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    const int spawned =
        posix_spawn(&pulse_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ASSERT_EQ(spawned, 0);
  }

  void SignalServer(int signal) {
    if (GetParam().server == Server::kJack) {
      JackSink(signal == SIGSTOP ? "pause" : "kill");
      jack_killed_ = signal == SIGKILL;
    } else {
      kill(pulse_, signal);
    }
  }

  // True once a sound can be made on the server.
  static bool WaitForServer() {
    const Bytes probe = Tone(0.05);
    const auto give_up = Clock::now() + 15s;
    while (Clock::now() < give_up) {
      OpenSoundService();
      const SoundId id = SoundFromImage(kNewSoundId, probe);
      if (id != 0) {
        ReleaseSound(id);
        return true;
      }
      CloseSoundService();
      DelayMs(100);
    }
    return false;
  }

  // Polls as the program does: the seconds from since until the sound
  // stopped, or -1 when it did not stop within limit_seconds.
  static double SecondsUntilStopped(SoundId id, Clock::time_point since,
                                    double limit_seconds) {
    while (SecondsSince(since) < limit_seconds) {
      DelayMs(10);
      if (GetSoundStatus(id) == SoundStopped) return SecondsSince(since);
    }
    return -1;
  }

  // A server that stops or dies mid-play must not hang the program: the
  // sound counts as stopped within a few seconds, and neither the release
  // nor the close waits for a thread left in the device.
  void ExpectSignalEndsTheSound(int signal) {
    const SoundId id = SoundFromImage(kNewSoundId, Tone(10));
    ASSERT_NE(id, 0);
    ASSERT_TRUE(PlaySoundOnce(id));
    DelayMs(1000);
    const auto signalled = Clock::now();
    SignalServer(signal);
    const double ended = SecondsUntilStopped(id, signalled, 8);
    EXPECT_GT(ended, 0);
    EXPECT_LT(ended, 3.5);
    const auto release = Clock::now();
    ReleaseSound(id);
    CloseSoundService();
    EXPECT_LT(SecondsSince(release), 0.5);
  }

  fs::path dir_;
  bool jack_started_ = false;
  bool jack_killed_ = false;
  std::string jack_name_;
  pid_t pulse_ = -1;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_env_;
};

TEST_P(SoundServerTest, EndsSoonAfterTheSoundsLength) {
  // 0.02 s is shorter than the device's buffer, so it never starts by
  // itself.
  for (const double seconds : {0.02, 0.15, 0.6}) {
    const SoundId id = SoundFromImage(kNewSoundId, Tone(seconds));
    ASSERT_NE(id, 0);
    const auto start = Clock::now();
    ASSERT_TRUE(PlaySoundOnce(id));
    DelayMs(10);
    EXPECT_EQ(GetSoundStatus(id), SoundPlaying);
    const double ended = SecondsUntilStopped(id, start, 10);
    EXPECT_GE(ended, seconds);
    EXPECT_LE(ended, seconds + GetParam().end_slack_seconds);
    ReleaseSound(id);
  }
}

TEST_P(SoundServerTest, ConvertedSoundEndsAfterItsLength) {
  // 8 kHz goes through the plug layer's rate conversion.
  const SoundId id = SoundFromImage(kNewSoundId, Tone(0.5, 8000));
  ASSERT_NE(id, 0);
  const auto start = Clock::now();
  ASSERT_TRUE(PlaySoundOnce(id));
  const double ended = SecondsUntilStopped(id, start, 10);
  EXPECT_GE(ended, 0.5);
  EXPECT_LE(ended, 0.5 + GetParam().end_slack_seconds);
}

TEST_P(SoundServerTest, ReleaseStopsAPlayingSoundAtOnce) {
  const SoundId id = SoundFromImage(kNewSoundId, Tone(5));
  ASSERT_TRUE(PlaySoundOnce(id));
  DelayMs(300);
  const auto start = Clock::now();
  ReleaseSound(id);
  EXPECT_LT(SecondsSince(start), 0.5);
  EXPECT_EQ(GetSoundStatus(id), NoSuchSound);
  EXPECT_TRUE(SoundServiceQuiescent());
}

TEST_P(SoundServerTest, PlayingAgainRestartsTheSound) {
  const SoundId id = SoundFromImage(kNewSoundId, Tone(0.6));
  const auto start = Clock::now();
  ASSERT_TRUE(PlaySoundOnce(id));
  DelayMs(300);
  const auto restart = Clock::now();
  ASSERT_TRUE(PlaySoundOnce(id));
  const double ended = SecondsUntilStopped(id, restart, 10);
  EXPECT_GE(ended, 0.6);
  EXPECT_GE(SecondsSince(start), 0.9);
}

TEST_P(SoundServerTest, StoppedServerEndsTheSound) {
  ExpectSignalEndsTheSound(SIGSTOP);
}

TEST_P(SoundServerTest, KilledServerEndsTheSound) {
  ExpectSignalEndsTheSound(SIGKILL);
}

INSTANTIATE_TEST_SUITE_P(
    Servers, SoundServerTest,
    testing::Values(ServerCase{"Jack", Server::kJack, 0.5},
                    ServerCase{"Pulse", Server::kPulse, 2.5}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace chime
