// The file reader on Windows: names are WTF-8 inside and UTF-16 to the
// system, so any name opens, outside the BMP too; directories and missing
// files are refused; a pipe's wait for bytes is bounded.
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file.h"
#include "platform/file_system.h"
#include "platform/read_whole_file.h"
#include "platform/text.h"

namespace chime {
namespace {

using Clock = std::chrono::steady_clock;
using testing_support::ReadWholeFile;
using namespace std::chrono_literals;

std::wstring Wide(const std::u16string& text) {
  return std::wstring(text.begin(), text.end());
}

class WindowsFileTest : public testing::Test {
 protected:
  void SetUp() override {
    wchar_t temp[MAX_PATH + 1];
    ASSERT_GT(GetTempPathW(MAX_PATH + 1, temp), 0u);
    dir_ = std::wstring(temp) + L"chime-file-" +
           std::to_wstring(GetCurrentProcessId());
    ASSERT_TRUE(CreateDirectoryW(dir_.c_str(), nullptr));
  }
  void TearDown() override {
    for (const std::wstring& path : made_) DeleteFileW(path.c_str());
    RemoveDirectoryW(dir_.c_str());
  }

  // Writes contents to the file of that name in the test's directory and
  // returns its full name as the program holds it.
  std::string Write(const std::u16string& name, const std::string& contents) {
    const std::wstring path = dir_ + L"\\" + Wide(name);
    const HANDLE file =
        CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                    FILE_ATTRIBUTE_NORMAL, nullptr);
    EXPECT_NE(file, INVALID_HANDLE_VALUE);
    DWORD written = 0;
    WriteFile(file, contents.data(), static_cast<DWORD>(contents.size()),
              &written, nullptr);
    CloseHandle(file);
    made_.push_back(path);
    return Wtf8FromUtf16(std::u16string(path.begin(), path.end()));
  }

  std::string Dir() const {
    return Wtf8FromUtf16(std::u16string(dir_.begin(), dir_.end()));
  }

  std::wstring dir_;
  std::vector<std::wstring> made_;
};

TEST_F(WindowsFileTest, OpensNamesBeyondAscii) {
  for (const std::u16string name :
       {u"plain.wav", u"\u00E9t\u00E9 \u0436.wav", u"\u97F3.WAV",
        u"\U0001F3B5 tone.wav", u"\U00010428.wav"}) {
    const std::string contents =
        "RIFF" + std::string(1000, 'x') + Wtf8FromUtf16(name);
    const auto file = ReadWholeFile(Write(name, contents), "RIFF");
    ASSERT_TRUE(file) << Wtf8FromUtf16(name);
    EXPECT_EQ(*file, contents);
  }
}

TEST_F(WindowsFileTest, FirstBytesCanBeUsedBeforeTheRestIsRead) {
  std::string contents = "RIFF";
  while (contents.size() < 6 * 1024 * 1024 + 5) {
    contents.push_back(static_cast<char>(contents.size() * 7));
  }
  const auto reading = StartReadingFile(Write(u"long.wav", contents), "RIFF");
  ASSERT_TRUE(reading);
  const FileProgress first = WaitForFileBytes(*reading, 1000);
  EXPECT_GE(first.bytes.size(), 1000u);
  EXPECT_EQ(first.extent, contents.size());
  const FileProgress all = WaitForFileBytes(*reading, kMaxFileBytes);
  EXPECT_FALSE(all.more_may_come);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(all.bytes.data()),
                        all.bytes.size()),
            contents);
}

TEST_F(WindowsFileTest, RefusesWhatIsNoFile) {
  Write(u"other.wav", "RIFX and more");
  EXPECT_FALSE(ReadWholeFile(Dir(), ""));
  EXPECT_FALSE(OpenForReading(Dir()));
  EXPECT_FALSE(ReadWholeFile(Dir() + "\\missing.wav", "RIFF"));
  EXPECT_FALSE(ReadWholeFile(Dir() + "\\other.wav", "RIFF"));
  EXPECT_FALSE(ReadWholeFile("", "RIFF"));
  EXPECT_FALSE(ReadWholeFile(std::string("a\0b", 3), "RIFF"));
  // The null device is a character device that ends at once.
  const auto null_device = OpenForReading("NUL");
  ASSERT_TRUE(null_device);
  EXPECT_TRUE(null_device->is_pipe);
  EXPECT_FALSE(ReadWholeFile("NUL", "RIFF"));
}

TEST(WindowsPipeTest, WaitsForAPipeOnlyAsLongAsAllowed) {
  const std::wstring name =
      L"\\\\.\\pipe\\chime-test-" + std::to_wstring(GetCurrentProcessId());
  const HANDLE server =
      CreateNamedPipeW(name.c_str(), PIPE_ACCESS_OUTBOUND,
                       PIPE_TYPE_BYTE | PIPE_WAIT, 1, 4096, 4096, 0, nullptr);
  ASSERT_NE(server, INVALID_HANDLE_VALUE);
  auto opened =
      OpenForReading(Wtf8FromUtf16(std::u16string(name.begin(), name.end())));
  ASSERT_TRUE(opened);
  EXPECT_TRUE(opened->is_pipe);
  std::uint8_t buffer[16];

  const auto start = Clock::now();
  EXPECT_EQ(ReadSome(opened->handle, buffer, sizeof buffer, 200).status,
            ReadStatus::kTimedOut);
  const auto waited = Clock::now() - start;
  EXPECT_GE(waited, 190ms);
  EXPECT_LT(waited, 2s);

  DWORD written = 0;
  ASSERT_TRUE(WriteFile(server, "RIFF", 4, &written, nullptr));
  const ReadResult got = ReadSome(opened->handle, buffer, sizeof buffer, 2000);
  EXPECT_EQ(got.status, ReadStatus::kData);
  EXPECT_EQ(got.bytes, 4u);
  CloseHandle(server);
  EXPECT_EQ(ReadSome(opened->handle, buffer, sizeof buffer, 2000).status,
            ReadStatus::kEnd);
}

}  // namespace
}  // namespace chime
