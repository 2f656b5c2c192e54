/*
 * Checks how WAV images are built, cached and queried, down to single header bytes.
 * PrepareWavImage either builds an image of a duration in the format last set by WavFormat, or
 * answers a negative selector from the cached image and duration. Since a build replaces the
 * cached image, tests take a pointer, cause a change or a refusal, and then look at the pointer,
 * the cached duration and the count of blocks. The fixture restores format and image afterwards.
 */
#include "tone/wav_image.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <ostream>
#include <span>
#include <variant>
#include <vector>

#include "platform/memory.h"
#include "support/case_name.h"

namespace chime {
namespace {

using testing_support::PrintedName;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInfinity = std::numeric_limits<float>::infinity();

// std::get throws if the answer holds a duration, which fails the test. A null image is a valid
// answer: it means there is none yet, or that a build was refused.
WavImage Image(const WavImageAnswer& answer) {
  return std::get<WavImage>(answer);
}

WavImage CurrentImage() { return Image(PrepareWavImage(kImageQuery)); }

float CachedDuration() {
  return std::get<float>(PrepareWavImage(kCachedDurationQuery));
}

// The span borrows the image's block and does not keep it alive, so it must not be used after a
// rebuild.
std::span<const std::uint8_t> Bytes(WavImage image) {
  return {image, static_cast<std::size_t>(BlockSize(image))};
}

// Module state outlives each test: the format is put back, and an image is
// rebuilt in it, since a later call of the same duration would reuse an
// image of another format.
class WavImageTest : public testing::Test {
 protected:
  // Setting the format alone would leave the old image in place, and the build reads the format,
  // so both calls are needed in this order.
  void TearDown() override {
    WavFormat(44100, 2, 1);
    PrepareWavImage(kShortestDuration);
  }
};

TEST(WavImageDeathTest, StartsWithoutImageAndTenSecondsCached) {
  // A re-executed child sees the module as the program does at start.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The result travels in the exit code, because the state is that of the child and not of this
  // process.
  EXPECT_EXIT(
      std::exit(CurrentImage() == nullptr && CachedDuration() == 10.0f ? 0 : 1),
      testing::ExitedWithCode(0), "");
}

// 0.25 s is 11025 samples, or 22050 bytes, and the 44 bytes of the header make a block of 22094.
TEST_F(WavImageTest, QuarterSecondHeaderBytes) {
  const WavImage image = Image(PrepareWavImage(0.25f));
  ASSERT_NE(image, nullptr);
  const std::vector<std::uint8_t> expected = {
      0x52, 0x49, 0x46, 0x46, 0x46, 0x56, 0x00, 0x00, 0x57, 0x41, 0x56,
      0x45, 0x66, 0x6D, 0x74, 0x20, 0x10, 0x00, 0x00, 0x00, 0x01, 0x00,
      0x01, 0x00, 0x44, 0xAC, 0x00, 0x00, 0x88, 0x58, 0x01, 0x00, 0x02,
      0x00, 0x10, 0x00, 0x64, 0x61, 0x74, 0x61, 0x22, 0x56, 0x00, 0x00};
  const std::span<const std::uint8_t> bytes = Bytes(image);
  ASSERT_EQ(bytes.size(), 22094u);
  EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 44),
            expected);
  // A new two-byte image is silent, and silence is 0 there.
  for (std::size_t i = 44; i < bytes.size(); ++i) {
    ASSERT_EQ(bytes[i], 0) << "byte " << i;
  }
  EXPECT_EQ(CurrentImage(), image);
  EXPECT_EQ(CachedDuration(), 0.25f);
}

// For data of even length the RIFF size is the data size plus 36 and the block the data size plus
// 44: 22050 gives 22086 and 22094.
struct SizeCase {
  float duration;
  float cached;
  std::uint32_t data_size;
  std::uint32_t riff_size;
  std::int64_t block_size;
};

void PrintTo(const SizeCase& c, std::ostream* out) {
  *out << c.duration << " s -> " << c.cached << " s, " << c.data_size
       << " data bytes";
}

class WavImageSizeTest : public WavImageTest,
                         public testing::WithParamInterface<SizeCase> {};

// The cached duration is the one after raising, so a request of 0.05 s is remembered as 0.1. In
// the tie cases 5512.5 samples become 5512, or 11024 bytes, and 16537.5 become 16538, or 33076
// bytes.
TEST_P(WavImageSizeTest, LaysOutTheInitialFormat) {
  const SizeCase& c = GetParam();
  const WavImage image = Image(PrepareWavImage(c.duration));
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(CachedDuration(), c.cached);
  EXPECT_EQ(ReadLe32(image + kDataSizeOffset), c.data_size);
  EXPECT_EQ(ReadLe32(image + kRiffSizeOffset), c.riff_size);
  EXPECT_EQ(BlockSize(image), c.block_size);
}

// 0.05 s is raised to the shortest image (4410.0000657... samples); 5512.5
// and 16537.5 samples round to even.
INSTANTIATE_TEST_SUITE_P(
    Durations, WavImageSizeTest,
    testing::Values(SizeCase{0.25f, 0.25f, 22050, 22086, 22094},
                    SizeCase{0.05f, 0.1f, 8820, 8856, 8864},
                    SizeCase{-0.0f, 0.1f, 8820, 8856, 8864},
                    SizeCase{0.125f, 0.125f, 11024, 11060, 11068},
                    SizeCase{0.375f, 0.375f, 33076, 33112, 33120}),
    PrintedName<SizeCase>);

// The rate of 8000 is raised to 11025. The float 0.1 lies slightly above one tenth, so the count
// is just over 1102.5 and rounds to 1103, not to the even 1102. The RIFF size counts the pad byte,
// 36 + 1103 + 1 = 1140, but the data size does not.
TEST_F(WavImageTest, EightBitImageHasOddDataAndSilentPadByte) {
  ASSERT_EQ(WavFormat(8000, 1, 1), 1);
  const WavImage image = Image(PrepareWavImage(0.1f));
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(ReadLe32(image + kDataSizeOffset), 1103u);
  EXPECT_EQ(ReadLe32(image + kRiffSizeOffset), 1140u);
  EXPECT_EQ(ReadLe16(image + kChannelsOffset), 1);
  EXPECT_EQ(ReadLe32(image + kSampleRateOffset), 11025u);
  EXPECT_EQ(ReadLe32(image + kByteRateOffset), 11025u);
  EXPECT_EQ(ReadLe16(image + kBlockAlignOffset), 1);
  EXPECT_EQ(ReadLe16(image + kBitsPerSampleOffset), 8);
  const std::span<const std::uint8_t> bytes = Bytes(image);
  ASSERT_EQ(bytes.size(), 1148u);
  // The loop runs to the end of the block and so covers the pad byte too, which has to be 0x80
  // like the samples.
  for (std::size_t i = 44; i < bytes.size(); ++i) {
    ASSERT_EQ(bytes[i], 0x80) << "byte " << i;
  }
}

// A frame is two channels of two bytes, so the block align is 4 and the byte rate 22050 * 4 =
// 88200. 0.2 s is 4410 frames, or 17640 bytes.
TEST_F(WavImageTest, StereoHeaderFields) {
  WavFormat(22050, 2, 2);
  const WavImage image = Image(PrepareWavImage(0.2f));
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(ReadLe16(image + kChannelsOffset), 2);
  EXPECT_EQ(ReadLe32(image + kSampleRateOffset), 22050u);
  EXPECT_EQ(ReadLe32(image + kByteRateOffset), 88200u);
  EXPECT_EQ(ReadLe16(image + kBlockAlignOffset), 4);
  EXPECT_EQ(ReadLe16(image + kBitsPerSampleOffset), 16);
  EXPECT_EQ(ReadLe32(image + kDataSizeOffset), 17640u);
}

// The first three fields are the request, the others what the queries must answer afterwards.
struct FormatCase {
  std::int32_t rate;
  std::int32_t bytes_per_sample;
  std::int32_t channels;
  std::int32_t snapped_rate;
  std::int32_t snapped_bytes;
  std::int32_t snapped_channels;
};

void PrintTo(const FormatCase& c, std::ostream* out) {
  *out << c.rate << " Hz " << c.bytes_per_sample << " bytes " << c.channels
       << " channels -> " << c.snapped_rate << " Hz " << c.snapped_bytes
       << " bytes " << c.snapped_channels << " channels";
}

class WavFormatSnapTest : public WavImageTest,
                          public testing::WithParamInterface<FormatCase> {};

// A rate goes up to the next of 5512, 11025, 22050 and 44100, and anything higher comes down to
// 44100. Sample size and channels end up as 1 or 2: 3 becomes 2, while 0 and -5 become 1. The
// return value of 1 tells a request from an unknown query, which gives 0.
TEST_P(WavFormatSnapTest, RaisesToTheNextSupportedValue) {
  const FormatCase& c = GetParam();
  EXPECT_EQ(WavFormat(c.rate, c.bytes_per_sample, c.channels), 1);
  EXPECT_EQ(WavFormat(kSampleRateQuery, 0, 0), c.snapped_rate);
  EXPECT_EQ(WavFormat(kBytesPerSampleQuery, 0, 0), c.snapped_bytes);
  EXPECT_EQ(WavFormat(kChannelsQuery, 0, 0), c.snapped_channels);
}

// Rates on a step and one above it, such as 5512 and 5513, show that an exact match stays. A rate
// of 0 is still a request; only negative rates are queries.
INSTANTIATE_TEST_SUITE_P(Requests, WavFormatSnapTest,
                         testing::Values(FormatCase{0, 3, 2, 5512, 2, 2},
                                         FormatCase{5512, 2, 3, 5512, 2, 2},
                                         FormatCase{5513, 1, 1, 11025, 1, 1},
                                         FormatCase{11025, 0, 0, 11025, 1, 1},
                                         FormatCase{11026, -5, -5, 22050, 1, 1},
                                         FormatCase{22050, 2, 1, 22050, 2, 1},
                                         FormatCase{22051, 1, 2, 44100, 1, 2},
                                         FormatCase{96000, 2, 1, 44100, 2, 1}),
                         PrintedName<FormatCase>);

// The other arguments differ from the stored settings, so a query that stored them by mistake
// would show up in the answers that follow.
TEST_F(WavImageTest, FormatQueriesChangeNothing) {
  WavFormat(11025, 1, 2);
  EXPECT_EQ(WavFormat(-4, 2, 2), 0);
  EXPECT_EQ(WavFormat(std::numeric_limits<std::int32_t>::min(), 2, 2), 0);
  EXPECT_EQ(WavFormat(kSampleRateQuery, 0, 0), 11025);
  EXPECT_EQ(WavFormat(kBytesPerSampleQuery, 2, 2), 1);
  EXPECT_EQ(WavFormat(kChannelsQuery, 1, 1), 2);
}

// The new setting waits for the next build. Until then the header describes the samples that are
// really in the block.
TEST_F(WavImageTest, AnExistingImageKeepsItsFormat) {
  const WavImage image = Image(PrepareWavImage(0.2f));
  ASSERT_NE(image, nullptr);
  WavFormat(11025, 1, 1);
  EXPECT_EQ(CurrentImage(), image);
  EXPECT_EQ(ReadLe32(image + kSampleRateOffset), 44100u);
  EXPECT_EQ(ReadLe16(image + kBitsPerSampleOffset), 16);
}

// The answers are named because they differ in type as well as in value: a pointer for the image,
// a float for the other two.
struct SelectorCase {
  float selector;
  enum { kImage, kDuration, kZero } answer;
};

void PrintTo(const SelectorCase& c, std::ostream* out) {
  const char* const kAnswers[] = {"the image", "the duration", "zero"};
  *out << c.selector << " -> " << kAnswers[c.answer];
}

class WavImageSelectorTest : public WavImageTest,
                             public testing::WithParamInterface<SelectorCase> {
};

TEST_P(WavImageSelectorTest, RoundsTiesToEven) {
  const WavImage image = Image(PrepareWavImage(0.3f));
  ASSERT_NE(image, nullptr);
  const WavImageAnswer answer = PrepareWavImage(GetParam().selector);
  switch (GetParam().answer) {
    case SelectorCase::kImage:
      // Asserting the type first gives a clear failure, where std::get on the wrong alternative
      // would throw.
      ASSERT_TRUE(std::holds_alternative<WavImage>(answer));
      EXPECT_EQ(std::get<WavImage>(answer), image);
      break;
    case SelectorCase::kDuration:
      ASSERT_TRUE(std::holds_alternative<float>(answer));
      EXPECT_EQ(std::get<float>(answer), 0.3f);
      break;
    case SelectorCase::kZero:
      ASSERT_TRUE(std::holds_alternative<float>(answer));
      EXPECT_EQ(std::get<float>(answer), 0.0f);
      break;
  }
  // Checked after every selector, since none may build an image or alter the cached duration.
  EXPECT_EQ(CurrentImage(), image);
  EXPECT_EQ(CachedDuration(), 0.3f);
}

// NaN, negative infinity and -3.0e9 do not fit a 32-bit integer, so they must be answered without
// an unchecked conversion.
INSTANTIATE_TEST_SUITE_P(
    Selectors, WavImageSelectorTest,
    testing::Values(SelectorCase{-1.0f, SelectorCase::kImage},
                    SelectorCase{-1.4f, SelectorCase::kImage},
                    SelectorCase{-0.5f, SelectorCase::kZero},
                    SelectorCase{-1.5f, SelectorCase::kDuration},
                    SelectorCase{-2.5f, SelectorCase::kDuration},
                    SelectorCase{-3.0f, SelectorCase::kZero},
                    SelectorCase{kNaN, SelectorCase::kZero},
                    SelectorCase{-kInfinity, SelectorCase::kZero},
                    SelectorCase{-3.0e9f, SelectorCase::kZero}),
    PrintedName<SelectorCase>);

// PrepareWavImage rebuilds even for the cached duration; reusing an image is the synthesizer's
// decision.
TEST_F(WavImageTest, RebuildWithSameDurationReplacesTheBlock) {
  const WavImage first = Image(PrepareWavImage(0.2f));
  ASSERT_NE(first, nullptr);
  // Copied before the second build, because that build replaces the block and the first pointer
  // must not be read afterwards.
  const std::vector<std::uint8_t> first_bytes(Bytes(first).begin(),
                                              Bytes(first).end());
  const std::size_t blocks = BlockCount();
  const WavImage second = Image(PrepareWavImage(0.2f));
  ASSERT_NE(second, nullptr);
  // An equal count shows that the old block was released. The addresses are not compared, since
  // the allocator may hand out the same one again.
  EXPECT_EQ(BlockCount(), blocks);
  const std::span<const std::uint8_t> second_bytes = Bytes(second);
  EXPECT_EQ(std::vector<std::uint8_t>(second_bytes.begin(), second_bytes.end()),
            first_bytes);
}

// Beyond 1073741801 samples the block of a 16-bit mono image passes 2^31 - 1
// bytes; 1e9 s has more samples than 32 bits count.
class WavImageTooLongTest : public WavImageTest,
                            public testing::WithParamInterface<float> {};

TEST_P(WavImageTooLongTest, RefusesBeforeChangingAnything) {
  const WavImage image = Image(PrepareWavImage(0.2f));
  ASSERT_NE(image, nullptr);
  const std::size_t blocks = BlockCount();
  EXPECT_EQ(Image(PrepareWavImage(GetParam())), nullptr);
  EXPECT_EQ(CurrentImage(), image);
  EXPECT_EQ(CachedDuration(), 0.2f);
  EXPECT_EQ(BlockCount(), blocks);
  // Reads the size of the old block, 44 + 17640 bytes, to show that it still exists.
  EXPECT_EQ(BlockSize(image), 17684);
}

INSTANTIATE_TEST_SUITE_P(Durations, WavImageTooLongTest,
                         testing::Values(kInfinity, 1.0e9f, 30000.0f,
                                         std::numeric_limits<float>::max()),
                         PrintedName<float>);

TEST_F(WavImageTest, StereoLimitIsReachedSooner) {
  // 15000 s fits a mono image (1.3e9 bytes) but not a stereo one.
  const WavImage image = Image(PrepareWavImage(0.2f));
  // Two channels double the 1.323e9 bytes that 15000 s take in mono, which passes the limit. The
  // refused build leaves the mono image current, although the setting is now stereo.
  WavFormat(44100, 2, 2);
  EXPECT_EQ(Image(PrepareWavImage(15000.0f)), nullptr);
  EXPECT_EQ(CurrentImage(), image);
}

}  // namespace
}  // namespace chime
