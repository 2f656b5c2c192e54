// The tone generator's output sample format and the current in-memory WAV
// image: one block holding a 44-byte RIFF/WAVE header and silent PCM data.
// This module owns the block; the synthesizer borrows it for one call.
#ifndef CHIME_TONE_WAV_IMAGE_H_
#define CHIME_TONE_WAV_IMAGE_H_

#include <cstdint>
#include <variant>

namespace chime {

inline constexpr std::int32_t kWavHeaderSize = 44;
inline constexpr std::int32_t kRiffSizeOffset = 4;
inline constexpr std::int32_t kChannelsOffset = 22;
inline constexpr std::int32_t kSampleRateOffset = 24;
inline constexpr std::int32_t kByteRateOffset = 28;
inline constexpr std::int32_t kBlockAlignOffset = 32;
inline constexpr std::int32_t kBitsPerSampleOffset = 34;
inline constexpr std::int32_t kDataSizeOffset = 40;

// No image is shorter; shorter durations are raised to it.
inline constexpr float kShortestDuration = 0.1f;

// Selectors: a negative first argument asks instead of setting.
inline constexpr std::int32_t kSampleRateQuery = -1;
inline constexpr std::int32_t kBytesPerSampleQuery = -2;
inline constexpr std::int32_t kChannelsQuery = -3;
inline constexpr float kImageQuery = -1.0f;
inline constexpr float kCachedDurationQuery = -2.0f;

// With rate 0 or more: snaps the rate up to 5512, 11025, 22050 or 44100 Hz
// and bytes per sample and channels to 1 or 2, and returns 1. With a
// selector, returns that field (0 for an unknown selector).
std::int32_t WavFormat(std::int32_t rate_or_selector,
                       std::int32_t bytes_per_sample, std::int32_t channels);

// Start of an image block, borrowed; nullptr when there is none. Valid until
// the next build.
using WavImage = std::uint8_t*;

// PrepareWavImage answers either an image or a real.
using WavImageAnswer = std::variant<WavImage, float>;

// A duration of 0 or more (negative zero too) builds a new silent image of
// at least kShortestDuration in the current format, freeing the old one
// first, and answers it (nullptr without memory). A build whose sample
// count, data size or block size would not fit 32 signed bits is refused
// before anything changes and answers nullptr. Anything else is a selector,
// rounded ties-to-even: kImageQuery answers the current image,
// kCachedDurationQuery the duration of the last build (10 at start), every
// other value (NaN included) the real 0.
WavImageAnswer PrepareWavImage(float duration_or_selector);

// Fields of the image are little-endian whatever the host's byte order.
// Inline: the synthesizer writes every sample through WriteLe16.
inline std::uint16_t ReadLe16(const std::uint8_t* at) {
  return static_cast<std::uint16_t>(at[0] | at[1] << 8);
}

inline std::uint32_t ReadLe32(const std::uint8_t* at) {
  return std::uint32_t{at[0]} | std::uint32_t{at[1]} << 8 |
         std::uint32_t{at[2]} << 16 | std::uint32_t{at[3]} << 24;
}

inline void WriteLe16(std::uint8_t* at, std::uint16_t value) {
  at[0] = static_cast<std::uint8_t>(value);
  at[1] = static_cast<std::uint8_t>(value >> 8);
}

inline void WriteLe32(std::uint8_t* at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) {
    at[i] = static_cast<std::uint8_t>(value >> (8 * i));
  }
}

}  // namespace chime

#endif  // CHIME_TONE_WAV_IMAGE_H_
