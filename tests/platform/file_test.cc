#include "platform/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace chime {
namespace {

using namespace std::chrono_literals;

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

std::string Pattern(std::size_t size) {
  std::string text = "RIFF";
  while (text.size() < size) text.push_back(static_cast<char>(text.size() * 7));
  text.resize(size);
  return text;
}

std::string AsText(const FileBytes& file) {
  return std::string(reinterpret_cast<const char*>(file.data.get()), file.size);
}

TEST_F(ReadWholeFileTest, ReadsARegularFileExactly) {
  for (std::size_t size : {4u, 45u, 100003u}) {
    const std::string contents = Pattern(size);
    const auto file = ReadWholeFile(Write("a.wav", contents), "RIFF");
    ASSERT_TRUE(file) << size;
    EXPECT_EQ(AsText(*file), contents);
  }
}

TEST_F(ReadWholeFileTest, ReadsOnFromTheFirstBytes) {
  const std::string contents = Pattern(9 * 1024 * 1024 + 3);
  auto file = StartReadingFile(Write("a.wav", contents), "RIFF", 1000);
  ASSERT_TRUE(file);
  EXPECT_GE(file->size, 1000u);
  EXPECT_LT(file->size, contents.size());
  EXPECT_EQ(file->expected, contents.size());
  EXPECT_FALSE(file->complete());
  EXPECT_GE(ReadMoreOfFile(*file, 2000000), 2000000u);
  EXPECT_EQ(ReadMoreOfFile(*file, kMaxFileBytes), contents.size());
  EXPECT_TRUE(file->complete());
  EXPECT_EQ(AsText(*file), contents);
}

TEST_F(ReadWholeFileTest, AFileThatShrinksEndsWhereItEnds) {
  const std::string contents = Pattern(6 * 1024 * 1024);
  const std::string path = Write("a.wav", contents);
  auto file = StartReadingFile(path, "RIFF", 1000);
  ASSERT_TRUE(file);
  std::filesystem::resize_file(path, 5 * 1024 * 1024 + 1);
  EXPECT_EQ(ReadMoreOfFile(*file, kMaxFileBytes), 5u * 1024 * 1024 + 1);
  EXPECT_TRUE(file->complete());
  EXPECT_EQ(file->expected, file->size);
  EXPECT_EQ(AsText(*file), contents.substr(0, file->size));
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
  EXPECT_FALSE(ReadWholeFile(dir_.string(), ""));
  EXPECT_FALSE(ReadWholeFile(std::string("a\0b", 3), "RIFF"));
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

TEST_F(ReadWholeFileTest, FifoWithoutWriterReturnsAtOnce) {
  const std::string path = (dir_ / "fifo.wav").string();
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  auto result = std::async(std::launch::async,
                           [&] { return ReadWholeFile(path, "RIFF"); });
  if (result.wait_for(2s) != std::future_status::ready) {
    // Let the stuck reader go before failing.
    const int writer = open(path.c_str(), O_WRONLY);
    close(writer);
    FAIL() << "blocked on a FIFO with no writer";
  }
  EXPECT_FALSE(result.get());
}

TEST_F(ReadWholeFileTest, ReadsAStreamBeyondItsFirstBuffer) {
  const std::string path = (dir_ / "fifo.wav").string();
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  const std::string contents = Pattern(300001);
  std::promise<void> writer_open;
  std::thread writer([&] {
    const int fd = open(path.c_str(), O_WRONLY);
    writer_open.set_value();
    std::size_t done = 0;
    while (fd >= 0 && done < contents.size()) {
      const ssize_t n = write(fd, contents.data() + done,
                              std::min<std::size_t>(4096, contents.size() - done));
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    close(fd);
  });
  // A reader that never reads lets the writer's open complete, so the file
  // is read with its writer present.
  const int holder = open(path.c_str(), O_RDONLY | O_NONBLOCK);
  writer_open.get_future().wait();
  const auto file = ReadWholeFile(path, "RIFF");
  writer.join();
  close(holder);
  ASSERT_TRUE(file);
  EXPECT_EQ(AsText(*file), contents);
}

}  // namespace
}  // namespace chime
