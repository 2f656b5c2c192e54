// Runs the built program as a user would and collects what it did: exit
// status, what it printed, how long it took, and what reached the device.
#ifndef CHIME_TESTS_SUPPORT_HARNESS_H_
#define CHIME_TESTS_SUPPORT_HARNESS_H_

#include <sys/types.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace chime::testing_support {

struct RunResult {
  bool exited = false;  // false when killed by a signal or the timeout
  int exit_code = -1;
  bool timed_out = false;
  std::string out;
  std::string err;
  double seconds = 0;
  std::chrono::steady_clock::time_point ended;  // when the exit was seen
};

struct RunOptions {
  // Exactly the environment the program sees; PATH is added when missing.
  std::map<std::string, std::string> env;
  double timeout_seconds = 30;  // then the process group is killed
  std::vector<std::string> prefix;  // e.g. a wrapper such as valgrind
  std::filesystem::path cwd;        // empty: the test's own
  // Built for the target (run under its emulator where there is one);
  // empty: the built program.
  std::filesystem::path program;
  // Output goes to unnamed files, read once the process has exited,
  // instead of pipes: for programs whose children inherit the handles and
  // outlive them (as Wine's desktop process and services do), which would
  // keep a pipe open.
  bool output_to_files = false;
};

// options.program, else CHIME_TEST_PROGRAM from the test's environment (a
// build of another tree, run by the same tests), else the built program.
RunResult RunProgram(const std::vector<std::string>& args,
                     const RunOptions& options);

// The emulator that programs built for another target run under, after
// any wrapper (empty for a native build), and the threads it runs of its
// own beside the program's: qemu-user keeps one for its RCU.
extern const std::vector<std::string> kEmulator;
extern const int kEmulatorThreads;

// Whether the program was built with AddressSanitizer.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif

// An LD_PRELOAD value for the program with these libraries, behind the
// sanitizer's run-time library where there is one: it must come first.
std::string PreloadList(const std::vector<std::string>& libraries);

// The processes whose parent is this one and that have not ended (zombies
// are not counted, nor reaped).
std::vector<pid_t> LiveChildren();

// Runs a shell command line: its exit status as pclose gives it, and what
// it printed on standard output. One still running after bound is killed
// (with what it started) and fails the test, naming the line.
struct ShellResult {
  int status = -1;
  std::string out;
};
ShellResult Shell(const std::string& line,
                  std::chrono::seconds bound = std::chrono::seconds(120));

// This process's environment, for a program that should see all of it.
std::map<std::string, std::string> InheritedEnv();

double SecondsBetween(std::chrono::steady_clock::time_point from,
                      std::chrono::steady_clock::time_point to);

// The program's contract on every path: it exits by itself with status 0
// and prints nothing at all.
void ExpectQuietSuccess(const RunResult& run);

// Plays a 4 s tone, runs signal (which kills or stops its sound server)
// once playing() has said so for 0.5 s, and returns the seconds from the
// signal's return to the program's end, which must be quiet and 0.
double SecondsFromSignalToEnd(const RunOptions& options,
                              const std::function<bool()>& playing,
                              const std::function<void()>& signal);

// What a device receives of a sound: exactly its bytes, every one compared,
// then nothing but the silence the player pads a sound with so that a
// sound server plays its last frame whole. `silence` is the format's silent
// byte: 0x80 for unsigned 8 bits, 0x55 for A-law, 0x7F for mu-law, else 0.
testing::AssertionResult IsDataThenSilence(
    const std::vector<std::uint8_t>& captured,
    const std::vector<std::uint8_t>& data, std::uint8_t silence = 0);

// Little-endian 16-bit samples, as a sink's recording holds them.
std::vector<std::int16_t> ToSamples(const std::vector<std::uint8_t>& bytes);

// Empty when a sink's recording is silence, then exactly the sound's
// samples, then silence again; otherwise what went wrong. Samples within
// `silence` of 0 count as silent (8 for A-law, whose silence decodes to 8).
std::string WholeAndAlone(const std::vector<std::int16_t>& recording,
                          const std::vector<std::int16_t>& sound,
                          std::int16_t silence = 0);

// Frames from the first to the last loud one, louder than a tenth of the
// loudest: the length of a sound as heard after resampling.
std::size_t HeardFrames(const std::vector<std::int16_t>& recording);

// A private HOME whose .asoundrc routes ALSA's default device into the file
// plugin, so every byte the program plays lands in capture.raw.
class CaptureHome {
 public:
  // slave: the PCM definition the file plugin writes through to.
  explicit CaptureHome(const std::string& slave = "null");
  ~CaptureHome();
  CaptureHome(const CaptureHome&) = delete;
  CaptureHome& operator=(const CaptureHome&) = delete;

  const std::filesystem::path& dir() const { return dir_; }
  std::filesystem::path capture_path() const { return dir_ / "capture.raw"; }
  std::vector<std::uint8_t> Captured() const;
  // Replaces the .asoundrc with other text.
  void WriteAsoundrc(const std::string& text) const;
  // HOME, and a pulse server address that names nothing, so that a pulse
  // server running for the user does not take the sound past the file.
  std::map<std::string, std::string> Env() const;

 private:
  std::filesystem::path dir_;
};

// A program run in the background, from construction until Stop() or its
// destruction, which kills it (its whole group, with own_group) and reaps it.
struct BackgroundOptions {
  // Added to this process's environment; with replace_env, all of it.
  std::map<std::string, std::string> env;
  bool replace_env = false;
  // Standard output and error go to this file, created afresh
  // ("/dev/null" discards them); empty: they are this process's.
  std::filesystem::path output;
  // Standard output goes to a pipe instead, read with ReadLine().
  bool stdout_to_pipe = false;
  // In a process group of its own, which is signalled whole.
  bool own_group = false;
};

class BackgroundProcess {
 public:
  // Standard input is /dev/null; args[0] is looked up in PATH.
  BackgroundProcess(const std::vector<std::string>& args,
                    const BackgroundOptions& options);
  ~BackgroundProcess();
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;

  bool Started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // Whether it has not ended; an ended one is reaped.
  bool Running();
  // What it wrote to the pipe up to a newline or the pipe's end (it
  // ended), which then closes the pipe. Past bound the test fails, saying
  // what came so far.
  std::string ReadLine(
      std::chrono::steady_clock::duration bound = std::chrono::seconds(60));
  // SIGTERM, then SIGKILL if it has not ended within bound; whether it
  // exited by itself with status 0.
  bool Stop(std::chrono::steady_clock::duration bound);

 private:
  pid_t pid_ = -1;
  int pipe_ = -1;
  bool own_group_ = false;
};

std::vector<std::uint8_t> ReadFileBytes(const std::filesystem::path& path);
void WriteFileBytes(const std::filesystem::path& path,
                    const std::vector<std::uint8_t>& bytes);

// A canonical 44-byte-header RIFF/WAVE file around the given sample bytes.
std::vector<std::uint8_t> MakeWav(std::uint16_t format_tag,
                                  std::uint16_t channels,
                                  std::uint32_t rate,
                                  std::uint16_t bits_per_sample,
                                  const std::vector<std::uint8_t>& data);

}  // namespace chime::testing_support

#endif  // CHIME_TESTS_SUPPORT_HARNESS_H_
