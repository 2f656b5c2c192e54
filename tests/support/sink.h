// A private sound server for a test, started and driven by its script in
// scripts/sinks/ in a directory of its own: the environment a player needs
// to reach it as ALSA's default device, the script's faults and recordings,
// and the server's end.
#ifndef CHIME_TESTS_SUPPORT_SINK_H_
#define CHIME_TESTS_SUPPORT_SINK_H_

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/harness.h"

namespace chime::testing_support {

// JACK on the dummy driver, a PulseAudio null sink, or PipeWire with
// WirePlumber and pipewire-pulse holding a null sink.
enum class SinkServer { kJack, kPulse, kPipeWire };

// The first program the server needs that is not installed; empty when all
// of them are.
std::string MissingServerProgram(SinkServer server);

class Sink {
 public:
  // Makes the directory; no server runs yet.
  explicit Sink(SinkServer server);
  // Stops what the script runs for the directory, then removes it.
  ~Sink();
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;

  // The script's start with its options (or "config": the device is
  // configured but no server runs); on success the environment it hands
  // out is kept.
  testing::AssertionResult Start(const std::vector<std::string>& options = {},
                                 const std::string& command = "start");
  // Another of the script's commands on the directory, e.g. "pause", or
  // "record" with the recording's path.
  testing::AssertionResult Command(
      const std::string& command,
      const std::vector<std::string>& arguments = {}) const;
  // JACK: how many lines of the server's log so far report an xrun.
  int Xruns() const;
  // What the program runs with to play on the server: the environment
  // handed out, the directory as its working one, and the bound.
  RunOptions PlayerOptions(double timeout_seconds) const;

  SinkServer server() const { return server_; }
  const std::filesystem::path& dir() const { return dir_; }
  // What a player needs in its environment to play on the server.
  const std::map<std::string, std::string>& env() const { return env_; }

 private:
  SinkServer server_;
  std::filesystem::path dir_;
  std::map<std::string, std::string> env_;
  bool started_ = false;  // Start was called: the script may run something
  // The client library the server's ALSA plugin loads into a player, which
  // leaves allocations behind when it is unloaded; empty for none.
  std::string plugin_library_;
};

// Makes a sink for server in *sink and starts it as Sink::Start does; skips
// the test, leaving *sink empty, where a program the server needs is
// missing.
void StartSink(SinkServer server, std::optional<Sink>* sink,
               const std::vector<std::string>& options = {},
               const std::string& command = "start");

}  // namespace chime::testing_support

#endif  // CHIME_TESTS_SUPPORT_SINK_H_
