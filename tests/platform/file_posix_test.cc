#include "platform/file.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/read_whole_file.h"
#include "support/harness.h"

namespace chime {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing_support::ReadWholeFile;

class ReadWholeFileTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "chime-file-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string Write(const std::string& name, const std::string& contents) {
    const std::string path = (dir_ / name).string();
    std::ofstream(path, std::ios::binary) << contents;
    return path;
  }

  std::filesystem::path dir_;
};

bool NoChildWithin(Clock::duration bound) {
  const auto give_up = Clock::now() + bound;
  while (!testing_support::LiveChildren().empty()) {
    if (Clock::now() >= give_up) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

std::string Pattern(std::size_t size) {
  std::string text = "RIFF";
  while (text.size() < size) text.push_back(static_cast<char>(text.size() * 7));
  text.resize(size);
  return text;
}

// A FIFO's writer on a thread of its own that never blocks: it opens once
// a reader is there and writes contents (repeated endlessly when forever is
// set) until the reader goes, it is stopped, or kWriterLimit passes, so
// that joining it is bounded whatever the reader did.
class FifoWriter {
 public:
  static constexpr auto kWriterLimit = 60s;

  FifoWriter(std::string path, std::string contents, bool forever)
      : thread_([this, path = std::move(path), contents = std::move(contents),
                 forever] { Run(path, contents, forever); }) {}
  ~FifoWriter() { Join(); }

  // What it wrote; false when it had to give up on its own bound.
  bool Join() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return !gave_up_;
  }
  bool opened() const { return opened_; }
  std::size_t written() const { return written_; }

 private:
  void Run(const std::string& path, const std::string& contents,
           bool forever) {
    const auto give_up = Clock::now() + kWriterLimit;
    int fd = -1;
    // Without a reader the open fails with ENXIO instead of waiting.
    while (fd < 0 && !stop_ && Clock::now() < give_up) {
      fd = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0) std::this_thread::sleep_for(1ms);
    }
    if (fd < 0) {
      gave_up_ = !stop_;
      return;
    }
    opened_ = true;
    std::size_t done = 0;
    while (forever || done < contents.size()) {
      if (Clock::now() >= give_up) {
        gave_up_ = true;
        break;
      }
      const std::size_t at = done % contents.size();
      const ssize_t n = write(fd, contents.data() + at, contents.size() - at);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
        written_ = done;
        continue;
      }
      if (n < 0 && errno != EAGAIN) break;  // EPIPE: the reader went
      if (stop_) break;
      pollfd ready{fd, POLLOUT, 0};
      poll(&ready, 1, 10);
    }
    close(fd);
  }

  std::atomic<bool> stop_ = false;
  std::atomic<bool> opened_ = false;
  std::atomic<bool> gave_up_ = false;
  std::atomic<std::size_t> written_ = 0;
  std::thread thread_;
};

TEST_F(ReadWholeFileTest, ReadsARegularFileExactly) {
  for (std::size_t size : {4u, 45u, 100003u, 9u * 1024 * 1024 + 3}) {
    const std::string contents = Pattern(size);
    const auto file = ReadWholeFile(Write("a.wav", contents), "RIFF");
    ASSERT_TRUE(file) << size;
    EXPECT_EQ(*file, contents);
  }
}

TEST_F(ReadWholeFileTest, FirstBytesCanBeUsedBeforeTheRestIsRead) {
  const std::string contents = Pattern(9 * 1024 * 1024 + 3);
  const auto reading = StartReadingFile(Write("a.wav", contents), "RIFF");
  ASSERT_TRUE(reading);
  const FileProgress first = WaitForFileBytes(*reading, 1000);
  EXPECT_GE(first.bytes.size(), 1000u);
  EXPECT_EQ(first.extent, contents.size());
  const FileProgress all = WaitForFileBytes(*reading, contents.size());
  EXPECT_EQ(all.bytes.size(), contents.size());
  // The bytes never move, so those handed out first stay valid.
  EXPECT_EQ(all.bytes.data(), first.bytes.data());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(all.bytes.data()),
                        all.bytes.size()),
            contents);
}

TEST_F(ReadWholeFileTest, AReaderLeftWaitingIsNoStalledReader) {
  const std::string contents = Pattern(9 * 1024 * 1024 + 3);
  const auto reading = StartReadingFile(Write("a.wav", contents), "RIFF");
  ASSERT_TRUE(reading);
  ASSERT_TRUE(WaitForFileBytes(*reading, 1000).more_may_come);
  // Nobody wants more for longer than the idle limit, as while a device
  // takes its time to open; then the rest is wanted.
  std::this_thread::sleep_for(kStallLimit + 500ms);
  const FileProgress all = WaitForFileBytes(*reading, contents.size());
  EXPECT_EQ(all.bytes.size(), contents.size());
}

TEST_F(ReadWholeFileTest, AFileRemovedWhileItIsReadIsReadWhole) {
  const std::string contents = Pattern(9 * 1024 * 1024 + 3);
  const std::string path = Write("a.wav", contents);
  const auto reading = StartReadingFile(path, "RIFF");
  ASSERT_TRUE(reading);
  ASSERT_TRUE(WaitForFileBytes(*reading, 1000).more_may_come);
  std::filesystem::remove(path);
  const FileProgress all = WaitForFileBytes(*reading, contents.size());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(all.bytes.data()),
                        all.bytes.size()),
            contents);
}

TEST_F(ReadWholeFileTest, AFileThatShrinksEndsWhereItEnds) {
  const std::string contents = Pattern(64 * 1024 * 1024);
  const std::string path = Write("a.wav", contents);
  const auto reading = StartReadingFile(path, "RIFF");
  ASSERT_TRUE(reading);
  std::filesystem::resize_file(path, 5 * 1024 * 1024 + 1);
  const FileProgress progress = WaitForFileBytes(*reading, kMaxFileBytes);
  EXPECT_FALSE(progress.more_may_come);
  // Whatever was read before the cut is kept; nothing after it is invented.
  EXPECT_GE(progress.bytes.size(), 5u * 1024 * 1024 + 1);
  EXPECT_EQ(progress.extent, progress.bytes.size());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(progress.bytes.data()),
                        progress.bytes.size()),
            contents.substr(0, progress.bytes.size()));
}

TEST_F(ReadWholeFileTest, RefusesWhatCannotBeRead) {
  Write("other.wav", "RIFX and more");
  Write("short.wav", "RIF");
  Write("empty.wav", "");
  for (const std::string name : {"missing.wav", "other.wav", "short.wav",
                                 "empty.wav", ""}) {
    EXPECT_FALSE(ReadWholeFile(name.empty() ? "" : (dir_ / name).string(),
                               "RIFF"))
        << name;
  }
  EXPECT_FALSE(StartReadingFile(dir_.string(), ""));
  EXPECT_FALSE(StartReadingFile(std::string("a\0b", 3), "RIFF"));
}

// The file's bytes come from a child process, which must neither outlive
// the reading nor hold what this process opened: a pipe it kept open would
// never show its end to the reader, here or in a test harness.
TEST_F(ReadWholeFileTest, TheOpenerHoldsNothingOfOursAndEndsWithTheReading) {
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  ASSERT_EQ(fcntl(ends[0], F_SETFL, O_NONBLOCK), 0);
  const std::string contents = Pattern(9 * 1024 * 1024 + 3);
  auto reading = StartReadingFile(Write("a.wav", contents), "RIFF");
  ASSERT_TRUE(reading);
  // Past the first MiB nobody wants more: the opener waits with the rest.
  ASSERT_TRUE(WaitForFileBytes(*reading, 1000).more_may_come);
  EXPECT_EQ(testing_support::LiveChildren().size(), 1u);
  close(ends[1]);
  char byte;
  EXPECT_EQ(read(ends[0], &byte, 1), 0) << "the write end is still open";
  close(ends[0]);
  StopReading(*reading);
  reading.reset();
  EXPECT_TRUE(WaitForFileReaders(2s));
  EXPECT_TRUE(NoChildWithin(2s));
}

TEST_F(ReadWholeFileTest, WithoutFreeDescriptorsNothingIsOpened) {
  const std::string path = Write("a.wav", Pattern(1000));
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  // The lowest free descriptor becomes the limit: none can be opened.
  const int lowest_free = dup(0);
  ASSERT_GE(lowest_free, 0);
  close(lowest_free);
  rlimit low = saved;
  low.rlim_cur = static_cast<rlim_t>(lowest_free);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  const auto reading = StartReadingFile(path, "RIFF");
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_FALSE(reading);
  EXPECT_TRUE(NoChildWithin(2s));
}

TEST_F(ReadWholeFileTest, RefusesAFileWithoutReadPermission) {
  if (geteuid() == 0) GTEST_SKIP() << "root may read anything";
  const std::string path = Write("locked.wav", Pattern(64));
  chmod(path.c_str(), 0);
  EXPECT_FALSE(ReadWholeFile(path, "RIFF"));
}

TEST_F(ReadWholeFileTest, LinkToDevZeroIsRefusedAtOnce) {
  const auto link = dir_ / "zero.wav";
  std::filesystem::create_symlink("/dev/zero", link);
  auto result = std::async(std::launch::async,
                           [&] { return ReadWholeFile(link.string(), "RIFF"); });
  ASSERT_EQ(result.wait_for(2s), std::future_status::ready);
  EXPECT_FALSE(result.get());
}

// A FIFO reads as ended until its first writer opens it; one that never
// comes is a pipe that gives no byte.
TEST_F(ReadWholeFileTest, AFifoWhoseWriterNeverComesEndsAfterTheIdleLimit) {
  const std::string path = (dir_ / "fifo.wav").string();
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  const auto start = Clock::now();
  auto result = std::async(std::launch::async,
                           [&] { return ReadWholeFile(path, "RIFF"); });
  if (result.wait_for(kStallLimit + 5s) != std::future_status::ready) {
    // Let the stuck reader go before failing.
    FifoWriter release(path, "", false);
    release.Join();
    FAIL() << "still waiting on a FIFO with no writer after the idle limit";
  }
  const auto waited = Clock::now() - start;
  EXPECT_FALSE(result.get());
  EXPECT_GE(waited, kStallLimit);
}

// Started before the program that writes into it, as from a shell.
TEST_F(ReadWholeFileTest, AFifoWhoseWriterComesLaterIsReadWhole) {
  const std::string path = (dir_ / "fifo.wav").string();
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  const std::string contents = Pattern(100003);
  const auto reading = StartReadingFile(path, "RIFF");
  ASSERT_TRUE(reading);
  std::this_thread::sleep_for(300ms);
  FifoWriter writer(path, contents, false);
  const FileProgress progress = WaitForFileBytes(*reading, kMaxFileBytes);
  EXPECT_TRUE(writer.Join()) << "the writer gave up on its own bound";
  EXPECT_FALSE(progress.more_may_come);
  ASSERT_EQ(progress.bytes.size(), contents.size());
  EXPECT_TRUE(std::equal(contents.begin(), contents.end(),
                         reinterpret_cast<const char*>(progress.bytes.data())))
      << "the bytes read are not the bytes written";
}

TEST_F(ReadWholeFileTest, AStreamThatStallsEndsAfterTheIdleLimitWithWhatCame) {
  const std::string path = (dir_ / "fifo.wav").string();
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  const std::string contents = Pattern(4004);
  // A reader that never reads lets the writer's open complete first.
  const int holder = open(path.c_str(), O_RDONLY | O_NONBLOCK);
  const int writer = open(path.c_str(), O_WRONLY);
  ASSERT_GE(writer, 0);
  // Then it stalls with the pipe still open, as a hung producer would.
  ASSERT_EQ(write(writer, contents.data(), contents.size()),
            static_cast<ssize_t>(contents.size()));
  const auto start = Clock::now();
  const auto file = ReadWholeFile(path, "RIFF");
  const auto waited = Clock::now() - start;
  close(writer);
  close(holder);
  ASSERT_TRUE(file);
  EXPECT_EQ(*file, contents);
  EXPECT_GE(waited, kStallLimit);
  EXPECT_LT(waited, kStallLimit + 2s);
}

TEST_F(ReadWholeFileTest, ADeviceThatNeverGivesAByteIsRefusedAfterTheIdleLimit) {
  // A terminal nobody types into, under a name that looks like a sound.
  const int terminal = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(terminal, 0);
  ASSERT_EQ(grantpt(terminal), 0);
  ASSERT_EQ(unlockpt(terminal), 0);
  const auto link = dir_ / "keyboard.wav";
  std::filesystem::create_symlink(ptsname(terminal), link);
  const auto start = Clock::now();
  const auto file = ReadWholeFile(link.string(), "RIFF");
  const auto waited = Clock::now() - start;
  close(terminal);
  EXPECT_FALSE(file);
  EXPECT_GE(waited, kStallLimit);
  EXPECT_LT(waited, kStallLimit + 2s);
}

TEST_F(ReadWholeFileTest, ReadsAStreamBeyondItsFirstBuffer) {
  const std::string path = (dir_ / "fifo.wav").string();
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  const std::string contents = Pattern(300001);
  FifoWriter writer(path, contents, false);
  const auto file = ReadWholeFile(path, "RIFF");
  EXPECT_TRUE(writer.Join()) << "the writer gave up on its own bound";
  ASSERT_TRUE(file);
  EXPECT_EQ(*file, contents);
}

// Only a 32-bit build's bound (1 GiB) is small enough to reach in a test;
// elsewhere it is the largest RIFF file, 4 GiB + 8.
constexpr bool kBoundReachable = kMaxFileBytes <= (std::size_t{1} << 30);

TEST_F(ReadWholeFileTest, AFileBeyondTheBoundIsReadUpToIt) {
  if (!kBoundReachable) GTEST_SKIP() << "the bound is too large to reach here";
  // Sparse, with a mark just before the bound and one beyond it.
  const std::string path = Write("large.wav", "RIFF");
  const int fd = open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(pwrite(fd, "last", 4, kMaxFileBytes - 4), 4);
  ASSERT_EQ(pwrite(fd, "past", 4, kMaxFileBytes + 4096), 4);
  close(fd);
  const auto reading = StartReadingFile(path, "RIFF");
  ASSERT_TRUE(reading);
  const FileProgress progress = WaitForFileBytes(*reading, kMaxFileBytes + 1);
  EXPECT_FALSE(progress.more_may_come);
  EXPECT_EQ(progress.extent, kMaxFileBytes);
  ASSERT_EQ(progress.bytes.size(), kMaxFileBytes);
  EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(
                                 progress.bytes.data() + kMaxFileBytes - 4),
                             4),
            "last");
}

TEST_F(ReadWholeFileTest, AStreamBeyondTheBoundEndsThere) {
  if (!kBoundReachable) GTEST_SKIP() << "the bound is too large to reach here";
  const std::string path = (dir_ / "fifo.wav").string();
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  // A writer that never stops; it learns of the reader's end by EPIPE, with
  // SIGPIPE ignored for the test.
  const auto old_handler = signal(SIGPIPE, SIG_IGN);
  std::size_t read = 0;
  {
    FifoWriter writer(path, Pattern(1 << 20), true);
    const auto reading = StartReadingFile(path, "RIFF");
    ASSERT_TRUE(reading);
    const FileProgress progress = WaitForFileBytes(*reading, kMaxFileBytes + 1);
    EXPECT_FALSE(progress.more_may_come);
    read = progress.bytes.size();
    EXPECT_TRUE(writer.Join()) << "the writer gave up on its own bound";
  }
  signal(SIGPIPE, old_handler);
  EXPECT_EQ(read, kMaxFileBytes);
}

}  // namespace
}  // namespace chime
