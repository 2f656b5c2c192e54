#include "support/jack_recording.h"

#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <thread>

namespace chime::testing_support {
namespace {

namespace fs = std::filesystem;

// The prefix of the recorder's files, with those of an earlier run gone.
fs::path FreshPrefix(const fs::path& prefix) {
  for (const char* suffix : {".ready", ".ready.part", ".raw", ".times"}) {
    fs::remove(prefix.string() + suffix);
  }
  return prefix;
}

// Exactly the sink's environment, and its output in the sink's directory.
BackgroundOptions RecorderOptions(const Sink& sink) {
  BackgroundOptions options;
  options.env = sink.env();
  options.env.emplace("PATH", "/usr/local/bin:/usr/bin:/bin");
  options.replace_env = true;
  options.output = sink.dir() / "recorder.log";
  options.own_group = true;
  return options;
}

}  // namespace

JackRecorder::JackRecorder(const fs::path& program, const Sink& sink)
    : prefix_(FreshPrefix(sink.dir() / "rec")), program_(program), sink_(sink) {
  process_.emplace(
      std::vector<std::string>{program_.string(), kRecorderClient,
                               prefix_.string()},
      RecorderOptions(sink_));
}

fs::path JackRecorder::Path(const char* suffix) const {
  return prefix_.string() + suffix;
}

testing::AssertionResult JackRecorder::WaitUntilReady(
    std::chrono::steady_clock::duration bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (int start = 1;; ++start) {
    if (!process_->Started()) {
      return testing::AssertionFailure() << "the recorder did not start";
    }
    unsigned rate = 0;
    // Until the file is there with its line.
    while (!(std::ifstream(Path(".ready")) >> rate >> cycle_frames_) ||
           cycle_frames_ == 0) {
      if (!process_->Running()) break;
      if (std::chrono::steady_clock::now() >= deadline) {
        return testing::AssertionFailure()
               << "the recorder never got ready within the bound; its log: "
               << Log();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (cycle_frames_ != 0) return testing::AssertionSuccess();
    const std::string log = Log();
    if (start == kStartTries ||
        std::chrono::steady_clock::now() >= deadline) {
      return testing::AssertionFailure()
             << "the recorder ended at its start, " << start
             << " times; its log: " << log;
    }
    std::cout << "the recorder ended at its start (its log: " << log
              << "); started again\n";
    process_.reset();
    process_.emplace(
        std::vector<std::string>{program_.string(), kRecorderClient,
                                 FreshPrefix(prefix_).string()},
        RecorderOptions(sink_));
  }
}

std::string JackRecorder::Log() const {
  std::ifstream in(sink_.dir() / "recorder.log");
  return std::string(std::istreambuf_iterator<char>(in),
                     std::istreambuf_iterator<char>());
}

testing::AssertionResult JackRecorder::Stop(JackRecording* recording) {
  if (!process_->Stop(std::chrono::seconds(10))) {
    return testing::AssertionFailure() << "the recorder did not end well";
  }
  const std::vector<std::uint8_t> raw = ReadFileBytes(Path(".raw"));
  recording->stereo.resize(raw.size() / sizeof(float));
  std::memcpy(recording->stereo.data(), raw.data(),
              recording->stereo.size() * sizeof(float));
  recording->cycles.clear();
  std::ifstream times(Path(".times"));
  for (RecorderCycle cycle; times >> cycle.first_frame >> cycle.seconds;) {
    recording->cycles.push_back(cycle);
  }
  return testing::AssertionSuccess();
}

}  // namespace chime::testing_support
