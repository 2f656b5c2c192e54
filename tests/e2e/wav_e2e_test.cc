// Plays WAV files through the built program and the real libasound, with
// ALSA's default device routed into a capture file.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "support/harness.h"

namespace chime::testing_support {
namespace {

std::vector<std::uint8_t> Ramp(size_t size, unsigned seed) {
  std::vector<std::uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) {
    bytes[i] = static_cast<std::uint8_t>((i * 37 + seed + i / 251) & 0xFF);
  }
  return bytes;
}

RunResult PlayIn(const CaptureHome& home, std::vector<std::string> args) {
  RunOptions options;
  options.env = home.Env();
  options.cwd = home.dir();
  return RunProgram(args, options);
}

struct FormatCase {
  const char* name;
  std::uint16_t tag;
  std::uint16_t channels;
  std::uint32_t rate;
  std::uint16_t bits;
  size_t frames;
};

void PrintTo(const FormatCase& c, std::ostream* out) {
  *out << c.name << " (format tag " << c.tag << ", " << c.channels
       << " channels, " << c.rate << " Hz, " << c.bits << " bits, " << c.frames
       << " frames)";
}

class WavFormatTest : public testing::TestWithParam<FormatCase> {};

TEST_P(WavFormatTest, DeviceReceivesExactlyTheSampleData) {
  const FormatCase& c = GetParam();
  CaptureHome home;
  const std::vector<std::uint8_t> data =
      Ramp(c.frames * c.channels * (c.bits / 8), c.bits);
  WriteFileBytes(home.dir() / "BEEP.WAV",
                 MakeWav(c.tag, c.channels, c.rate, c.bits, data));
  const RunResult run = PlayIn(home, {"play", "wav", "beep.wav"});
  ExpectQuietSuccess(run);
  EXPECT_TRUE(IsDataThenSilence(home.Captured(), data, c.bits == 8 ? 0x80 : 0));
}

INSTANTIATE_TEST_SUITE_P(
    Formats, WavFormatTest,
    testing::Values(FormatCase{"U8Mono", 1, 1, 8000, 8, 4001},
                    FormatCase{"S16Stereo", 1, 2, 44100, 16, 22050},
                    FormatCase{"S24Mono", 1, 1, 48000, 24, 9600},
                    FormatCase{"Float32Stereo", 3, 2, 44100, 32, 4410}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(WavCommandTest, FindsOnlyTheUpperCaseName) {
  CaptureHome home;
  const std::vector<std::uint8_t> lower = Ramp(2000, 1);
  const std::vector<std::uint8_t> upper = Ramp(3000, 2);
  WriteFileBytes(home.dir() / "tone.wav", MakeWav(1, 1, 22050, 16, lower));
  WriteFileBytes(home.dir() / "TONE.WAV", MakeWav(1, 1, 22050, 16, upper));
  ExpectQuietSuccess(PlayIn(home, {"PLAY", "WAV", "tone.wav"}));
  EXPECT_TRUE(IsDataThenSilence(home.Captured(), upper));

  CaptureHome only_lower;
  WriteFileBytes(only_lower.dir() / "tone.wav",
                 MakeWav(1, 1, 22050, 16, lower));
  ExpectQuietSuccess(PlayIn(only_lower, {"play", "wav", "tone.wav"}));
  EXPECT_TRUE(only_lower.Captured().empty());
}

TEST(WavCommandTest, QuotedPathWithSpacesIsOneArgument) {
  CaptureHome home;
  std::filesystem::create_directory(home.dir() / "MY SOUNDS");
  const std::vector<std::uint8_t> data = Ramp(4410, 3);
  WriteFileBytes(home.dir() / "MY SOUNDS" / "A B.WAV",
                 MakeWav(1, 1, 44100, 16, data));
  // As a shell hands it over, and with the quotes left in the argument.
  ExpectQuietSuccess(PlayIn(home, {"play", "wav", "my sounds/a b.wav"}));
  EXPECT_TRUE(IsDataThenSilence(home.Captured(), data));
  std::filesystem::remove(home.capture_path());
  ExpectQuietSuccess(PlayIn(home, {"play", "wav", "\"my sounds/a b.wav\""}));
  EXPECT_TRUE(IsDataThenSilence(home.Captured(), data));
}

TEST(WavCommandTest, NothingPlayableEndsQuietly) {
  CaptureHome home;
  WriteFileBytes(home.dir() / "TEXT.WAV", {'h', 'e', 'l', 'l', 'o', '\n'});
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{
           {"play", "wav", "missing.wav"},
           {"play", "wav", "text.wav"},
           {"play", "wav"},
           {"play", "wav", "."},
           {"play", "wave", "text.wav"},
           {},
       }) {
    const RunResult run = PlayIn(home, args);
    ExpectQuietSuccess(run);
    EXPECT_LT(run.seconds, 5.0);
  }
  EXPECT_TRUE(home.Captured().empty());
}

}  // namespace
}  // namespace chime::testing_support
