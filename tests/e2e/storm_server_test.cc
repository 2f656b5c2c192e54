// Many players started at the same instant, as scripts start them: on a
// private PulseAudio and on pipewire-pulse, every one of N chime processes,
// each playing a quiet noise of its own, must be heard whole at the sink's
// monitor (then silence), exit 0 within the program's bounds, and not
// before its last frame was heard. A paplay plays a noise of its own in the
// same storm; what became of it is reported beside a failure, never failed.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/bounds.h"
#include "support/harness.h"
#include "support/sink.h"
#include "support/storm_locator.h"

namespace chime::testing_support {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr int kRate = 44100;
constexpr std::size_t kFrames = kRate * 3 / 10;  // 300 ms
constexpr double kSoundSeconds = static_cast<double>(kFrames) / kRate;
// How long a player may take: the open's, the start's and a stall's bound
// beside the sound, and slack for a machine that starts many at once.
constexpr double kLoadSlack = 2.0;
constexpr double kExitBound =
    std::chrono::duration<double>(kOpenLimit + kStartLimit + kStallLimit)
        .count() +
    kSoundSeconds + kLoadSlack;
// The recording goes on this long after the last exit, for anything late.
constexpr auto kTail = 400ms;
// A sink renders a little ahead of the clock its monitor is heard on (the
// null sinks by up to about 10 ms; see scripts/sinks/): an exit this much
// before the last frame's time is not yet early.
constexpr double kRenderAhead = 0.02;
const char* const kPeer = "/usr/bin/paplay";
// Bytes of the recording (50 ms) that must have come before the storm.
constexpr std::uintmax_t kRecordingLead = kRate / 20 * 2;

struct Server {
  const char* name;
  SinkServer kind;
};

struct Case {
  Server server;
  int players;
};

void PrintTo(const Case& c, std::ostream* out) {
  *out << c.server.name << c.players;
}

const Server kPulseAudio{"PulseAudio", SinkServer::kPulse};
const Server kPipeWirePulse{"PipeWirePulse", SinkServer::kPipeWire};
// PulseAudio mixes at most 32 streams of a sink at once and consumes the
// others unheard (MAX_MIX_CHANNELS and inputs_drop in its sink.c), whoever
// plays them, and takes at most 64 clients: 31 players and the peer fill
// its mix. pipewire-pulse has neither limit.
const Case kCases[] = {
    {kPulseAudio, 8},    {kPulseAudio, 31},    {kPipeWirePulse, 8},
    {kPipeWirePulse, 32}, {kPipeWirePulse, 64},
};

std::string Program() {
  const char* other = std::getenv("CHIME_TEST_PROGRAM");
  return other != nullptr && *other != '\0' ? other : CHIME_BINARY;
}

// One process of the storm and what became of it.
struct Player {
  std::vector<std::string> args;
  fs::path output;  // its standard output and error
  pid_t pid = -1;
  int pidfd = -1;
  bool ended = false;
  int status = 0;
  double exit_seconds = 0;  // from the gate's opening
};

// Starts every player in cwd, each blocked on a pipe until all are forked,
// then opens the gate at once; waits for each until bound past the gate, kills
// the rest. Returns the gate's time.
Clock::time_point RunStorm(std::vector<Player>& players,
                           const std::map<std::string, std::string>& env,
                           const fs::path& cwd, double bound) {
  std::vector<std::string> env_lines;
  for (const auto& [key, value] : env) env_lines.push_back(key + "=" + value);
  if (env.count("PATH") == 0) env_lines.push_back("PATH=/usr/bin:/bin");
  std::vector<char*> envp;
  for (auto& line : env_lines) envp.push_back(line.data());
  envp.push_back(nullptr);
  int gate[2];
  EXPECT_EQ(pipe2(gate, O_CLOEXEC), 0);
  for (Player& player : players) {
    std::vector<char*> argv;
    for (auto& arg : player.args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    const int out = open(player.output.c_str(),
                         O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
    player.pid = fork();
    if (player.pid == 0) {
      close(gate[1]);
      char byte;
      while (read(gate[0], &byte, 1) < 0) {
      }
      if (chdir(cwd.c_str()) != 0) _exit(127);
      dup2(in, 0);
      dup2(out, 1);
      dup2(out, 2);
      execve(argv[0], argv.data(), envp.data());
      _exit(127);
    }
    close(out);
    close(in);
    player.pidfd = static_cast<int>(syscall(SYS_pidfd_open, player.pid, 0));
    EXPECT_GE(player.pidfd, 0) << "pidfd_open of " << player.args[0];
  }
  close(gate[0]);
  const Clock::time_point opened = Clock::now();
  close(gate[1]);
  const Clock::time_point deadline =
      opened + std::chrono::duration_cast<Clock::duration>(
                   std::chrono::duration<double>(bound));
  for (;;) {
    std::vector<pollfd> fds;
    std::vector<Player*> waiting;
    for (Player& player : players) {
      if (player.ended || player.pidfd < 0) continue;
      fds.push_back({player.pidfd, POLLIN, 0});
      waiting.push_back(&player);
    }
    if (fds.empty()) break;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - Clock::now());
    if (left.count() <= 0) break;
    poll(fds.data(), fds.size(), static_cast<int>(left.count()));
    const Clock::time_point now = Clock::now();
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if ((fds[i].revents & POLLIN) == 0) continue;
      Player& player = *waiting[i];
      waitpid(player.pid, &player.status, 0);
      player.ended = true;
      player.exit_seconds = SecondsBetween(opened, now);
    }
  }
  for (Player& player : players) {
    if (!player.ended && player.pid > 0) {
      ADD_FAILURE() << player.args[0] << " " << player.args.back()
                    << " had not exited " << bound
                    << " s after the storm started; killed";
      kill(player.pid, SIGKILL);
      waitpid(player.pid, &player.status, 0);
    }
    if (player.pidfd >= 0) close(player.pidfd);
  }
  return opened;
}

std::string Output(const Player& player) {
  const auto bytes = ReadFileBytes(player.output);
  return std::string(bytes.begin(), bytes.end());
}

std::string ExitText(const Player& player) {
  std::ostringstream text;
  if (!player.ended) {
    text << "did not exit (killed)";
  } else if (WIFEXITED(player.status)) {
    text << "exit " << WEXITSTATUS(player.status) << " at "
         << player.exit_seconds << " s";
  } else {
    text << "killed by signal " << WTERMSIG(player.status);
  }
  return text.str();
}

class StormServerTest : public testing::TestWithParam<Case> {};

TEST_P(StormServerTest, EverySoundHeardWholeThenSilence) {
  const Case& c = GetParam();
  std::vector<std::string> options;
  if (c.server.kind == SinkServer::kPipeWire) {
    options = {"--quantum", "default", "--route", "pulse"};
  }
  std::optional<Sink> started;
  ASSERT_NO_FATAL_FAILURE(StartSink(c.server.kind, &started, options));
  if (!started) return;
  const Sink& sink = *started;
  const fs::path dir = sink.dir();

  // The chime players' noises first, then the peer's.
  const bool with_peer = fs::exists(kPeer);
  const int sounds_count = c.players + (with_peer ? 1 : 0);
  std::vector<std::vector<std::int16_t>> sounds;
  std::vector<Player> players;
  for (int i = 0; i < sounds_count; ++i) {
    sounds.push_back(StormNoise(i, kFrames));
    std::vector<std::uint8_t> data;
    for (const std::int16_t s : sounds.back()) {
      data.push_back(static_cast<std::uint8_t>(s & 0xFF));
      data.push_back(static_cast<std::uint8_t>((s >> 8) & 0xFF));
    }
    // The program upper-cases its file name; players run in dir.
    const std::string name = "STORM-" + std::to_string(i) + ".WAV";
    const fs::path wav = dir / name;
    WriteFileBytes(wav, MakeWav(1, 1, kRate, 16, data));
    Player player;
    player.args = i < c.players
                      ? std::vector<std::string>{Program(), "play", "wav",
                                                 name}
                      : std::vector<std::string>{kPeer, name};
    player.output = dir / ("out-" + std::to_string(i) + ".txt");
    players.push_back(player);
  }

  const fs::path recording_path = dir / "monitor.raw";
  const Clock::time_point record_called = Clock::now();
  ASSERT_TRUE(sink.Command("record", {recording_path.string()}));
  // The recorder is connected when the script returns, but what plays
  // before its stream runs is not in the recording: the storm starts once
  // some of the recording has come.
  const Clock::time_point record_deadline = Clock::now() + 5s;
  std::error_code ignored;
  while (fs::file_size(recording_path, ignored) < kRecordingLead) {
    ASSERT_LT(Clock::now(), record_deadline)
        << "waited 5 s for the first " << kRecordingLead
        << " bytes of the monitor's recording";
    std::this_thread::sleep_for(5ms);
  }
  const Clock::time_point opened = RunStorm(players, sink.env(), dir, kExitBound);
  std::this_thread::sleep_for(kTail);
  ASSERT_TRUE(sink.Command("record-stop"));
  const std::vector<std::int16_t> recording =
      ToSamples(ReadFileBytes(recording_path));
  const StormVerdict verdict = LocateSounds(recording, sounds);

  // The recording's clock: frame f was heard at when + f / kRate, and no
  // frame of a sound before its player was started, so when is at least
  // the gate's time less each sound's first frame.
  double when = SecondsBetween(opened, record_called);
  for (const SoundVerdict& v : verdict.sounds) {
    if (v.parts.empty()) continue;
    const auto& p = v.parts.front();
    when = std::max(when, -static_cast<double>(p.offset + p.first) / kRate);
  }
  auto last_frame_seconds = [&](const SoundVerdict& v) {
    return when + static_cast<double>(v.parts.back().offset + v.frames) / kRate;
  };

  std::ostringstream report;
  report << c.players << " chime players on " << c.server.name
         << "; the recording's frame 0 was heard at the earliest " << when
         << " s from the storm's start, " << verdict.recording_frames
         << " frames; " << DescribeResidual(verdict) << "\n";
  int whole = 0;
  for (int i = 0; i < c.players; ++i) {
    const Player& player = players[i];
    const SoundVerdict& v = verdict.sounds[i];
    whole += v.Whole() ? 1 : 0;
    std::string problems;
    const bool exited_zero = player.ended && WIFEXITED(player.status) &&
                             WEXITSTATUS(player.status) == 0;
    if (!exited_zero) problems += " [exit]";
    const std::string out = Output(player);
    if (!out.empty()) problems += " [printed: " + out + "]";
    if (!v.Whole()) problems += " [not whole]";
    if (!v.parts.empty() && player.ended &&
        player.exit_seconds < last_frame_seconds(v) - kRenderAhead) {
      problems += " [exited " +
                  std::to_string(last_frame_seconds(v) - player.exit_seconds) +
                  " s before its last frame's time]";
    }
    report << "  sound " << i << ": " << Describe(v) << "; " << ExitText(player)
           << problems << "\n";
    EXPECT_TRUE(problems.empty()) << "sound " << i << problems;
  }
  std::string peer = "no peer (paplay is not installed)";
  if (with_peer) {
    const SoundVerdict& v = verdict.sounds[c.players];
    peer = "peer paplay in the same storm: " + Describe(v) + "; " +
           ExitText(players[c.players]);
    if (!v.parts.empty() && players[c.players].ended) {
      peer += " (" + std::to_string(players[c.players].exit_seconds -
                                    last_frame_seconds(v)) +
              " s after its last frame's earliest time)";
    }
  }
  report << "  " << peer << "\n";
  RecordProperty("whole", whole);
  // A peer's fault leaves its own residual, which is only reported.
  if (!with_peer || verdict.sounds[c.players].Whole()) {
    EXPECT_EQ(verdict.residual_frames, 0u) << DescribeResidual(verdict);
  }
  if (HasFailure()) {
    ADD_FAILURE() << whole << " of " << c.players << " heard whole\n"
                  << report.str();
  } else {
    std::cout << report.str();
  }
}

INSTANTIATE_TEST_SUITE_P(ServersPlayers, StormServerTest,
                         testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& info) {
                           return std::string(info.param.server.name) +
                                  std::to_string(info.param.players);
                         });

}  // namespace
}  // namespace chime::testing_support
