// The built program as cron, at or a systemd system unit start it: only
// HOME and PATH set, a private PulseAudio or pipewire-pulse listening at
// /run/user/UID/pulse/native. In a private mount namespace with a tmpfs on
// /run/user (scripts/testing/in-user-runtime-dir.sh), the program must be
// heard whole from the calling user's own private runtime directory, as
// root and as another user; must never use one that is writable by all,
// owned by another UID, a symlink, or holds another user's socket; must let
// a set variable win; and must give up on a stuck server there within the
// open's bound. Every run ends by itself, quiet, with status 0.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "e2e/tone_bytes.h"
#include "platform/bounds.h"
#include "support/harness.h"
#include "support/sink.h"

namespace chime::testing_support {
namespace {

using namespace std::chrono_literals;
using Samples = std::vector<std::int16_t>;
namespace fs = std::filesystem;

const char* const kInRuntimeDir =
    CHIME_SOURCE_DIR "/scripts/testing/in-user-runtime-dir.sh";
// A user that is not root, with no entry in the password database: cron
// runs a job as its user, for whom the kernel checks every mode that root
// passes, and whose UID is not 0.
constexpr unsigned kUser = 64123;
// A busy machine glitches a block of a play now and then, a peer's too:
// a sample-exact check gets a few tries.
constexpr int kTries = 5;
// What any fault may cost: the open's bound, a stall's, and slack for load.
constexpr double kFaultSeconds =
    std::chrono::duration<double>(kOpenLimit + kStallLimit).count() + 2.0;
constexpr double kOpenSeconds =
    std::chrono::duration<double>(kOpenLimit).count();
constexpr float kToneSeconds = 0.3f;

struct Server {
  const char* name;
  SinkServer kind;
};

void PrintTo(const Server& server, std::ostream* out) { *out << server.name; }

const Server kServers[] = {{"PulseAudio", SinkServer::kPulse},
                           {"PipeWire", SinkServer::kPipeWire}};

// What the run's environment adds to HOME and PATH.
enum class Variable { kNone, kXdgRuntimeDir, kPulseServer };

struct Case {
  const char* name;
  const char* layout;  // see in-user-runtime-dir.sh
  unsigned uid;
  bool give_socket;  // the server's socket made the user's
  Variable variable;
  bool heard;
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

const Case kCases[] = {
    {"Root", "private", 0, false, Variable::kNone, true},
    {"User", "private", kUser, true, Variable::kNone, true},
    {"WritableByAll", "writable", 0, false, Variable::kNone, false},
    {"OwnedByAnotherUid", "foreign", 0, false, Variable::kNone, false},
    {"Symlink", "symlink", 0, false, Variable::kNone, false},
    // A server of root's, its socket put into the user's own directory.
    {"RootsSocketInTheUsersDir", "private", kUser, false, Variable::kNone,
     false},
    // Each names a place where no server is: the runtime directory's
    // server must not be taken instead.
    {"XdgRuntimeDirSetWins", "private", 0, false, Variable::kXdgRuntimeDir,
     false},
    {"PulseServerSetWins", "private", 0, false, Variable::kPulseServer,
     false},
};

// A fresh HOME, as a user's without any sound configuration, that uid
// owns.
class Home {
 public:
  explicit Home(unsigned uid) {
    std::string pattern =
        (fs::temp_directory_path() / "chime-cron-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
      throw std::runtime_error("mkdtemp");
    }
    dir_ = pattern;
    chmod(dir_.c_str(), 0755);
    // An empty runtime directory of a session's, for the variable.
    fs::create_directory(runtime());
    chmod(runtime().c_str(), 0700);
    if (chown(dir_.c_str(), uid, uid) != 0 ||
        chown(runtime().c_str(), uid, uid) != 0) {
      throw std::runtime_error("chown");
    }
  }
  ~Home() {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  Home(const Home&) = delete;
  Home& operator=(const Home&) = delete;
  const fs::path& dir() const { return dir_; }
  fs::path runtime() const { return dir_ / "runtime"; }

 private:
  fs::path dir_;
};

class CronTest : public testing::TestWithParam<std::tuple<Server, Case>> {
 protected:
  void Start(const Server& server) {
    if (geteuid() != 0) {
      GTEST_SKIP() << "a private mount namespace needs root";
    }
    std::vector<std::string> options;
    if (server.kind == SinkServer::kPipeWire) options = {"--route", "pulse"};
    ASSERT_NO_FATAL_FAILURE(StartSink(server.kind, &sink_, options));
    if (!sink_) return;
    const std::string address = sink_->env().at("PULSE_SERVER");
    socket_ = address.substr(address.find(':') + 1);
  }

  // Options for a run of program (empty: the built one) laid out as c
  // says, with the variable it names pointing where no server is.
  RunOptions Options(const Case& c, const Home& home,
                     const fs::path& program = {}) const {
    RunOptions options;
    options.env = {{"HOME", home.dir().string()},
                   {"PATH", "/usr/bin:/bin"}};
    switch (c.variable) {
      case Variable::kXdgRuntimeDir:
        options.env["XDG_RUNTIME_DIR"] = home.runtime().string();
        break;
      case Variable::kPulseServer:
        options.env["PULSE_SERVER"] = "unix:/nonexistent";
        break;
      case Variable::kNone:
        break;
    }
    options.prefix = {kInRuntimeDir, c.layout, socket_.string(),
                      std::to_string(c.uid)};
    if (c.give_socket) options.prefix.push_back("--give-socket");
    options.prefix.push_back("--");
    options.cwd = home.dir();
    options.timeout_seconds = 3 * kFaultSeconds;
    options.program = program;
    return options;
  }

  // The monitor, recorded over the run and a little after it.
  Samples PlayAndRecord(const std::vector<std::string>& args,
                        const RunOptions& options, RunResult& run) {
    const fs::path recording = sink_->dir() / "monitor.raw";
    std::error_code ignored;
    fs::remove(recording, ignored);
    EXPECT_TRUE(sink_->Command("record", {recording.string(), "1"}));
    run = RunProgram(args, options);
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(sink_->Command("record-stop"));
    return ToSamples(ReadFileBytes(recording));
  }

  // What paplay did with the same samples in the same namespace, with the
  // same environment, or with extra variables.
  std::string Paplay(const Case& c, const Home& home,
                     const std::map<std::string, std::string>& extra = {}) {
    const fs::path wav = home.dir() / "PEER.WAV";
    WriteFileBytes(wav, MakeWav(1, 1, 44100, 16, Tone()));
    chmod(wav.c_str(), 0644);
    RunOptions options = Options(c, home, "/usr/bin/paplay");
    for (const auto& [key, value] : extra) options.env[key] = value;
    RunResult run;
    const Samples heard = PlayAndRecord({wav.string()}, options, run);
    const std::string problem = WholeAndAlone(heard, ToSamples(Tone()));
    const bool silent = std::all_of(heard.begin(), heard.end(),
                                    [](std::int16_t s) { return s == 0; });
    return "paplay: exit " + std::to_string(run.exit_code) + ", " +
           (problem.empty() ? std::string("heard whole")
                            : silent ? std::string("heard nothing")
                                     : problem);
  }

  static std::vector<std::uint8_t> Tone() {
    return ToneCommandBytes(440.0f, kToneSeconds);
  }

  std::optional<Sink> sink_;
  fs::path socket_;  // the server's, outside the namespace
};

std::size_t LoudSamples(const Samples& samples) {
  return static_cast<std::size_t>(std::count_if(
      samples.begin(), samples.end(), [](std::int16_t s) { return s != 0; }));
}

TEST_P(CronTest, HeardOnlyFromTheUsersOwnPrivateDirectory) {
  const auto& [server, c] = GetParam();
  ASSERT_NO_FATAL_FAILURE(Start(server));
  if (IsSkipped()) return;
  const Home home(c.uid);
  const RunOptions options = Options(c, home);
  const std::vector<std::string> args = {
      "play", "tone",
      "440," + std::to_string(static_cast<int>(kToneSeconds * 1000))};
  if (!c.heard) {
    RunResult run;
    const Samples heard = PlayAndRecord(args, options, run);
    ExpectQuietSuccess(run);
    RecordProperty("seconds", std::to_string(run.seconds));
    EXPECT_LE(run.seconds, kFaultSeconds);
    EXPECT_FALSE(heard.empty()) << "the monitor's recording is empty";
    if (LoudSamples(heard) != 0) {
      ADD_FAILURE() << LoudSamples(heard)
                    << " samples that are not silence at the sink; "
                    << Paplay(c, home) << " in the same environment";
    }
    return;
  }
  std::string problems;
  for (int attempt = 1; attempt <= kTries; ++attempt) {
    RunResult run;
    const Samples heard = PlayAndRecord(args, options, run);
    ExpectQuietSuccess(run);
    RecordProperty("elapsed_" + std::to_string(attempt),
                   std::to_string(run.seconds));
    EXPECT_LE(run.seconds, kToneSeconds + 1.0);
    const std::string problem = WholeAndAlone(heard, ToSamples(Tone()));
    if (problem.empty()) {
      // What the servers' own client does from the same environment, for
      // the record: libpulse alone does not look in /run/user.
      RecordProperty("paplay_same_environment", Paplay(c, home));
      return;
    }
    problems += "\n  try " + std::to_string(attempt) + ": " + problem;
  }
  ADD_FAILURE() << "never heard whole:" << problems << "\n  "
                << Paplay(c, home,
                          {{"PULSE_SERVER",
                            "unix:/run/user/" + std::to_string(c.uid) +
                                "/pulse/native"}})
                << " with PULSE_SERVER at the same socket";
}

INSTANTIATE_TEST_SUITE_P(
    ServersLayouts, CronTest,
    testing::Combine(testing::ValuesIn(kServers), testing::ValuesIn(kCases)),
    [](const testing::TestParamInfo<std::tuple<Server, Case>>& info) {
      return std::string(std::get<0>(info.param).name) +
             std::get<1>(info.param).name;
    });

class CronStuckTest : public CronTest {};

// A server stopped at the runtime directory's socket takes the connection
// and never answers: the open's bound ends it, once, and nothing plays even
// once the server resumes. The run lasting the bound shows the socket was
// tried at all.
TEST_P(CronStuckTest, GivesUpWithinTheOpensBound) {
  const auto& [server, c] = GetParam();
  ASSERT_NO_FATAL_FAILURE(Start(server));
  if (IsSkipped()) return;
  const Home home(c.uid);
  const fs::path recording = sink_->dir() / "monitor.raw";
  ASSERT_TRUE(sink_->Command("record", {recording.string(), "1"}));
  ASSERT_TRUE(sink_->Command("pause"));
  const RunResult run = RunProgram({"play", "tone", "440,300"},
                                   Options(c, home));
  ASSERT_TRUE(sink_->Command("resume"));
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(sink_->Command("record-stop"));
  ExpectQuietSuccess(run);
  RecordProperty("seconds", std::to_string(run.seconds));
  EXPECT_GE(run.seconds, kOpenSeconds - 0.1)
      << "ended before the bound: the socket was not tried";
  const Samples heard = ToSamples(ReadFileBytes(recording));
  EXPECT_EQ(LoudSamples(heard), 0u) << "samples that are not silence";
  if (run.seconds > kFaultSeconds) {
    // libpulse's own bound on the answer is 30 s.
    ASSERT_TRUE(sink_->Command("pause"));
    RunOptions peer = Options(c, home, "/usr/bin/pacat");
    peer.env["PULSE_SERVER"] =
        "unix:/run/user/" + std::to_string(c.uid) + "/pulse/native";
    peer.timeout_seconds = 40;
    const RunResult pacat = RunProgram({"--playback", "/dev/null"}, peer);
    ASSERT_TRUE(sink_->Command("resume"));
    ADD_FAILURE() << "took " << run.seconds << " s; pacat with PULSE_SERVER "
                  << "at the same socket under the same pause: "
                  << (pacat.timed_out ? "killed at the timeout"
                                      : "exit " +
                                            std::to_string(pacat.exit_code))
                  << " after " << pacat.seconds << " s";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Servers, CronStuckTest,
    testing::Combine(testing::ValuesIn(kServers),
                     testing::Values(kCases[0])),
    [](const testing::TestParamInfo<std::tuple<Server, Case>>& info) {
      return std::string(std::get<0>(info.param).name);
    });

}  // namespace
}  // namespace chime::testing_support
