// Drives the tests' JACK client (tests/support/jack_recorder.cc) on a sink
// whose playback goes to it: started, ready once its ready line is there,
// and stopped to read what reached its ports and when each cycle ran.
#ifndef CHIME_TESTS_SUPPORT_JACK_RECORDING_H_
#define CHIME_TESTS_SUPPORT_JACK_RECORDING_H_

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/harness.h"
#include "support/sink.h"

namespace chime::testing_support {

// The client the sink sends its playback to:
// sink.Start({"--playback-to", kRecorderClient}).
inline constexpr char kRecorderClient[] = "recorder";

struct RecorderCycle {
  std::size_t first_frame;
  double seconds;  // CLOCK_MONOTONIC, which steady_clock reads too
};

struct JackRecording {
  std::vector<float> stereo;  // in_1 and in_2 interleaved, from the first cycle
  std::vector<RecorderCycle> cycles;
};

class JackRecorder {
 public:
  // Starts the recorder program as kRecorderClient on the sink's server,
  // writing its files in the sink's directory.
  JackRecorder(const std::filesystem::path& program, const Sink& sink);
  JackRecorder(const JackRecorder&) = delete;
  JackRecorder& operator=(const JackRecorder&) = delete;

  // Waits until the recorder has said that it runs, and on what cycle. A
  // server under load now and then refuses a client's open: a recorder that
  // ends at its start is started again, up to kStartTries in all, and each
  // such start is reported on standard output with the recorder's log.
  static constexpr int kStartTries = 3;
  testing::AssertionResult WaitUntilReady(
      std::chrono::steady_clock::duration bound = std::chrono::seconds(10));
  std::size_t cycle_frames() const { return cycle_frames_; }

  // SIGTERM, which makes it write what it recorded; fails unless it then
  // exited 0 within 10 s.
  testing::AssertionResult Stop(JackRecording* recording);

 private:
  std::filesystem::path Path(const char* suffix) const;
  // What the recorder printed, from its file in the sink's directory.
  std::string Log() const;

  std::filesystem::path prefix_;
  std::filesystem::path program_;
  const Sink& sink_;
  std::optional<BackgroundProcess> process_;
  std::size_t cycle_frames_ = 0;
};

}  // namespace chime::testing_support

#endif  // CHIME_TESTS_SUPPORT_JACK_RECORDING_H_
