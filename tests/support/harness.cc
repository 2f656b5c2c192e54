#include "support/harness.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iterator>
#include <stdexcept>
#include <thread>

#include "support/wav_bytes.h"

namespace chime::testing_support {
namespace {

// Everything written to a file, whatever its offset.
std::string ReadFromStart(int fd) {
  std::string text;
  char buffer[4096];
  off_t offset = 0;
  // The child's stdout and stderr share the memfd's file offset, which its writes leave at the
  // end. pread with an offset of its own starts at 0 regardless and does not move the shared one.
  for (ssize_t n; (n = pread(fd, buffer, sizeof buffer, offset)) > 0;
       offset += n) {
    text.append(buffer, static_cast<size_t>(n));
  }
  return text;
}

}  // namespace

#if defined(__SANITIZE_ADDRESS__)
extern "C" void __asan_init();

std::string SanitizerRuntime() {
  // dladdr names the loaded object that holds the address of an ASan function, which gives the
  // runtime's path without searching for it.
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&__asan_init), &info) == 0 ||
      info.dli_fname == nullptr) {
    return "";
  }
  return info.dli_fname;
}
#else
std::string SanitizerRuntime() { return ""; }
#endif

// The sanitizer's runtime goes first because ASan insists on being loaded ahead of other preloaded
// libraries. Without it, {"a.so", "b.so"} gives "a.so b.so", and an empty list gives "".
std::string PreloadList(const std::vector<std::string>& libraries) {
  std::string list = SanitizerRuntime();
  for (const std::string& library : libraries) {
    list += (list.empty() ? "" : " ") + library;
  }
  return list;
}

// The macro stands for the list's elements, so one that expands to nothing gives an empty vector
// and no emulator. kEmulatorThreads reads this vector while it is initialised and must stay below
// it.
const std::vector<std::string> kEmulator = {CHIME_EMULATOR};
const int kEmulatorThreads = kEmulator.empty() ? 0 : 1;

std::string BuiltProgram() {
  const char* other = std::getenv("CHIME_TEST_PROGRAM");
  // A variable that is set but empty counts as unset.
  return other != nullptr && *other != '\0' ? other : CHIME_BINARY;
}

// Throws only when the pipes, files or spawn fail; a timeout, a death by signal and a non-zero
// exit are all reported in the result. The command line is prefix, emulator, program, then args.
RunResult RunProgram(const std::vector<std::string>& args,
                     const RunOptions& options) {
  std::vector<std::string> argv_text = options.prefix;
  argv_text.insert(argv_text.end(), kEmulator.begin(), kEmulator.end());
  argv_text.push_back(options.program.empty() ? BuiltProgram()
                                              : options.program.string());
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers lead into argv_text, which must not grow from here on: a reallocation would
  // leave them dangling.
  for (std::string& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  // The child gets only options.env and the defaults below, nothing of the test's own environment.
  // emplace leaves a key alone if the caller has already set it.
  std::map<std::string, std::string> full_env = options.env;
  full_env.emplace("PATH", "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin");
  if (kSanitized) {
    full_env.emplace("LSAN_OPTIONS", "suppressions=" CHIME_SOURCE_DIR
                                     "/tests/support/third_party_leaks.supp");
  }
  std::vector<std::string> env_text;
  for (const auto& [key, value] : full_env) env_text.push_back(key + "=" + value);
  std::vector<char*> envp;
  for (std::string& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  // [0] is read here, [1] is the program's; an unnamed file is both.
  int out_fds[2];
  int err_fds[2];
  if (options.output_to_files) {
    // Close-on-exec keeps these descriptors out of children spawned by other threads, which would
    // otherwise hold a pipe open after its program ended. The dup2 actions below make copies
    // without the flag for the program itself.
    out_fds[0] = out_fds[1] = memfd_create("stdout", MFD_CLOEXEC);
    err_fds[0] = err_fds[1] = memfd_create("stderr", MFD_CLOEXEC);
    if (out_fds[0] < 0 || err_fds[0] < 0) throw std::runtime_error("memfd");
  } else if (pipe2(out_fds, O_CLOEXEC) != 0 || pipe2(err_fds, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null",
                                   O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_fds[1], STDERR_FILENO);
  if (!options.cwd.empty()) {
    posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());
  }
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A group of its own lets the timeout kill whatever the program or a prefix command started,
  // without hitting the test itself.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);

  RunResult result;
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = -1;
  const int spawned =
      posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // The parent must drop its write ends, or the reads below would never see end of file. With
  // files both entries are the same descriptor, still needed for reading.
  if (!options.output_to_files) {
    close(out_fds[1]);
    close(err_fds[1]);
  }
  if (spawned != 0) {
    close(out_fds[0]);
    close(err_fds[0]);
    throw std::runtime_error("spawn failed");
  }

  pollfd fds[2] = {{out_fds[0], POLLIN, 0}, {err_fds[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  // Files need no draining, so the loop is skipped and only the exit is awaited.
  int open_pipes = options.output_to_files ? 0 : 2;
  const auto deadline =
      start + std::chrono::duration<double>(options.timeout_seconds);
  // Both pipes are drained together; reading one to its end first could leave the program blocked
  // on the other once that was full.
  while (open_pipes > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Less than a whole millisecond left is cut to 0 and counts as the timeout.
    if (left.count() <= 0) {
      result.timed_out = true;
      break;
    }
    // An interrupted poll is retried with the time left worked out anew, so signals cannot stretch
    // the deadline.
    if (poll(fds, 2, static_cast<int>(left.count())) < 0) continue;
    for (int i = 0; i < 2; ++i) {
      // poll ignores a negative descriptor and sets its revents to 0. A hang-up also arrives here,
      // and read then returns 0 once the pipe is empty.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<size_t>(n));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_pipes;
      }
    }
  }
  // The pipes can close before the process ends (it points its own output
  // at /dev/null), so the exit is awaited against the same deadline.
  int status = 0;
  while (!result.timed_out) {
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      result.timed_out = true;
      break;
    }
    usleep(1000);
  }
  if (result.timed_out) {
    // The child has not been reaped on this path, so its pid cannot have been reused and the
    // negated pid still names its group.
    kill(-pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  result.ended = std::chrono::steady_clock::now();
  result.seconds = std::chrono::duration<double>(result.ended - start).count();
  // Read only after the program has been reaped, so that everything it wrote is there.
  if (options.output_to_files) {
    for (int i = 0; i < 2; ++i) *sinks[i] = ReadFromStart(fds[i].fd);
  }
  // Closes the files, or pipes left open by a timeout; pipes read to their end are already -1.
  for (pollfd& fd : fds) {
    if (fd.fd >= 0) close(fd.fd);
  }
  // After a timeout or a death by signal exit_code is not set here, so look at exited first.
  if (!result.timed_out && WIFEXITED(status)) {
    result.exited = true;
    result.exit_code = WEXITSTATUS(status);
  }
  return result;
}

std::vector<pid_t> LiveChildren() {
  std::vector<pid_t> live;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // pid (comm) state ppid ...: comm may hold spaces and parentheses.
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    long ppid = 0;
    if (std::sscanf(line.c_str() + close + 1, " %c %ld", &state, &ppid) != 2) {
      continue;
    }
    if (ppid == getpid() && state != 'Z') live.push_back(std::stoi(name));
  }
  return live;
}

ShellResult Shell(const std::string& line, std::chrono::seconds bound) {
  // timeout(1) ends the line's whole process group, so nothing it started
  // keeps the pipe open past the bound.
  std::string quoted = "'";
  for (const char c : line) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  quoted += "'";
  const std::string bounded = "timeout --kill-after=5 " +
                              std::to_string(bound.count()) + " sh -c " +
                              quoted;
  ShellResult result;
  if (FILE* pipe = popen(bounded.c_str(), "r")) {
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe)) result.out += buffer;
    result.status = pclose(pipe);
  }
  // timeout's own statuses: the line ran out of time, then was killed.
  if (WIFEXITED(result.status) && (WEXITSTATUS(result.status) == 124 ||
                                   WEXITSTATUS(result.status) == 137)) {
    ADD_FAILURE() << "still running after " << bound.count()
                  << " s, and killed: " << line;
  }
  return result;
}

std::map<std::string, std::string> InheritedEnv() {
  std::map<std::string, std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    // Splits at the first equals sign, so "A=b=c" gives the value "b=c" for A.
    const auto equals = text.find('=');
    if (equals != std::string::npos) {
      env.emplace(text.substr(0, equals), text.substr(equals + 1));
    }
  }
  return env;
}

double SecondsBetween(std::chrono::steady_clock::time_point from,
                      std::chrono::steady_clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

void ExpectQuietSuccess(const RunResult& run) {
  EXPECT_TRUE(run.exited) << (run.timed_out ? "timed out" : "killed");
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "");
}

// Joins little-endian pairs: the bytes 34 12 give 0x1234, and FF FF gives -1. An odd last byte is
// dropped.
std::vector<std::int16_t> ToSamples(const std::vector<std::uint8_t>& bytes) {
  std::vector<std::int16_t> samples(bytes.size() / 2);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    samples[i] =
        static_cast<std::int16_t>(bytes[2 * i] | bytes[2 * i + 1] << 8);
  }
  return samples;
}

// Returns "" on a match, otherwise the first difference in words. Samples from -silence to silence
// are quiet, and the two sequences are lined up at their first loud sample, so any quiet lead-in
// is accepted.
std::string WholeAndAlone(const std::vector<std::int16_t>& recording,
                          const std::vector<std::int16_t>& sound,
                          std::int16_t silence) {
  const auto loud = [silence](std::int16_t sample) {
    return sample < -silence || sample > silence;
  };
  const auto lead = std::find_if(sound.begin(), sound.end(), loud);
  if (lead == sound.end()) return "the sound itself is silent";
  const auto heard = std::find_if(recording.begin(), recording.end(), loud);
  if (heard == recording.end()) {
    return "the " + std::to_string(recording.size()) +
           "-sample recording is silent";
  }
  // For a sound 0 0 500 300 the skip is 2. If the recording's first loud sample is at index 3, the
  // sound starts at index 1; at index 1 there would be no room for its quiet start.
  const auto skip = lead - sound.begin();
  if (heard - recording.begin() < skip) return "the sound starts too early";
  const auto start = heard - skip;
  const auto available = recording.end() - start;
  // Limits the comparison to what was recorded. If all of that matches but the recording is short,
  // differs stops at compared, before the sound's end, and the sample is reported as missing.
  const auto compared = std::min<std::ptrdiff_t>(
      available, static_cast<std::ptrdiff_t>(sound.size()));
  const auto differs =
      std::mismatch(sound.begin(), sound.begin() + compared, start).first;
  if (differs != sound.end()) {
    return "sample " + std::to_string(differs - sound.begin()) + " of " +
           std::to_string(sound.size()) + " is " +
           (differs - sound.begin() < compared
                ? std::to_string(start[differs - sound.begin()])
                : std::string("missing")) +
           " instead of " + std::to_string(*differs);
  }
  // In range, because a recording that ends before the sound does has already returned above.
  const auto after = start + static_cast<std::ptrdiff_t>(sound.size());
  const auto stray = std::find_if(after, recording.end(), loud);
  if (stray != recording.end()) {
    return "a non-silent sample (" + std::to_string(*stray) + ") " +
           std::to_string(stray - after) + " samples after the sound";
  }
  return "";
}

// Counts samples from the first to the last one louder than a tenth of the peak, quiet ones
// between them included. For 0 50 1000 0 200 20 the limit is 100, the ends are at indexes 2 and 4,
// and the result is 3.
std::size_t HeardFrames(const std::vector<std::int16_t>& recording) {
  std::int16_t loudest = 0;
  for (const std::int16_t sample : recording) {
    loudest = std::max<std::int16_t>(
        loudest, static_cast<std::int16_t>(std::abs(sample)));
  }
  // With no loud sample both searches would fail and the subtraction below would go negative.
  if (loudest == 0) return 0;
  const auto loud = [&](std::int16_t sample) {
    return std::abs(sample) > loudest / 10;
  };
  const auto first = std::find_if(recording.begin(), recording.end(), loud);
  const auto last = std::find_if(recording.rbegin(), recording.rend(), loud);
  return static_cast<std::size_t>((recording.rend() - last) -
                                  (first - recording.begin()));
}

// Runs the program on another thread so that this one can watch for playback and send the signal.
// The lambda holds options by reference, which is sound because the run is awaited before
// returning.
double SecondsFromSignalToEnd(const RunOptions& options,
                              const std::function<bool()>& playing,
                              const std::function<void()>& signal) {
  using namespace std::chrono_literals;
  using Clock = std::chrono::steady_clock;
  auto run = std::async(std::launch::async, [&options] {
    return RunProgram({"play", "tone", "440,4000"}, options);
  });
  const auto give_up = Clock::now() + 10s;
  while (!playing() && Clock::now() < give_up) {
    std::this_thread::sleep_for(10ms);
  }
  // A failure here does not return: the signal is still sent and the run still awaited.
  EXPECT_TRUE(playing()) << "the program never started playing";
  std::this_thread::sleep_for(500ms);
  signal();
  const auto signalled = Clock::now();
  // Waits without get, so the time is taken before the result is checked.
  run.wait();
  const double ended = SecondsBetween(signalled, Clock::now());
  ExpectQuietSuccess(run.get());
  testing::Test::RecordProperty("seconds_after_signal", std::to_string(ended));
  return ended;
}

// Unlike WholeAndAlone, this allows no lead-in and no tolerance: the data must start at byte 0,
// and each byte after it must equal silence.
testing::AssertionResult IsDataThenSilence(
    const std::vector<std::uint8_t>& captured,
    const std::vector<std::uint8_t>& data, std::uint8_t silence) {
  // Checked first because mismatch below walks captured for the full length of data.
  if (captured.size() < data.size()) {
    return testing::AssertionFailure()
           << captured.size() << " bytes captured, fewer than the "
           << data.size() << " of the sound";
  }
  const auto differs =
      std::mismatch(data.begin(), data.end(), captured.begin()).first;
  if (differs != data.end()) {
    const auto at = differs - data.begin();
    return testing::AssertionFailure()
           << "byte " << at << " of " << data.size() << " is "
           << int{captured[static_cast<std::size_t>(at)]} << " instead of "
           << int{*differs};
  }
  const auto tail = captured.begin() + static_cast<std::ptrdiff_t>(data.size());
  const auto noise = std::find_if(tail, captured.end(), [&](std::uint8_t byte) {
    return byte != silence;
  });
  if (noise != captured.end()) {
    return testing::AssertionFailure()
           << "byte " << (noise - tail) << " of the " << (captured.end() - tail)
           << " after the sound is " << int{*noise} << ", not silence";
  }
  return testing::AssertionSuccess();
}

CaptureHome::CaptureHome(const std::string& slave) {
  std::string pattern =
      (std::filesystem::temp_directory_path() / "chime-e2e-XXXXXX").string();
  // mkdtemp replaces the X's in place, so pattern holds the real path afterwards. dir_ must be set
  // before WriteAsoundrc uses it.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
  dir_ = pattern;
  WriteAsoundrc("pcm.!default {\n  type file\n  slave.pcm " + slave +
                "\n  file \"" + capture_path().string() +
                "\"\n  format raw\n}\n");
}

CaptureHome::~CaptureHome() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

std::vector<std::uint8_t> CaptureHome::Captured() const {
  return ReadFileBytes(capture_path());
}

// Replaces the whole file, so a later call discards the configuration the constructor wrote.
void CaptureHome::WriteAsoundrc(const std::string& text) const {
  std::ofstream(dir_ / ".asoundrc") << text;
}

// HOME leads ALSA to the .asoundrc here. The PulseAudio address names a socket that this class
// never creates, which keeps clients away from the user's real server.
std::map<std::string, std::string> CaptureHome::Env() const {
  return {{"HOME", dir_.string()},
          {"PULSE_SERVER", "unix:" + (dir_ / "no-pulse-server").string()}};
}

// A file that cannot be opened gives an empty vector, the same as an empty file.
std::vector<std::uint8_t> ReadFileBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteFileBytes(const std::filesystem::path& path,
                    const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

std::vector<std::uint8_t> MakeWav(std::uint16_t format_tag,
                                  std::uint16_t channels, std::uint32_t rate,
                                  std::uint16_t bits_per_sample,
                                  const std::vector<std::uint8_t>& data) {
  const std::uint16_t block_align = channels * ((bits_per_sample + 7) / 8);
  std::vector<std::uint8_t> wav;
  AppendTag(wav, "RIFF");
  AppendLe(wav, 36 + data.size() + data.size() % 2, 4);
  AppendTag(wav, "WAVE");
  AppendTag(wav, "fmt ");
  AppendLe(wav, 16, 4);
  AppendLe(wav, format_tag, 2);
  AppendLe(wav, channels, 2);
  AppendLe(wav, rate, 4);
  AppendLe(wav, rate * block_align, 4);
  AppendLe(wav, block_align, 2);
  AppendLe(wav, bits_per_sample, 2);
  AppendTag(wav, "data");
  AppendLe(wav, data.size(), 4);
  wav.insert(wav.end(), data.begin(), data.end());
  if (data.size() % 2 != 0) wav.push_back(0);
  return wav;
}

BackgroundProcess::BackgroundProcess(const std::vector<std::string>& args,
                                     const BackgroundOptions& options)
    : own_group_(options.own_group) {
  std::vector<std::string> arg_text = args;
  std::vector<char*> argv;
  for (std::string& arg : arg_text) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::map<std::string, std::string> env;
  if (!options.replace_env) env = InheritedEnv();
  // Assignment lets the caller's values override inherited ones; with replace_env they are the
  // entire environment.
  for (const auto& [key, value] : options.env) env[key] = value;
  std::vector<std::string> env_text;
  for (const auto& [key, value] : env) env_text.push_back(key + "=" + value);
  std::vector<char*> envp;
  for (std::string& entry : env_text) envp.push_back(entry.data());
  envp.push_back(nullptr);

  int ready[2] = {-1, -1};
  if (options.stdout_to_pipe && pipe2(ready, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null",
                                   O_RDONLY, 0);
  if (!options.output.empty()) {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO,
                                     options.output.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Duplicating the descriptor, rather than opening the file twice, gives both streams one
    // offset, so they do not overwrite each other.
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  }
  // Comes after the file's actions, so when both are asked for the pipe takes standard output and
  // the file keeps standard error.
  if (options.stdout_to_pipe) {
    posix_spawn_file_actions_adddup2(&actions, ready[1], STDOUT_FILENO);
  }
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  if (own_group_) {
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
  }
  if (posix_spawnp(&pid_, argv[0], &actions, &attributes, argv.data(),
                   envp.data()) != 0) {
    pid_ = -1;
  }
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (options.stdout_to_pipe) {
    // Closed even if the spawn failed, so that ReadLine meets end of file instead of waiting for
    // ever.
    close(ready[1]);
    pipe_ = ready[0];
  }
}

BackgroundProcess::~BackgroundProcess() {
  if (pipe_ >= 0) close(pipe_);
  // The check matters: kill with -1 would signal every process the user may signal. The wait then
  // leaves no zombie behind.
  if (pid_ > 0) {
    kill(own_group_ ? -pid_ : pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

bool BackgroundProcess::Running() {
  // Any non-zero result means ended, including -1 for a child reaped elsewhere. This reaps the
  // child and forgets its status, so a later Stop returns false.
  if (pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) != 0) pid_ = -1;
  return pid_ > 0;
}

std::string BackgroundProcess::ReadLine(
    std::chrono::steady_clock::duration bound) {
  const auto give_up = std::chrono::steady_clock::now() + bound;
  std::string said;
  char buffer[16];
  while (pipe_ >= 0 && said.find('\n') == std::string::npos) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(
        give_up - std::chrono::steady_clock::now());
    pollfd ready{pipe_, POLLIN, 0};
    if (left.count() <= 0 ||
        poll(&ready, 1, static_cast<int>(left.count())) == 0) {
      ADD_FAILURE() << "no whole line from the process within the bound; it "
                       "said \"" << said << "\"";
      break;
    }
    const ssize_t n = read(pipe_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    said.append(buffer, static_cast<std::size_t>(n));
  }
  if (pipe_ >= 0) close(pipe_);
  pipe_ = -1;
  return said;
}

// A process reaped elsewhere (waitpid(-1) by its caller) counts as ended,
// though not as a success.
bool BackgroundProcess::Stop(std::chrono::steady_clock::duration bound) {
  // Also the answer for a child that Running has already found ended.
  if (pid_ <= 0) return false;
  const pid_t target = own_group_ ? -pid_ : pid_;
  kill(target, SIGTERM);
  const auto give_up = std::chrono::steady_clock::now() + bound;
  int status = 0;
  pid_t waited;
  while ((waited = waitpid(pid_, &status, WNOHANG)) == 0) {
    if (std::chrono::steady_clock::now() >= give_up) {
      // The bound has passed, so the child is killed and reaped, and the stop counts as failed.
      kill(target, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  pid_ = -1;
  // Success means that the child exited with 0 by itself; one that SIGTERM killed outright gives
  // false.
  return waited > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace chime::testing_support
