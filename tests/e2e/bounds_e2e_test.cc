// What could make the program wait without end, print or die: a stream
// that stalls, no room for a child process, a device that writes into a
// pipe that closes, a machine without /dev/null. Every run ends by
// itself, silently, with status 0.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/bounds.h"
#include "support/harness.h"
#include "support/wav_bytes.h"

namespace chime::testing_support {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes Pattern(std::size_t size) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 37 + 11);
  return bytes;
}

TEST(StreamBoundsTest, AStalledPipePlaysWhatArrivedTwoSecondsAfterItsLastByte) {
  CaptureHome home;
  const auto fifo = home.dir() / "STALL.WAV";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // The header claims a second of sound; only 4000 bytes of it come.
  Bytes wav = MakeWav(1, 1, 44100, 16, Pattern(88200));
  const Bytes sent(wav.begin(), wav.begin() + 44 + 4000);
  // A reader that never reads lets the writer's open complete first; the
  // writer then stalls with the pipe still open, as a hung producer would.
  const int holder = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  const int writer = open(fifo.c_str(), O_WRONLY);
  ASSERT_GE(writer, 0);
  ASSERT_EQ(write(writer, sent.data(), sent.size()),
            static_cast<ssize_t>(sent.size()));
  RunOptions options;
  options.env = home.Env();
  options.cwd = home.dir();
  const RunResult run = RunProgram({"play", "wav", "stall.wav"}, options);
  close(writer);
  close(holder);
  ExpectQuietSuccess(run);
  EXPECT_GE(run.seconds, 2.0);
  EXPECT_LT(run.seconds, 4.0);
  EXPECT_TRUE(
      IsDataThenSilence(home.Captured(), Bytes(sent.begin() + 44, sent.end())));
}

bool WriteAt(int fd, const Bytes& bytes, std::size_t offset) {
  return pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)) ==
         static_cast<ssize_t>(bytes.size());
}

// Only a 32-bit build's bound on a file (1 GiB) is small enough to reach
// in a test. A sparse WAV file beyond it, whose data begins 0.1 s of sound
// before the bound and claims a whole second, plays what lies within.
TEST(FileBoundsTest, AFileBeyondTheBoundPlaysTheFramesWithinIt) {
  if (kMaxFileBytes > (std::size_t{1} << 30)) {
    GTEST_SKIP() << "the bound is too large to reach here";
  }
  const std::size_t within = 8820;
  const std::size_t data_offset = kMaxFileBytes - within;
  const std::uint32_t claimed = 88200;
  // The RIFF header and fmt chunk (36 bytes), then a JUNK chunk up to the
  // data chunk's header.
  Bytes head = MakeWav(1, 1, 44100, 16, {});
  head.resize(36);
  SetLe(head, 4, data_offset + claimed - 8, 4);
  head.insert(head.end(), {'J', 'U', 'N', 'K'});
  SetLe(head, 40, data_offset - 8 - 44, 4);
  Bytes data_header = {'d', 'a', 't', 'a'};
  SetLe(data_header, 4, claimed, 4);
  const Bytes data = Pattern(within + 1000);

  CaptureHome home;
  const auto path = home.dir() / "LARGE.WAV";
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(WriteAt(fd, head, 0));
  ASSERT_TRUE(WriteAt(fd, data_header, data_offset - 8));
  ASSERT_TRUE(WriteAt(fd, data, data_offset));
  close(fd);
  RunOptions options;
  options.env = home.Env();
  options.cwd = home.dir();
  ExpectQuietSuccess(RunProgram({"play", "wav", "large.wav"}, options));
  EXPECT_TRUE(IsDataThenSilence(home.Captured(),
                                Bytes(data.begin(), data.begin() + within)));
}

// Files are opened by a child process; a system that allows no more
// processes gives none, and the program ends quietly having played
// nothing.
TEST(ProcessLimitTest, WithoutRoomForAChildProcessNothingPlays) {
  if (geteuid() != 0) GTEST_SKIP() << "switching to another user needs root";
  CaptureHome home;
  // The unprivileged user must reach the file and write the capture.
  ASSERT_EQ(chmod(home.dir().c_str(), 0777), 0);
  WriteFileBytes(home.dir() / "BEEP.WAV",
                 MakeWav(1, 1, 44100, 16, Pattern(8820)));
  RunOptions options;
  options.env = home.Env();
  options.cwd = home.dir();
  // The limit holds for the user's processes and threads, and the program
  // (with its emulator's threads) is the only one of nobody's.
  const std::string limit = std::to_string(1 + kEmulatorThreads);
  options.prefix = {"prlimit", "--nproc=" + limit + ":" + limit,
                    "setpriv", "--reuid=65534", "--regid=65534",
                    "--clear-groups", "--"};
  // The leak checker stops the program's threads from a process of its
  // own, which cannot be made here either.
  if (kSanitized) {
    options.env["ASAN_OPTIONS"] = "detect_leaks=0";
  }
  const RunResult run = RunProgram({"play", "wav", "beep.wav"}, options);
  ExpectQuietSuccess(run);
  EXPECT_LT(run.seconds, 4.0);
  EXPECT_TRUE(home.Captured().empty());
}

TEST(SignalTest, ADeviceWritingIntoAClosedPipeDoesNotEndTheProgram) {
  CaptureHome home;
  home.WriteAsoundrc(
      "pcm.!default {\n  type file\n  slave.pcm null\n"
      "  file \"| head -c 1000 > /dev/null\"\n  format raw\n}\n");
  RunOptions options;
  options.env = home.Env();
  const RunResult run = RunProgram({"play", "tone", "440,2000"}, options);
  ExpectQuietSuccess(run);
}

TEST(SilenceTest, WithoutDevNullTheClientLibrariesStillCannotPrint) {
  if (geteuid() != 0) GTEST_SKIP() << "a private /dev needs root";
  if (access("/usr/bin/jackd", X_OK) != 0) GTEST_SKIP() << "no JACK";
  // JACK configured with no server: libjack prints on its own, here
  // without a /dev/shm to keep its registry in either.
  CaptureHome home;
  const std::string config =
      "bash " CHIME_SOURCE_DIR "/scripts/sinks/jack-sink.sh config " +
      home.dir().string() + " > /dev/null";
  ASSERT_EQ(std::system(config.c_str()), 0);
  RunOptions options;
  options.env = {{"HOME", home.dir().string()},
                 {"JACK_NO_START_SERVER", "1"},
                 {"JACK_DEFAULT_SERVER", "chime-none"}};
  options.prefix = {CHIME_SOURCE_DIR "/scripts/testing/without-dev-null.sh"};
  // libjack leaves a few static allocations behind when it is unloaded,
  // which the leak checker of a sanitized program reports through its exit
  // status; preloaded, the library stays mapped and they stay reachable.
  if (kSanitized) {
    options.env["LD_PRELOAD"] = PreloadList({"libjack.so.0"});
  }
  const RunResult run = RunProgram({"play", "tone", "440,200"}, options);
  ExpectQuietSuccess(run);
  EXPECT_LT(run.seconds, 4.0);
}

}  // namespace
}  // namespace chime::testing_support
