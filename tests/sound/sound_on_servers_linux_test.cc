// Real-time behaviour of the sound module, in this process, against private
// sound servers: a JACK dummy backend and a PulseAudio null sink, each
// started for one test and stopped after it. Skipped where a server is
// missing.
#include <dlfcn.h>
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "platform/delay.h"
#include "sound/sound.h"
#include "support/harness.h"
#include "support/sink.h"

namespace chime {
namespace {

using namespace std::chrono_literals;
using testing_support::Sink;
using testing_support::SinkServer;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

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

struct ServerCase {
  std::string name;
  SinkServer server;
  // How far past the sound's length its end may come. The PulseAudio sink
  // (without rewinds) ends a sound within a few tenths of a second here;
  // its bound leaves room for a busy machine's server.
  double end_slack_seconds;
};

void PrintTo(const ServerCase& c, std::ostream* out) { *out << c.name; }

class SoundServerTest : public testing::TestWithParam<ServerCase> {
 protected:
  void SetUp() override {
    // As the program's start-up does: a write into a server's closed socket
    // must fail, not end the process.
    signal(SIGPIPE, SIG_IGN);
    const SinkServer server = GetParam().server;
    const std::string missing = testing_support::MissingServerProgram(server);
    if (!missing.empty()) GTEST_SKIP() << missing << " is missing";
    if (server == SinkServer::kJack) {
      // libjack allocates a static object when loaded and never frees it;
      // staying loaded keeps it reachable for the leak checker.
      dlopen("libjack.so.0", RTLD_NOW);
    }
    sink_.emplace(server);
    ASSERT_TRUE(sink_->Start());
    for (const auto& [key, value] : sink_->env()) SetEnv(key, value);
    ASSERT_TRUE(WaitForServer()) << GetParam().name << " did not come up";
  }

  void TearDown() override {
    CloseSoundService();
    sink_.reset();
    // A playback thread left in a stalled server sees it go and ends.
    const auto give_up = Clock::now() + 5s;
    while (!SoundServiceQuiescent() && Clock::now() < give_up) DelayMs(10);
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

  void SignalServer(int signal) {
    EXPECT_TRUE(sink_->Command(signal == SIGSTOP ? "pause" : "kill"));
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

  std::optional<Sink> sink_;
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
    testing::Values(ServerCase{"Jack", SinkServer::kJack, 0.5},
                    ServerCase{"Pulse", SinkServer::kPulse, 2.5}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace chime
