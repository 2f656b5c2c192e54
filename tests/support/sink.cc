#include "support/sink.h"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "support/harness.h"

namespace chime::testing_support {
namespace {

namespace fs = std::filesystem;

// Starting waits for one of the machine's eight JACK slots (up to two
// minutes) or, on PipeWire's first ALSA route, fetches its plugin.
constexpr double kStartSeconds = 300;
constexpr double kCommandSeconds = 60;

const char* ScriptName(SinkServer server) {
  switch (server) {
    case SinkServer::kJack:
      return "jack-sink.sh";
    case SinkServer::kPulse:
      return "pulse-sink.sh";
    case SinkServer::kPipeWire:
      return "pipewire-sink.sh";
  }
  return "";
}

std::vector<const char*> ServerPrograms(SinkServer server) {
  switch (server) {
    case SinkServer::kJack:
      return {"/usr/bin/jackd"};
    case SinkServer::kPulse:
      return {"/usr/bin/pulseaudio"};
    case SinkServer::kPipeWire:
      return {"/usr/bin/pipewire", "/usr/bin/wireplumber",
              "/usr/bin/pipewire-pulse", "/usr/bin/pw-record"};
  }
  return {};
}

// The script with its command, the directory and the arguments after it.
// Its output goes to files: the servers it starts keep whatever handles
// they are given.
RunResult RunScript(SinkServer server, const std::string& command,
                    const fs::path& dir, const std::vector<std::string>& rest,
                    double timeout_seconds) {
  std::vector<std::string> args = {command, dir.string()};
  args.insert(args.end(), rest.begin(), rest.end());
  RunOptions options;
  options.program =
      fs::path(CHIME_SOURCE_DIR) / "scripts" / "sinks" / ScriptName(server);
  options.env = InheritedEnv();
  options.timeout_seconds = timeout_seconds;
  options.output_to_files = true;
  return RunProgram(args, options);
}

testing::AssertionResult Succeeded(const RunResult& run,
                                   const std::string& what) {
  if (run.exited && run.exit_code == 0) return testing::AssertionSuccess();
  return testing::AssertionFailure()
         << what << (run.timed_out ? " timed out" : " failed") << ": "
         << run.err;
}

}  // namespace

std::string MissingServerProgram(SinkServer server) {
  for (const char* program : ServerPrograms(server)) {
    if (access(program, X_OK) != 0) return program;
  }
  return "";
}

Sink::Sink(SinkServer server) : server_(server) {
  std::string pattern =
      (fs::temp_directory_path() / "chime-sink-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
  dir_ = pattern;
}

Sink::~Sink() {
  if (started_) RunScript(server_, "stop", dir_, {}, kCommandSeconds);
  std::error_code ignored;
  fs::remove_all(dir_, ignored);
}

testing::AssertionResult Sink::Start(const std::vector<std::string>& options,
                                     const std::string& command) {
  started_ = true;
  // JACK's plugin loads libjack; PipeWire's, on the script's ALSA route
  // (its default), libpipewire.
  const auto route = std::find(options.begin(), options.end(), "--route");
  const bool pulse_route = route != options.end() &&
                           std::next(route) != options.end() &&
                           *std::next(route) == "pulse";
  if (server_ == SinkServer::kJack) {
    plugin_library_ = "libjack.so.0";
  } else if (server_ == SinkServer::kPipeWire && !pulse_route) {
    plugin_library_ = "libpipewire-0.3.so.0";
  }
  const RunResult started =
      RunScript(server_, command, dir_, options, kStartSeconds);
  if (testing::AssertionResult ok =
          Succeeded(started, std::string(ScriptName(server_)) + " " + command);
      !ok) {
    return ok;
  }
  std::istringstream lines(started.out);
  for (std::string line; std::getline(lines, line);) {
    const auto equals = line.find('=');
    if (equals != std::string::npos) {
      env_[line.substr(0, equals)] = line.substr(equals + 1);
    }
  }
  if (env_["HOME"] != fs::canonical(dir_).string()) {
    return testing::AssertionFailure()
           << ScriptName(server_) << " handed out HOME=" << env_["HOME"]
           << ", not its directory " << dir_;
  }
  return testing::AssertionSuccess();
}

testing::AssertionResult Sink::Command(
    const std::string& command,
    const std::vector<std::string>& arguments) const {
  return Succeeded(
      RunScript(server_, command, dir_, arguments, kCommandSeconds),
      std::string(ScriptName(server_)) + " " + command);
}

int Sink::Xruns() const {
  const RunResult run = RunScript(server_, "xruns", dir_, {}, kCommandSeconds);
  int lines = 0;
  for (const char c : run.out) lines += c == '\n';
  return lines;
}

RunOptions Sink::PlayerOptions(double timeout_seconds) const {
  RunOptions options;
  options.env = env_;
  // The leak checker of a sanitized program reports what the plugin's
  // library leaves behind at unload through its exit status. Preloaded,
  // the library stays mapped and those blocks stay reachable.
  if (kSanitized && !plugin_library_.empty()) {
    options.env["LD_PRELOAD"] = PreloadList({plugin_library_});
  }
  options.cwd = dir_;
  options.timeout_seconds = timeout_seconds;
  return options;
}

void StartSink(SinkServer server, std::optional<Sink>* sink,
               const std::vector<std::string>& options,
               const std::string& command) {
  const std::string missing = MissingServerProgram(server);
  if (!missing.empty()) GTEST_SKIP() << missing << " is missing";
  sink->emplace(server);
  ASSERT_TRUE((*sink)->Start(options, command));
}

}  // namespace chime::testing_support
