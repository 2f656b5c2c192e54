#include "tone/wav_image.h"

#include <array>
#include <cstdint>
#include <limits>
#include <optional>

#include "platform/memory.h"
#include "platform/number.h"

namespace chime {
namespace {

struct SampleFormat {
  std::int32_t sample_rate = 44100;
  std::int32_t bytes_per_sample = 2;
  std::int32_t channels = 1;
};

SampleFormat sample_format;

float cached_duration = 10.0f;
WavImage current_image = nullptr;

using WavHeader = std::array<std::uint8_t, kWavHeaderSize>;

// The fixed fields of the header; a build fills in the other seven, which
// keep the values of the last build.
WavHeader wav_header = {
    'R', 'I', 'F', 'F', 0,   0,   0,   0,    // RIFF size
    'W', 'A', 'V', 'E', 'f', 'm', 't', ' ',  //
    16,  0,   0,   0,                        // format chunk size
    1,   0,                                  // PCM
    0,   0,                                  // channels
    0,   0,   0,   0,                        // sample rate
    0,   0,   0,   0,                        // byte rate
    0,   0,                                  // block align
    0,   0,                                  // bits per sample
    'd', 'a', 't', 'a', 0,   0,   0,   0,    // data size
};

// The RIFF size counts every byte after the "RIFF" tag and its own field
// (8 bytes): the "WAVE" tag, the fmt chunk and the data chunk header (36
// bytes together), the samples, and a pad byte that keeps the total even.
constexpr std::int64_t kRiffOverhead = 36;
constexpr std::int64_t kRiffPreamble = 8;

struct ImageLayout {
  std::int32_t data_size;
  std::int32_t riff_size;
  std::int32_t block_size;
};

std::optional<ImageLayout> LayoutFor(float duration, const SampleFormat& f) {
  // rate times duration needs at most 40 significant bits, so the double
  // product is exact before the rounding.
  const std::optional<std::int32_t> sample_count =
      RoundToInt32(static_cast<double>(f.sample_rate) * duration);
  if (!sample_count) return std::nullopt;
  const std::int64_t data_size =
      std::int64_t{*sample_count} * f.bytes_per_sample * f.channels;
  std::int64_t riff_size = data_size + kRiffOverhead;
  if (riff_size % 2 != 0) ++riff_size;
  const std::int64_t block_size = riff_size + kRiffPreamble;
  if (block_size > std::numeric_limits<std::int32_t>::max()) {
    return std::nullopt;
  }
  return ImageLayout{static_cast<std::int32_t>(data_size),
                     static_cast<std::int32_t>(riff_size),
                     static_cast<std::int32_t>(block_size)};
}

std::int32_t SnapRate(std::int32_t rate) {
  if (rate <= 5512) return 5512;
  if (rate <= 11025) return 11025;
  if (rate <= 22050) return 22050;
  return 44100;
}

std::int32_t SnapToOneOrTwo(std::int32_t value) { return value > 1 ? 2 : 1; }

WavImageAnswer Build(float duration) {
  const float limited =
      duration < kShortestDuration ? kShortestDuration : duration;
  const SampleFormat built{
      WavFormat(kSampleRateQuery, 2, 1),
      WavFormat(kBytesPerSampleQuery, 2, 1),
      WavFormat(kChannelsQuery, 2, 1),
  };
  const std::optional<ImageLayout> layout = LayoutFor(limited, built);
  if (!layout) return WavImage{nullptr};
  cached_duration = limited;

  const std::int32_t byte_rate =
      built.sample_rate * built.bytes_per_sample * built.channels;
  const std::int32_t block_align = built.channels * built.bytes_per_sample;
  const std::int32_t bits_per_sample = built.bytes_per_sample * 8;
  std::uint8_t* const header = wav_header.data();
  WriteLe32(header + kRiffSizeOffset,
            static_cast<std::uint32_t>(layout->riff_size));
  WriteLe16(header + kChannelsOffset,
            static_cast<std::uint16_t>(built.channels));
  WriteLe32(header + kSampleRateOffset,
            static_cast<std::uint32_t>(built.sample_rate));
  WriteLe32(header + kByteRateOffset, static_cast<std::uint32_t>(byte_rate));
  WriteLe16(header + kBlockAlignOffset,
            static_cast<std::uint16_t>(block_align));
  WriteLe16(header + kBitsPerSampleOffset,
            static_cast<std::uint16_t>(bits_per_sample));
  WriteLe32(header + kDataSizeOffset,
            static_cast<std::uint32_t>(layout->data_size));

  FreeBlock(current_image);
  current_image = ObtainBlock(layout->block_size);
  if (current_image == nullptr) return WavImage{nullptr};
  if (built.bytes_per_sample == 1) {
    FillBlock(current_image, 0x80);
  } else {
    FillBlock16(current_image, 0);
  }
  CopyIntoBlock(current_image, 0, wav_header);
  return current_image;
}

WavImageAnswer Query(float selector) {
  const std::optional<std::int32_t> rounded = RoundToInt32(selector);
  if (rounded == static_cast<std::int32_t>(kImageQuery)) return current_image;
  if (rounded == static_cast<std::int32_t>(kCachedDurationQuery)) {
    return cached_duration;
  }
  return 0.0f;
}

}  // namespace

std::int32_t WavFormat(std::int32_t rate_or_selector,
                       std::int32_t bytes_per_sample, std::int32_t channels) {
  switch (rate_or_selector) {
    case kSampleRateQuery:
      return sample_format.sample_rate;
    case kBytesPerSampleQuery:
      return sample_format.bytes_per_sample;
    case kChannelsQuery:
      return sample_format.channels;
    default:
      break;
  }
  if (rate_or_selector < 0) return 0;
  sample_format = {SnapRate(rate_or_selector), SnapToOneOrTwo(bytes_per_sample),
                   SnapToOneOrTwo(channels)};
  return 1;
}

WavImageAnswer PrepareWavImage(float duration_or_selector) {
  if (duration_or_selector >= 0) return Build(duration_or_selector);
  return Query(duration_or_selector);
}

}  // namespace chime
