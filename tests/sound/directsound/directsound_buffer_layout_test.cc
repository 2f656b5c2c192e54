// How sounds lie in a static buffer: the format it is made with, the
// silence after the sound, the largest sound that fits, and the bytes
// written into it, A-law and mu-law widened to 16-bit PCM.
#include "sound/directsound/directsound_buffer_layout.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/bounds.h"

namespace chime::directsound {
namespace {

using Bytes = std::vector<std::uint8_t>;

WavSound Sound(std::uint16_t tag, SampleEncoding encoding,
               std::uint32_t channels, std::uint32_t rate, std::uint16_t bits) {
  WavSound sound;
  sound.format_tag = tag;
  sound.encoding = encoding;
  sound.channels = channels;
  sound.rate = rate;
  sound.bits_per_sample = bits;
  sound.bytes_per_frame = channels * (bits / 8u);
  sound.bytes_per_second =
      rate * static_cast<std::uint32_t>(sound.bytes_per_frame);
  return sound;
}

struct LayoutCase {
  std::string name;
  WavSound sound;
  std::uint16_t format_tag;
  std::uint16_t bits_per_sample;
  std::uint32_t bytes_per_frame;
  std::uint32_t bytes_per_second;
  std::size_t tail_bytes;  // kLargestSoundTail, 500 ms, of whole frames
};

TEST(BufferLayoutTest, TakesPcmAndFloatAsTheyAreAndWidensTheLaws) {
  WavSound odd_rate = Sound(1, SampleEncoding::kSigned16, 1, 44100, 16);
  // A byte rate that disagrees with the rest is the file's own affair.
  odd_rate.bytes_per_second = 12345;
  const LayoutCase cases[] = {
      {"16-bit stereo", Sound(1, SampleEncoding::kSigned16, 2, 44100, 16), 1,
       16, 4, 176400, 22050 * 4},
      {"8-bit mono", Sound(1, SampleEncoding::kUnsigned8, 1, 22050, 8), 1, 8, 1,
       22050, 11025},
      {"the file's byte rate", odd_rate, 1, 16, 2, 12345, 22050 * 2},
      {"64-bit float", Sound(3, SampleEncoding::kFloat64, 2, 48000, 64), 3, 64,
       16, 768000, 24000 * 16},
      {"extensible",
       Sound(0xFFFE, SampleEncoding::kSigned24Packed, 2, 96000, 24), 0xFFFE, 24,
       6, 576000, 48000 * 6},
      {"A-law", Sound(6, SampleEncoding::kALaw, 1, 8000, 8), 1, 16, 2, 16000,
       4000 * 2},
      {"mu-law stereo", Sound(7, SampleEncoding::kMuLaw, 2, 44100, 8), 1, 16, 4,
       176400, 22050 * 4},
  };
  for (const LayoutCase& c : cases) {
    const std::optional<BufferLayout> layout = LayoutOf(c.sound);
    ASSERT_TRUE(layout) << c.name;
    EXPECT_EQ(layout->format_tag, c.format_tag) << c.name;
    EXPECT_EQ(layout->bits_per_sample, c.bits_per_sample) << c.name;
    EXPECT_EQ(layout->bytes_per_frame, c.bytes_per_frame) << c.name;
    EXPECT_EQ(layout->bytes_per_second, c.bytes_per_second) << c.name;
    EXPECT_EQ(layout->tail_bytes, c.tail_bytes) << c.name;
  }
}

// A widened frame must still fit the 16-bit block field.
TEST(BufferLayoutTest, RefusesAWidenedFrameTooLargeForItsField) {
  EXPECT_TRUE(LayoutOf(Sound(6, SampleEncoding::kALaw, 32767, 8000, 8)));
  EXPECT_FALSE(LayoutOf(Sound(6, SampleEncoding::kALaw, 32768, 8000, 8)));
}

TEST(BufferLayoutTest, FitsTheLargestBufferCountingTheWidenedBytes) {
  const struct {
    std::string name;
    WavSound sound;
    std::size_t largest;  // of the sound's own bytes that fit
  } cases[] = {
      // 500 ms of 16-bit mono at 44100 Hz take 44100 bytes.
      {"16-bit mono", Sound(1, SampleEncoding::kSigned16, 1, 44100, 16),
       kMaxBufferBytes - 44100},
      // Each code takes two bytes; 500 ms at 8000 Hz take 8000.
      {"A-law", Sound(6, SampleEncoding::kALaw, 1, 8000, 8),
       (kMaxBufferBytes - 8000) / 2},
      {"mu-law", Sound(7, SampleEncoding::kMuLaw, 1, 8000, 8),
       (kMaxBufferBytes - 8000) / 2},
      // Silence alone larger than any buffer: nothing fits.
      {"a rate whose silence is too large",
       Sound(1, SampleEncoding::kSigned16, 2, 600000000, 16), 0},
  };
  for (const auto& c : cases) {
    const std::optional<BufferLayout> layout = LayoutOf(c.sound);
    ASSERT_TRUE(layout) << c.name;
    if (c.largest > 0) {
      EXPECT_TRUE(FitsInBuffer(*layout, c.largest)) << c.name;
      EXPECT_LE(BufferBytesOfSound(*layout, c.largest) + layout->tail_bytes,
                kMaxBufferBytes)
          << c.name;
    }
    EXPECT_FALSE(FitsInBuffer(*layout, c.largest + 1)) << c.name;
  }
  // A-law as large as the largest file read, which widened would not even
  // fit 32 bits (a 32-bit build reads 1 GiB, and has no size of 4 GiB).
  const std::optional<BufferLayout> alaw =
      LayoutOf(Sound(6, SampleEncoding::kALaw, 1, 8000, 8));
  ASSERT_TRUE(alaw);
  EXPECT_FALSE(FitsInBuffer(*alaw, kMaxFileBytes));
}

Bytes Filled(const WavSound& sound, const Bytes& frames,
             std::size_t buffer_bytes) {
  const std::optional<BufferLayout> layout = LayoutOf(sound);
  EXPECT_TRUE(layout);
  if (!layout) return {};
  // A byte past the buffer shows a write beyond it.
  Bytes buffer(buffer_bytes + 1, 0xEE);
  WriteBuffer(*layout, frames, {buffer.data(), buffer_bytes});
  return buffer;
}

TEST(BufferLayoutTest, WritesTheSoundThenSilenceToTheEnd) {
  const struct {
    std::string name;
    WavSound sound;
    Bytes frames;
    std::size_t buffer_bytes;
    Bytes expected;
  } cases[] = {
      {"16-bit as it is",
       Sound(1, SampleEncoding::kSigned16, 1, 8000, 16),
       {0x01, 0x80, 0xFF, 0x7F},
       8,
       {0x01, 0x80, 0xFF, 0x7F, 0x00, 0x00, 0x00, 0x00, 0xEE}},
      {"8-bit silence is 0x80",
       Sound(1, SampleEncoding::kUnsigned8, 1, 8000, 8),
       {0x00, 0xFF},
       4,
       {0x00, 0xFF, 0x80, 0x80, 0xEE}},
      // 8, -8, 32256 and -32256, little-endian; then PCM's silence, not
      // the A-law code ALSA fills with.
      {"A-law widened",
       Sound(6, SampleEncoding::kALaw, 1, 8000, 8),
       {0xD5, 0x55, 0xAA, 0x2A},
       10,
       {0x08, 0x00, 0xF8, 0xFF, 0x00, 0x7E, 0x00, 0x82, 0x00, 0x00, 0xEE}},
      // 32124, -32124 and both zeros.
      {"mu-law widened",
       Sound(7, SampleEncoding::kMuLaw, 2, 8000, 8),
       {0x80, 0x00, 0xFF, 0x7F},
       12,
       {0x7C, 0x7D, 0x84, 0x82, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
        0xEE}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Filled(c.sound, c.frames, c.buffer_bytes), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace chime::directsound
