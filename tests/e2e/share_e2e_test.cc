// Files on a share that stops answering: the project's FUSE file system
// (tests/support/hang_fs.cc) hangs a lookup, an fstat, an open or a read,
// with interrupts honoured or ignored. Each run ends within the bound,
// silently, with status 0; a file on the same share still plays whole; and
// no process of the program is left once the daemon is gone. The mount
// lives in a mount namespace of the test's own, so it dies with the test.
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "support/harness.h"

namespace chime::testing_support {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

constexpr double kBoundSeconds = 3.5;
// Long enough for a loaded machine, short enough that a broken run cannot
// hold the suite: the daemon ends itself after this, which releases
// everything waiting on it.
constexpr int kDaemonLifetimeSeconds = 60;

// Bytes that differ from one to the next over any stretch.
Bytes BytePattern(std::size_t size) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) {
    bytes[i] = static_cast<std::uint8_t>((i * 29 + i / 509) & 0xFF);
  }
  return bytes;
}

// The processes whose parent is this one and that have not ended; ended
// ones are reaped on the way. This process is the subreaper of the
// program's children, so an opener left behind is counted here.
std::vector<pid_t> ReapedLiveChildren() {
  while (waitpid(-1, nullptr, WNOHANG) > 0) {
  }
  return LiveChildren();
}

bool WaitUntilOnly(const std::vector<pid_t>& allowed, Clock::duration bound) {
  const auto give_up = Clock::now() + bound;
  while (true) {
    bool only_allowed = true;
    for (const pid_t pid : ReapedLiveChildren()) {
      if (std::find(allowed.begin(), allowed.end(), pid) == allowed.end()) {
        only_allowed = false;
      }
    }
    if (only_allowed) return true;
    if (Clock::now() >= give_up) return false;
    std::this_thread::sleep_for(20ms);
  }
}

struct ShareCase {
  const char* name;
  const char* file;  // as typed: the program upper-cases it
  bool ignore_interrupts;
};

void PrintTo(const ShareCase& c, std::ostream* out) { *out << c.name; }

class ShareTest : public testing::TestWithParam<ShareCase> {
 protected:
  void SetUp() override {
    if (std::string(CHIME_HANG_FS).empty()) {
      GTEST_SKIP() << "chime_hang_fs was not built (no libfuse3)";
    }
    if (access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/fuse";
    if (unshare(CLONE_NEWNS) != 0) {
      GTEST_SKIP() << "no mount namespace of its own: " << std::strerror(errno);
    }
    ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    // 0.5 s of 16-bit mono.
    data_ = BytePattern(44100);
    const auto source = home_.dir() / "source.wav";
    WriteFileBytes(source, MakeWav(1, 1, 44100, 16, data_));
    mount_point_ = home_.dir() / "SHARE";
    std::filesystem::create_directory(mount_point_);
    StartDaemon(source);
  }

  void TearDown() override {
    StopDaemon();
    if (!mount_point_.empty()) umount2(mount_point_.c_str(), MNT_DETACH);
    WaitUntilOnly({}, 5s);
  }

  void StartDaemon(const std::filesystem::path& source) {
    std::vector<std::string> args = {CHIME_HANG_FS, "--lifetime",
                                     std::to_string(kDaemonLifetimeSeconds)};
    if (GetParam().ignore_interrupts) args.push_back("--ignore-interrupts");
    args.push_back(source.string());
    args.push_back(mount_point_.string());
    BackgroundOptions options;
    options.stdout_to_pipe = true;
    daemon_.emplace(args, options);
    ASSERT_TRUE(daemon_->Started());
    // "ready" once mounted; nothing (the daemon ended) when it could not.
    ASSERT_EQ(daemon_->ReadLine(), "ready\n")
        << "the FUSE daemon did not mount";
  }

  // SIGTERM: the daemon unmounts and closes its connection, which ends
  // every request still waiting on it.
  void StopDaemon() {
    if (daemon_) daemon_->Stop(5s);
    daemon_.reset();
  }

  RunResult Play(const std::string& file) {
    RunOptions options;
    options.env = home_.Env();
    options.cwd = home_.dir();
    options.timeout_seconds = 20;
    return RunProgram({"play", "wav", "share/" + file}, options);
  }

  CaptureHome home_;
  Bytes data_;
  std::filesystem::path mount_point_;
  std::optional<BackgroundProcess> daemon_;
};

TEST_P(ShareTest, EndsWithinTheBoundAndLeavesNothingBehind) {
  const ShareCase& c = GetParam();
  const RunResult hung = Play(c.file);
  ExpectQuietSuccess(hung);
  RecordProperty("seconds", std::to_string(hung.seconds));
  EXPECT_LT(hung.seconds, kBoundSeconds);
  // A hung call is waited for to the bound: a run that ends sooner never
  // reached the call that hangs.
  EXPECT_GT(hung.seconds, 1.5);
  if (std::string(c.file) == "later/hang.wav") {
    // What was read before the reads stopped plays: half the file, less
    // its 44-byte header.
    const std::size_t arrived = (data_.size() + 44) / 2 - 44;
    EXPECT_TRUE(IsDataThenSilence(
        home_.Captured(),
        Bytes(data_.begin(), data_.begin() + static_cast<std::ptrdiff_t>(
                                                 arrived - arrived % 2))));
  } else {
    EXPECT_TRUE(home_.Captured().empty());
  }
  std::filesystem::remove(home_.capture_path());

  // The share still answers for other files, even while a call that
  // hung without interrupts still waits there.
  ExpectQuietSuccess(Play("play.wav"));
  EXPECT_TRUE(IsDataThenSilence(home_.Captured(), data_));

  if (!c.ignore_interrupts) {
    // The call that hung was interrupted: nothing waits on the daemon.
    EXPECT_TRUE(WaitUntilOnly({daemon_->pid()}, 3s))
        << "a process still waits on a daemon that honours interrupts";
  }
  StopDaemon();
  EXPECT_TRUE(WaitUntilOnly({}, 5s))
      << "a process is left after the daemon has gone";
}

INSTANTIATE_TEST_SUITE_P(
    Hangs, ShareTest,
    testing::Values(ShareCase{"LookupInterrupted", "lookup/hang.wav", false},
                    ShareCase{"LookupUninterruptible", "lookup/hang.wav", true},
                    ShareCase{"StatInterrupted", "stat/hang.wav", false},
                    ShareCase{"StatUninterruptible", "stat/hang.wav", true},
                    ShareCase{"OpenInterrupted", "open/hang.wav", false},
                    ShareCase{"OpenUninterruptible", "open/hang.wav", true},
                    ShareCase{"ReadInterrupted", "read/hang.wav", false},
                    ShareCase{"ReadUninterruptible", "read/hang.wav", true},
                    ShareCase{"LaterReadInterrupted", "later/hang.wav", false},
                    ShareCase{"LaterReadUninterruptible", "later/hang.wav",
                              true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace chime::testing_support
