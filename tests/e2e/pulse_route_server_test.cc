// The built program on the pulse protocol route: a private PulseAudio, or
// PipeWire with pipewire-pulse, must hear every sound's samples exactly and
// then silence, reached by the program's own client ("chime") even with
// libasound gone; without libpulse, or with no server at the address, ALSA's
// default plays instead; a server whose backlog is full is waited for; a
// server that stops, dies, hangs or refuses the program never keeps it past
// its bounds; and no server is ever started for it.
//
// The first group (PulseRoutePlayTest, PulseRouteProtocolTest) is what the
// program's own client must do: through ALSA's pulse plugin the protocol
// tests fail, and so do some encodings. The rest hold on either route.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "e2e/tone_bytes.h"
#include "platform/bounds.h"
#include "sound/g711.h"
#include "sound/pulse/pulse_busy.h"
#include "support/harness.h"
#include "support/sink.h"
#include "support/wav_bytes.h"

namespace chime::testing_support {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using Samples = std::vector<std::int16_t>;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr int kRate = 44100;
// A busy machine glitches a block of a play now and then, a peer's too
// (see pipewire_server_test.cc): a byte-exact check gets a few tries.
constexpr int kTries = 5;
// What any fault may cost: the open's bound, a stall's, and slack for load.
constexpr double kFaultSeconds =
    std::chrono::duration<double>(kOpenLimit + kStallLimit).count() + 2.0;

const char* const kWithoutLibasound =
    CHIME_SOURCE_DIR "/scripts/testing/without-libasound.sh";
const char* const kWithoutLibpulse =
    CHIME_SOURCE_DIR "/scripts/testing/without-libpulse.sh";
const char* const kHoldRelay =
    CHIME_SOURCE_DIR "/scripts/testing/pulse-hold-relay.py";

// The server a test runs: PulseAudio, or PipeWire's pulse route at a
// quantum.
struct Server {
  const char* name;
  SinkServer kind;
  const char* quantum;  // PipeWire only
};

void PrintTo(const Server& server, std::ostream* out) { *out << server.name; }

const Server kPulseAudio{"PulseAudio", SinkServer::kPulse, ""};
const Server kPipeWireDefault{"PipeWireDefault", SinkServer::kPipeWire,
                              "default"};
const Server kServers[] = {
    kPulseAudio,
    kPipeWireDefault,
    {"PipeWire1024", SinkServer::kPipeWire, "1024"},
    {"PipeWire2048", SinkServer::kPipeWire, "2048"},
};
const Server kServersAtDefault[] = {kPulseAudio, kPipeWireDefault};

// Each encoding the program plays, 0.2 s of it at the sinks' rate, and the
// 16-bit samples a sink's monitor must hold of it.
enum class Encoding {
  kTone,
  kU8,
  kS16,
  kS24,
  kS32,
  kFloat32,
  kFloat64,
  kALaw,
  kMuLaw,
  kExtensibleStereo,
};

struct Sound {
  const char* name;
  Encoding encoding;
};

void PrintTo(const Sound& sound, std::ostream* out) { *out << sound.name; }

const Sound kSounds[] = {
    {"Tone400ms", Encoding::kTone},
    {"U8", Encoding::kU8},
    {"S16", Encoding::kS16},
    {"S24", Encoding::kS24},
    {"S32", Encoding::kS32},
    {"Float32", Encoding::kFloat32},
    {"Float64", Encoding::kFloat64},
    {"ALaw", Encoding::kALaw},
    {"MuLaw", Encoding::kMuLaw},
    {"ExtensibleStereo", Encoding::kExtensibleStereo},
};

struct Prepared {
  std::vector<std::string> args;
  Bytes data;                // the sample bytes as the file holds them
  std::string pacat_format;  // theirs for pacat; empty: pacat has none
  Samples expected;          // interleaved
  int channels = 1;
  std::int16_t silence = 0;
  double seconds = 0;
};

// Writes the sound's file into dir when it is one.
Prepared Prepare(Encoding encoding, const fs::path& dir) {
  Prepared sound;
  if (encoding == Encoding::kTone) {
    sound.args = {"play", "tone", "440,400"};
    sound.data = ToneCommandBytes(440.0f, 0.4f);
    sound.pacat_format = "s16le";
    sound.expected = ToSamples(sound.data);
    sound.seconds = 0.4;
    return sound;
  }
  constexpr std::size_t kFrames = kRate / 5;
  sound.seconds = 0.2;
  sound.channels = encoding == Encoding::kExtensibleStereo ? 2 : 1;
  std::uint16_t tag = 1;
  std::uint16_t bits = 16;
  Bytes data;
  for (std::size_t frame = 0; frame < kFrames; ++frame) {
    for (int channel = 0; channel < sound.channels; ++channel) {
      const std::int16_t v = MelodySample(frame, channel);
      // G.711 goes through every code, in an order that varies.
      const auto code = static_cast<std::uint8_t>(frame * 37 + frame / 251);
      switch (encoding) {
        case Encoding::kU8:
          bits = 8;
          data.push_back(static_cast<std::uint8_t>((v >> 8) + 128));
          sound.expected.push_back(static_cast<std::int16_t>((v >> 8) * 256));
          break;
        case Encoding::kS16:
        case Encoding::kExtensibleStereo:
          AppendLe(data, static_cast<std::uint16_t>(v), 2);
          sound.expected.push_back(v);
          break;
        case Encoding::kS24:
          bits = 24;
          AppendLe(data, static_cast<std::uint32_t>(v * 256), 3);
          sound.expected.push_back(v);
          break;
        case Encoding::kS32:
          bits = 32;
          AppendLe(data, static_cast<std::uint32_t>(v * 65536), 4);
          sound.expected.push_back(v);
          break;
        case Encoding::kFloat32: {
          tag = 3;
          bits = 32;
          const float f = v / 32768.0f;
          std::uint32_t raw;
          std::memcpy(&raw, &f, sizeof raw);
          AppendLe(data, raw, 4);
          sound.expected.push_back(v);
          break;
        }
        case Encoding::kFloat64: {
          tag = 3;
          bits = 64;
          const double f = v / 32768.0;
          std::uint64_t raw;
          std::memcpy(&raw, &f, sizeof raw);
          AppendLe(data, raw, 8);
          sound.expected.push_back(v);
          break;
        }
        case Encoding::kALaw:
          tag = 6;
          bits = 8;
          data.push_back(code);
          sound.expected.push_back(ALawToLinear(code));
          // A-law has no 0: its silence, 0x55 or 0xD5, decodes to 8 or -8.
          sound.silence = 8;
          break;
        case Encoding::kMuLaw:
          tag = 7;
          bits = 8;
          data.push_back(code);
          sound.expected.push_back(MuLawToLinear(code));
          break;
        case Encoding::kTone:
          break;
      }
    }
  }
  WriteFileBytes(dir / "SOUND.WAV", encoding == Encoding::kExtensibleStereo
                                        ? MakeExtensibleWav(2, 16, 1, kRate, data)
                                        : MakeWav(tag, 1, kRate, bits, data));
  sound.args = {"play", "wav", "sound.wav"};
  sound.data = data;
  switch (encoding) {
    case Encoding::kU8:
      sound.pacat_format = "u8";
      break;
    case Encoding::kS24:
      sound.pacat_format = "s24le";
      break;
    case Encoding::kS32:
      sound.pacat_format = "s32le";
      break;
    case Encoding::kFloat32:
      sound.pacat_format = "float32le";
      break;
    case Encoding::kALaw:
      sound.pacat_format = "alaw";
      break;
    case Encoding::kMuLaw:
      sound.pacat_format = "ulaw";
      break;
    case Encoding::kFloat64:
      break;
    default:
      sound.pacat_format = "s16le";
      break;
  }
  return sound;
}

// One private server for one test, and the peers that tell its faults
// from the program's.
class PulseRouteSink : public testing::Test {
 protected:
  void TearDown() override {
    relay_.reset();
    sink_.reset();
  }

  void Start(const Server& server, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> options = extra;
    if (server.kind == SinkServer::kPipeWire) {
      options.insert(options.end(),
                     {"--quantum", server.quantum, "--route", "pulse"});
    }
    StartSink(server.kind, &sink_, options);
    if (sink_) dir_ = sink_->dir();
  }

  RunOptions Options() const { return sink_->PlayerOptions(30); }

  // Starts the relay between clients and the server with a hold ("none",
  // "after-auth" or "at-stream"; see the script); clients reach it at
  // relay_address_.
  void StartRelay(const std::string& hold) {
    relay_.reset();
    const std::string server = sink_->env().at("PULSE_SERVER");
    BackgroundOptions options;
    options.output = dir_ / "relay.log";
    options.stdout_to_pipe = true;
    const fs::path socket = dir_ / "relay";
    relay_.emplace(std::vector<std::string>{kHoldRelay, socket.string(),
                                            server.substr(server.find(':') + 1),
                                            hold},
                   options);
    relay_address_ = "unix:" + socket.string();
    ASSERT_EQ(relay_->ReadLine(), "ready\n") << RelayLog();
  }

  // What the relay said of its clients and holds.
  std::string RelayLog() const {
    const Bytes log = ReadFileBytes(dir_ / "relay.log");
    return std::string(log.begin(), log.end());
  }

  // How many clients came to the relay.
  int RelayClients() const {
    const std::string log = RelayLog();
    int clients = 0;
    for (std::size_t at = log.find(" connected\n"); at != std::string::npos;
         at = log.find(" connected\n", at + 1)) {
      ++clients;
    }
    return clients;
  }

  // A pactl command on the server, with the sink's environment only.
  std::string Pactl(const std::string& arguments) const {
    std::string line = "env -i PATH=/usr/bin:/bin";
    for (const auto& [key, value] : sink_->env()) {
      line += " " + key + "=" + value;
    }
    return Shell(line + " pactl " + arguments + " 2>/dev/null").out;
  }

  // True once the program has a stream on the server: nothing else plays
  // while it runs.
  bool Playing() const { return !Pactl("list short sink-inputs").empty(); }

  // Runs the program (or, with program set, a peer) with the sink's monitor
  // recorded; the recording goes on a little after the run, for anything
  // that comes late.
  Samples PlayAndRecord(const std::vector<std::string>& args, int channels,
                        const RunOptions& options, RunResult& run) {
    const fs::path recording = dir_ / "monitor.raw";
    std::error_code ignored;
    fs::remove(recording, ignored);
    EXPECT_TRUE(sink_->Command("record",
                               {recording.string(), std::to_string(channels)}));
    run = RunProgram(args, options);
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(sink_->Command("record-stop"));
    return ToSamples(ReadFileBytes(recording));
  }

  // The same samples in the same format played by pacat, the servers' own
  // client, on the same sink and address just after (a file pacat has no
  // format for, by paplay): whether the sink plays them whole for a peer
  // now.
  std::string PeerVerdict(const Prepared& sound,
                          const std::map<std::string, std::string>& env) {
    RunOptions options = Options();
    options.env = env;
    std::vector<std::string> args;
    if (sound.pacat_format.empty()) {
      options.program = "/usr/bin/paplay";
      args = {(dir_ / "SOUND.WAV").string()};
    } else {
      WriteFileBytes(dir_ / "peer.raw", sound.data);
      options.program = "/usr/bin/pacat";
      args = {"--playback",
              "--raw",
              "--format=" + sound.pacat_format,
              "--rate=44100",
              "--channels=" + std::to_string(sound.channels),
              (dir_ / "peer.raw").string()};
    }
    RunResult run;
    const Samples heard = PlayAndRecord(args, sound.channels, options, run);
    const std::string problem =
        WholeAndAlone(heard, sound.expected, sound.silence);
    return options.program.filename().string() +
           " on the same sink just after: exit " +
           std::to_string(run.exit_code) + ", " +
           (problem.empty() ? std::string("heard whole") : problem);
  }

  // Plays args, tried up to kTries times, until the monitor holds the
  // sound exactly; a failure says what each try heard and what a peer did.
  void ExpectHeardWhole(const Prepared& sound, const RunOptions& options) {
    std::string problems;
    for (int attempt = 1; attempt <= kTries; ++attempt) {
      RunResult run;
      const Samples heard =
          PlayAndRecord(sound.args, sound.channels, options, run);
      ExpectQuietSuccess(run);
      RecordProperty("elapsed_" + std::to_string(attempt),
                     std::to_string(run.seconds));
      EXPECT_GE(run.seconds, sound.seconds);
      EXPECT_LE(run.seconds, sound.seconds + 1.0);
      const std::string problem =
          WholeAndAlone(heard, sound.expected, sound.silence);
      if (problem.empty()) return;
      problems += "\n  try " + std::to_string(attempt) + ": " + problem;
    }
    ADD_FAILURE() << "never heard whole:" << problems << "\n  "
                  << PeerVerdict(sound, options.env);
  }

  std::optional<Sink> sink_;
  fs::path dir_;  // the sink's
  std::optional<BackgroundProcess> relay_;
  std::string relay_address_;  // for PULSE_SERVER
};

// ---- Needs the protocol backend ------------------------------------------

using PlayParam = std::tuple<Server, Sound>;

class PulseRoutePlayTest : public PulseRouteSink,
                           public testing::WithParamInterface<PlayParam> {};

TEST_P(PulseRoutePlayTest, MonitorHoldsTheSamplesExactlyThenSilence) {
  const auto& [server, sound] = GetParam();
  ASSERT_NO_FATAL_FAILURE(Start(server));
  if (IsSkipped()) return;
  ExpectHeardWhole(Prepare(sound.encoding, dir_), Options());
}

INSTANTIATE_TEST_SUITE_P(ServersSounds, PulseRoutePlayTest,
                         testing::Combine(testing::ValuesIn(kServers),
                                          testing::ValuesIn(kSounds)),
                         [](const testing::TestParamInfo<PlayParam>& info) {
                           return std::string(std::get<0>(info.param).name) +
                                  std::get<1>(info.param).name;
                         });

class PulseRouteProtocolTest : public PulseRouteSink,
                               public testing::WithParamInterface<Server> {};

// Only a client of the program's own can reach the server when libasound
// cannot be loaded at all.
TEST_P(PulseRouteProtocolTest, PlaysWholeWithoutLibasound) {
  ASSERT_NO_FATAL_FAILURE(Start(GetParam()));
  if (IsSkipped()) return;
  RunOptions options = Options();
  options.prefix = {kWithoutLibasound};
  ExpectHeardWhole(Prepare(Encoding::kTone, dir_), options);
}

// While it plays, the server knows the program by its own name, and no
// client of ALSA's pulse plugin is there.
TEST_P(PulseRouteProtocolTest, ServerListsTheProgramAsItsClient) {
  ASSERT_NO_FATAL_FAILURE(Start(GetParam()));
  if (IsSkipped()) return;
  auto run = std::async(std::launch::async, [this] {
    return RunProgram({"play", "tone", "440,3000"}, Options());
  });
  const auto give_up = Clock::now() + 10s;
  std::string inputs;
  while (Clock::now() < give_up) {
    inputs = Pactl("list sink-inputs");
    if (inputs.find("Sink Input #") != std::string::npos) break;
    std::this_thread::sleep_for(20ms);
  }
  const std::string clients = Pactl("list clients");
  run.wait();
  ExpectQuietSuccess(run.get());
  EXPECT_NE(inputs.find("application.name = \"chime\""), std::string::npos)
      << "the sink's inputs while playing:\n"
      << inputs;
  EXPECT_NE(clients.find("application.name = \"chime\""), std::string::npos)
      << "the server's clients while playing:\n"
      << clients;
  EXPECT_EQ(clients.find("ALSA plug-in"), std::string::npos)
      << "the server's clients while playing:\n"
      << clients;
}

INSTANTIATE_TEST_SUITE_P(Servers, PulseRouteProtocolTest,
                         testing::ValuesIn(kServersAtDefault),
                         [](const auto& info) {
                           return std::string(info.param.name);
                         });

// ---- Either route ----------------------------------------------------------

// A Unix socket file that nothing listens on, as a killed server leaves.
class DeadSocket {
 public:
  explicit DeadSocket(const fs::path& path) : path_(path) {
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    bound_ = fd >= 0 && bind(fd, reinterpret_cast<const sockaddr*>(&address),
                             sizeof address) == 0;
    if (fd >= 0) close(fd);
  }
  ~DeadSocket() { unlink(path_.c_str()); }
  DeadSocket(const DeadSocket&) = delete;
  DeadSocket& operator=(const DeadSocket&) = delete;
  bool bound() const { return bound_; }

 private:
  fs::path path_;
  bool bound_ = false;
};

// A private, empty runtime directory, as a session's.
fs::path MakeRuntimeDir(const fs::path& parent) {
  const fs::path dir = parent / "xdg";
  fs::create_directory(dir);
  chmod(dir.c_str(), 0700);
  return dir;
}

// True once a connect to the socket at path is refused, within 5 s.
bool UntilRefused(const std::string& path) {
  const auto give_up = Clock::now() + 5s;
  while (pulse::KnockOn(path) != pulse::SocketAnswer::kNobody) {
    if (Clock::now() >= give_up) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Where the pulse route finds no server, or libpulse is missing: ALSA's
// default (the file plugin here) gets every byte, and the start costs no
// more than with libpulse absent altogether.
enum class NoRoute {
  kNoLibpulse,
  kNoSuchSocket,
  kDeadSocket,
  kKilledServer,
  kEmptyRuntimeDir
};

struct FallbackCase {
  const char* name;
  NoRoute why;
};

void PrintTo(const FallbackCase& c, std::ostream* out) { *out << c.name; }

class PulseRouteFallbackTest
    : public PulseRouteSink,
      public testing::WithParamInterface<FallbackCase> {};

TEST_P(PulseRouteFallbackTest, AlsaPlaysEveryByteAndStartsNoLater) {
  const FallbackCase& c = GetParam();
  CaptureHome home;
  const fs::path runtime = MakeRuntimeDir(home.dir());
  const Bytes tone = ToneCommandBytes(440.0f, 0.2f);
  const auto play = [&](const std::map<std::string, std::string>& extra,
                        bool without_libpulse) {
    fs::remove(home.capture_path());
    RunOptions options;
    options.env = home.Env();
    options.env["XDG_RUNTIME_DIR"] = runtime.string();
    for (const auto& [key, value] : extra) options.env[key] = value;
    options.cwd = home.dir();
    if (without_libpulse) options.prefix = {kWithoutLibpulse};
    const RunResult run = RunProgram({"play", "tone", "440,200"}, options);
    ExpectQuietSuccess(run);
    EXPECT_TRUE(IsDataThenSilence(home.Captured(), tone));
    return run.seconds;
  };
  std::map<std::string, std::string> extra;
  std::optional<DeadSocket> dead;
  switch (c.why) {
    case NoRoute::kNoLibpulse:
      // A server answers at the address: only the missing library keeps
      // the program from it.
      ASSERT_NO_FATAL_FAILURE(Start(kPulseAudio));
      if (IsSkipped()) return;
      extra["PULSE_SERVER"] = sink_->env().at("PULSE_SERVER");
      break;
    case NoRoute::kNoSuchSocket:
      extra["PULSE_SERVER"] = "unix:/nonexistent";
      break;
    case NoRoute::kDeadSocket:
      dead.emplace(home.dir() / "dead-native");
      ASSERT_TRUE(dead->bound());
      extra["PULSE_SERVER"] = "unix:" + (home.dir() / "dead-native").string();
      break;
    case NoRoute::kKilledServer: {
      // The socket a killed PulseAudio leaves: refused, not busy, so no
      // retry may hold the fallback up.
      ASSERT_NO_FATAL_FAILURE(Start(kPulseAudio));
      if (IsSkipped()) return;
      const std::string server = sink_->env().at("PULSE_SERVER");
      ASSERT_TRUE(sink_->Command("kill"));
      ASSERT_TRUE(UntilRefused(server.substr(server.find(':') + 1)))
          << "the killed server's socket still took connects after 5 s";
      extra["PULSE_SERVER"] = server;
      break;
    }
    case NoRoute::kEmptyRuntimeDir:
      break;
  }
  const double without_route = play({}, true);
  const double seconds = play(extra, c.why == NoRoute::kNoLibpulse);
  RecordProperty("seconds_without_libpulse", std::to_string(without_route));
  RecordProperty("seconds", std::to_string(seconds));
  EXPECT_LE(seconds, without_route + 1.0);
}

INSTANTIATE_TEST_SUITE_P(
    NoServer, PulseRouteFallbackTest,
    testing::Values(
        FallbackCase{"NoLibpulseWithAServer", NoRoute::kNoLibpulse},
        FallbackCase{"PulseServerNamesNothing", NoRoute::kNoSuchSocket},
        FallbackCase{"PulseServerNobodyListensOn", NoRoute::kDeadSocket},
        FallbackCase{"KilledServersSocket", NoRoute::kKilledServer},
        FallbackCase{"EmptyRuntimeDir", NoRoute::kEmptyRuntimeDir}),
    [](const auto& info) { return std::string(info.param.name); });

// Connects to a server's socket that it does not accept while stopped,
// made until the kernel refuses one with EAGAIN: the backlog is then full,
// as in a burst of clients, and every client is refused until the server
// accepts again.
class FullBacklog {
 public:
  explicit FullBacklog(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    // pipewire-pulse's backlog is 32, PulseAudio's 5.
    while (queued_.size() < 256) {
      const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
      if (fd < 0) return;
      if (connect(fd, reinterpret_cast<const sockaddr*>(&address),
                  sizeof address) != 0) {
        full_ = errno == EAGAIN;
        close(fd);
        return;
      }
      queued_.push_back(fd);
    }
  }
  ~FullBacklog() {
    for (const int fd : queued_) close(fd);
  }
  FullBacklog(const FullBacklog&) = delete;
  FullBacklog& operator=(const FullBacklog&) = delete;
  bool full() const { return full_; }
  std::size_t queued() const { return queued_.size(); }

 private:
  std::vector<int> queued_;
  bool full_ = false;
};

// A server whose backlog is full refuses the connect as a dead one would:
// the program must wait for it (within the open's bound) and then play
// the sound whole, not fall back to ALSA's default, which here leads to
// the same refusing server.
class PulseRouteBusyTest : public PulseRouteSink,
                           public testing::WithParamInterface<Server> {
 protected:
  // How long the server stays stopped with its backlog full once the
  // player has started.
  static constexpr auto kBusyFor = 500ms;

  // Runs args (the program's, or a peer's with options.program set) while
  // the server is stopped with its backlog full, resuming it kBusyFor
  // after the start.
  RunResult RunWhileBusy(const std::vector<std::string>& args,
                         const RunOptions& options) {
    const std::string server = sink_->env().at("PULSE_SERVER");
    EXPECT_TRUE(GetParam().kind == SinkServer::kPipeWire
                    ? sink_->Command("pause", {"pulse"})
                    : sink_->Command("pause"));
    std::optional<FullBacklog> backlog(std::in_place,
                                       server.substr(server.find(':') + 1));
    EXPECT_TRUE(backlog->full())
        << "the backlog took " << backlog->queued()
        << " connects, none refused";
    auto run = std::async(std::launch::async,
                          [&] { return RunProgram(args, options); });
    std::this_thread::sleep_for(kBusyFor);
    EXPECT_TRUE(sink_->Command("resume"));
    backlog.reset();
    return run.get();
  }

  std::string PeerWhileBusy() {
    WriteFileBytes(dir_ / "peer.raw", ToneCommandBytes(440.0f, 0.4f));
    RunOptions options = Options();
    options.program = "/usr/bin/pacat";
    const RunResult run = RunWhileBusy(
        {"--playback", "--raw", "--format=s16le", "--rate=44100",
         "--channels=1", (dir_ / "peer.raw").string()},
        options);
    return "pacat under the same fault: exit " + std::to_string(run.exit_code) +
           " after " + std::to_string(run.seconds) + " s";
  }
};

TEST_P(PulseRouteBusyTest, WaitsForAServerWithAFullBacklogAndIsHeardWhole) {
  ASSERT_NO_FATAL_FAILURE(Start(GetParam()));
  if (IsSkipped()) return;
  const Prepared sound = Prepare(Encoding::kTone, dir_);
  const double waited = std::chrono::duration<double>(kBusyFor).count();
  const double bound =
      std::chrono::duration<double>(kOpenLimit).count() + sound.seconds + 1.0;
  const fs::path recording = dir_ / "monitor.raw";
  std::string problems;
  for (int attempt = 1; attempt <= kTries; ++attempt) {
    std::error_code ignored;
    fs::remove(recording, ignored);
    ASSERT_TRUE(sink_->Command("record", {recording.string()}));
    const RunResult run = RunWhileBusy(sound.args, Options());
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(sink_->Command("record-stop"));
    ExpectQuietSuccess(run);
    RecordProperty("elapsed_" + std::to_string(attempt),
                   std::to_string(run.seconds));
    // Much sooner, it gave up on the refused server.
    EXPECT_GE(run.seconds, waited / 2 + sound.seconds)
        << "ended before the server could have played the sound";
    EXPECT_LE(run.seconds, bound);
    const std::string problem = WholeAndAlone(
        ToSamples(ReadFileBytes(recording)), sound.expected, sound.silence);
    if (problem.empty()) return;
    problems += "\n  try " + std::to_string(attempt) + " (" +
                std::to_string(run.seconds) + " s): " + problem;
  }
  ADD_FAILURE() << "never heard whole:" << problems << "\n  "
                << PeerWhileBusy() << "\n  "
                << PeerVerdict(sound, Options().env);
}

INSTANTIATE_TEST_SUITE_P(Servers, PulseRouteBusyTest,
                         testing::ValuesIn(kServersAtDefault),
                         [](const auto& info) {
                           return std::string(info.param.name);
                         });

// The relay that makes a server hang below passes the program's sound whole
// when it holds nothing, so that a broken relay is not taken for the
// program's fault.
class PulseRouteRelayTest : public PulseRouteSink,
                            public testing::WithParamInterface<Server> {};

TEST_P(PulseRouteRelayTest, PlaysWholeThroughARelayThatHoldsNothing) {
  ASSERT_NO_FATAL_FAILURE(Start(GetParam()));
  if (IsSkipped()) return;
  ASSERT_NO_FATAL_FAILURE(StartRelay("none"));
  RunOptions options = Options();
  options.env["PULSE_SERVER"] = relay_address_;
  ExpectHeardWhole(Prepare(Encoding::kTone, dir_), options);
}

INSTANTIATE_TEST_SUITE_P(Servers, PulseRouteRelayTest,
                         testing::ValuesIn(kServersAtDefault),
                         [](const auto& info) {
                           return std::string(info.param.name);
                         });

// A server that misbehaves: the program ends quietly within its bounds.
// A failure says how pacat, the servers' own client, fared under the same
// fault on a fresh server, so that a fault that was not made as meant (or a
// server that keeps every client) is not taken for the program's.
enum class FaultKind {
  kStoppedBeforeConnect,
  kStoppedMidSound,
  kKilledMidSound,
  kRefuses,
  // Through the relay: the server hangs once the client is in (its context
  // ready, no stream asked for), or once it has asked for the stream.
  kHangsOnceConnected,
  kNeverAnswersTheStream,
};

struct Fault {
  const char* name;
  FaultKind kind;
};

void PrintTo(const Fault& fault, std::ostream* out) { *out << fault.name; }

const Fault kFaults[] = {
    {"StoppedBeforeConnect", FaultKind::kStoppedBeforeConnect},
    {"StoppedMidSound", FaultKind::kStoppedMidSound},
    {"KilledMidSound", FaultKind::kKilledMidSound},
    {"RefusesTheClient", FaultKind::kRefuses},
    {"HangsOnceConnected", FaultKind::kHangsOnceConnected},
    {"NeverAnswersTheStream", FaultKind::kNeverAnswersTheStream},
};

// The relay's hold for a hang; nullptr for the other faults.
const char* HoldOf(FaultKind kind) {
  switch (kind) {
    case FaultKind::kHangsOnceConnected:
      return "after-auth";
    case FaultKind::kNeverAnswersTheStream:
      return "at-stream";
    default:
      return nullptr;
  }
}

bool MadeBeforeTheRun(FaultKind kind) {
  return kind == FaultKind::kStoppedBeforeConnect ||
         kind == FaultKind::kRefuses || HoldOf(kind) != nullptr;
}

using FaultParam = std::tuple<Server, Fault>;

class PulseRouteFaultTest : public PulseRouteSink,
                            public testing::WithParamInterface<FaultParam> {
 protected:
  // A port for the refusing TCP socket, apart from other tests' servers.
  static std::string RefusingPort() {
    return std::to_string(20000 + getpid() % 20000);
  }

  void StartFor(const Server& server, FaultKind kind) {
    std::vector<std::string> extra;
    if (kind == FaultKind::kRefuses) extra = {"--refusing-tcp", RefusingPort()};
    ASSERT_NO_FATAL_FAILURE(Start(server, extra));
    if (IsSkipped()) return;
    if (const char* hold = HoldOf(kind)) StartRelay(hold);
  }

  // Runs args (chime's, or a peer's with options.program set) under the
  // fault; the seconds from the fault to the end, or for faults made before
  // the run, the whole run's.
  RunResult UnderFault(FaultKind kind, const std::vector<std::string>& args,
                       RunOptions options, const std::function<bool()>& playing,
                       double& seconds) {
    if (kind == FaultKind::kRefuses) {
      options.env["PULSE_SERVER"] = "tcp:127.0.0.1:" + RefusingPort();
    }
    if (HoldOf(kind) != nullptr) options.env["PULSE_SERVER"] = relay_address_;
    if (kind == FaultKind::kStoppedBeforeConnect) {
      EXPECT_TRUE(sink_->Command("pause"));
    }
    if (MadeBeforeTheRun(kind)) {
      const RunResult run = RunProgram(args, options);
      seconds = run.seconds;
      if (kind == FaultKind::kStoppedBeforeConnect) {
        EXPECT_TRUE(sink_->Command("resume"));
      }
      return run;
    }
    auto run = std::async(std::launch::async,
                          [&] { return RunProgram(args, options); });
    const auto give_up = Clock::now() + 10s;
    while (!playing() && Clock::now() < give_up)
      std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(playing()) << "never started playing";
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(
        sink_->Command(kind == FaultKind::kKilledMidSound ? "kill" : "pause"));
    const auto signalled = Clock::now();
    run.wait();
    seconds = SecondsBetween(signalled, Clock::now());
    if (kind == FaultKind::kStoppedMidSound) {
      EXPECT_TRUE(sink_->Command("resume"));
    }
    return run.get();
  }

  std::string PeerUnderFault(const Server& server, FaultKind kind) {
    relay_.reset();
    sink_.reset();
    StartFor(server, kind);
    const Bytes tone = ToneCommandBytes(440.0f, 4.0f);
    const fs::path file = dir_ / "peer.raw";
    WriteFileBytes(file, tone);
    RunOptions options = Options();
    options.program = "/usr/bin/pacat";
    options.timeout_seconds = 3 * kFaultSeconds;
    double seconds = 0;
    const RunResult run = UnderFault(
        kind,
        {"--playback", "--raw", "--format=s16le", "--rate=44100",
         "--channels=1", file.string()},
        options, [this] { return Playing(); }, seconds);
    return "pacat under the same fault: " +
           std::string(run.timed_out
                           ? "killed at the timeout"
                           : "exit " + std::to_string(run.exit_code)) +
           " after " + std::to_string(seconds) + " s" +
           (HoldOf(kind) != nullptr ? "; the relay: " + RelayLog() : "");
  }
};

TEST_P(PulseRouteFaultTest, EndsQuietlyWithinTheBounds) {
  const auto& [server, fault] = GetParam();
  ASSERT_NO_FATAL_FAILURE(StartFor(server, fault.kind));
  if (IsSkipped()) return;
  const bool before = MadeBeforeTheRun(fault.kind);
  // A hung server times the open out, and then ALSA's default is not
  // tried: through the pulse plugin it would bring the relay more clients
  // (the configuration's check for a server, then the plugin's own), or,
  // on the server's own socket, be heard at the sink.
  const bool hangs = HoldOf(fault.kind) != nullptr;
  const fs::path recording = dir_ / "monitor.raw";
  if (hangs) {
    EXPECT_TRUE(sink_->Command("record", {recording.string()}));
  }
  double seconds = 0;
  const RunResult run = UnderFault(
      fault.kind, {"play", "tone", before ? "440,1000" : "440,4000"}, Options(),
      [this] { return Playing(); }, seconds);
  RecordProperty("seconds", std::to_string(seconds));
  std::size_t heard = 0;
  if (hangs) {
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(sink_->Command("record-stop"));
    const Samples samples = ToSamples(ReadFileBytes(recording));
    EXPECT_FALSE(samples.empty()) << "the monitor's recording is empty";
    heard = static_cast<std::size_t>(
        std::count_if(samples.begin(), samples.end(),
                      [](std::int16_t sample) { return sample != 0; }));
    // Else the hang was not made where meant.
    EXPECT_NE(RelayLog().find("held"), std::string::npos)
        << "the relay never held the program";
  }
  const int clients = hangs ? RelayClients() : 1;
  // A run that began under the fault has its own second of sound too.
  const double bound = kFaultSeconds + (before ? 1.0 : 0.0);
  const bool ok = run.exited && run.exit_code == 0 && run.out.empty() &&
                  run.err.empty() && seconds <= bound && heard == 0 &&
                  clients == 1;
  if (!ok) {
    ExpectQuietSuccess(run);
    EXPECT_EQ(heard, 0u) << "samples that are not silence at the sink";
    EXPECT_EQ(clients, 1) << "clients of the relay:\n" << RelayLog();
    EXPECT_LE(seconds, bound) << PeerUnderFault(server, fault.kind);
  }
}

std::vector<FaultParam> FaultCases() {
  std::vector<FaultParam> cases;
  for (const Server& server : kServersAtDefault) {
    for (const Fault& fault : kFaults) {
      // pipewire-pulse has no refusing socket to offer.
      if (fault.kind == FaultKind::kRefuses &&
          server.kind != SinkServer::kPulse) {
        continue;
      }
      cases.emplace_back(server, fault);
    }
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(ServersFaults, PulseRouteFaultTest,
                         testing::ValuesIn(FaultCases()),
                         [](const testing::TestParamInfo<FaultParam>& info) {
                           return std::string(std::get<0>(info.param).name) +
                                  std::get<1>(info.param).name;
                         });

// The pids of pulseaudio processes whose command line or environment names
// the text.
std::set<int> PulseaudioNaming(const std::string& text) {
  std::set<int> pids;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream comm(entry.path() / "comm");
    std::string program;
    std::getline(comm, program);
    if (program != "pulseaudio") continue;
    for (const char* part : {"cmdline", "environ"}) {
      std::ifstream in(entry.path() / part, std::ios::binary);
      const std::string bytes{std::istreambuf_iterator<char>(in),
                              std::istreambuf_iterator<char>()};
      if (bytes.find(text) != std::string::npos) pids.insert(std::stoi(name));
    }
  }
  return pids;
}

// With no server anywhere and the system's client configuration (which
// allows autospawn), the program plays through ALSA and no server is
// started for it: no pulseaudio names its directories, and nothing but
// the empty pulse/ that libpulse makes appears in the runtime directory.
TEST(PulseRouteSpawnTest, NoServerIsStartedForTheProgram) {
  if (!MissingServerProgram(SinkServer::kPulse).empty()) {
    GTEST_SKIP() << "pulseaudio is missing";
  }
  CaptureHome home;
  const fs::path runtime = MakeRuntimeDir(home.dir());
  RunOptions options;
  options.env = home.Env();
  options.env["XDG_RUNTIME_DIR"] = runtime.string();
  options.cwd = home.dir();
  const Bytes tone = ToneCommandBytes(440.0f, 0.2f);
  for (int run = 0; run < 2; ++run) {
    fs::remove(home.capture_path());
    ExpectQuietSuccess(RunProgram({"play", "tone", "440,200"}, options));
    EXPECT_TRUE(IsDataThenSilence(home.Captured(), tone));
  }
  // A spawned server daemonizes; give it time to show.
  std::this_thread::sleep_for(1s);
  const std::set<int> spawned = PulseaudioNaming(home.dir().string());
  std::string pids;
  for (const int pid : spawned) pids += " " + std::to_string(pid);
  EXPECT_TRUE(spawned.empty()) << "pulseaudio started for the program:" << pids;
  std::error_code error;
  EXPECT_FALSE(fs::exists(runtime / "pulse" / "native", error))
      << "a server's socket appeared in the runtime directory";
  for (const auto& entry : fs::recursive_directory_iterator(runtime, error)) {
    if (!entry.is_directory()) {
      ADD_FAILURE() << entry.path() << " appeared in the runtime directory";
    }
  }
}

}  // namespace
}  // namespace chime::testing_support
