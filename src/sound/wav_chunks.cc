#include "sound/wav_chunks.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>

namespace chime {
namespace {

// "RIFF", the RIFF size and the form type come before the first chunk.
constexpr std::size_t kFirstChunkOffset = 12;
// A chunk header: four-character id, then a 32-bit body length.
constexpr std::size_t kChunkHeaderSize = 8;

// Offsets inside the "fmt " body.
constexpr std::size_t kFormatTagOffset = 0;
constexpr std::size_t kChannelsOffset = 2;
constexpr std::size_t kRateOffset = 4;
constexpr std::size_t kBlockAlignOffset = 12;
constexpr std::size_t kBitsOffset = 14;
constexpr std::size_t kBasicFormatSize = 16;
constexpr std::size_t kExtensionSizeOffset = 16;
constexpr std::size_t kSubFormatOffset = 24;
// The extensible format adds 22 bytes behind a 2-byte extension size.
constexpr std::size_t kExtensibleExtensionSize = 22;
constexpr std::size_t kExtensibleFormatSize = 40;

constexpr std::uint16_t kTagPcm = 1;
constexpr std::uint16_t kTagFloat = 3;
constexpr std::uint16_t kTagALaw = 6;
constexpr std::uint16_t kTagMuLaw = 7;
constexpr std::uint16_t kTagExtensible = 0xFFFE;

// Bytes 2 to 15 of every standard subformat GUID; bytes 0 and 1 hold the
// plain format tag.
constexpr std::array<std::uint8_t, 14> kSubFormatSuffix = {
    0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
    0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

std::uint16_t ReadLe16(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint16_t>(bytes[at] | bytes[at + 1] << 8);
}

std::uint32_t ReadLe32(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint32_t>(bytes[at]) |
         static_cast<std::uint32_t>(bytes[at + 1]) << 8 |
         static_cast<std::uint32_t>(bytes[at + 2]) << 16 |
         static_cast<std::uint32_t>(bytes[at + 3]) << 24;
}

bool HasId(std::span<const std::uint8_t> bytes, std::size_t at,
           std::string_view id) {
  return std::memcmp(bytes.data() + at, id.data(), id.size()) == 0;
}

struct Chunk {
  std::size_t body_offset;
  // The length the header claims, which may reach past the image.
  std::uint32_t claimed_size;
};

// The first chunk named id at or after offset, with the offset behind it.
std::optional<Chunk> FindChunk(std::span<const std::uint8_t> image,
                               std::size_t& offset, std::string_view id) {
  while (image.size() >= kChunkHeaderSize &&
         offset <= image.size() - kChunkHeaderSize) {
    const Chunk chunk{offset + kChunkHeaderSize, ReadLe32(image, offset + 4)};
    const bool found = HasId(image, offset, id);
    // Odd-sized bodies are followed by a pad byte. The sum cannot
    // overflow: it is at most the image size plus about 4 GiB.
    offset = chunk.body_offset + chunk.claimed_size + (chunk.claimed_size & 1);
    if (found) return chunk;
  }
  return std::nullopt;
}

std::optional<SampleEncoding> EncodingOf(std::uint16_t tag,
                                         std::uint16_t bits) {
  switch (tag) {
    case kTagPcm:
      switch (bits) {
        case 8: return SampleEncoding::kUnsigned8;
        case 16: return SampleEncoding::kSigned16;
        case 24: return SampleEncoding::kSigned24Packed;
        case 32: return SampleEncoding::kSigned32;
      }
      break;
    case kTagFloat:
      switch (bits) {
        case 32: return SampleEncoding::kFloat32;
        case 64: return SampleEncoding::kFloat64;
      }
      break;
    case kTagALaw:
      if (bits == 8) return SampleEncoding::kALaw;
      break;
    case kTagMuLaw:
      if (bits == 8) return SampleEncoding::kMuLaw;
      break;
  }
  return std::nullopt;
}

// The tag that an extensible format stands for, or 0 when its extension
// is short or its subformat is not a standard PCM or float GUID.
std::uint16_t ExtensibleTag(std::span<const std::uint8_t> format) {
  if (format.size() < kExtensibleFormatSize ||
      ReadLe16(format, kExtensionSizeOffset) < kExtensibleExtensionSize) {
    return 0;
  }
  const auto guid = format.subspan(kSubFormatOffset, 16);
  if (!std::equal(kSubFormatSuffix.begin(), kSubFormatSuffix.end(),
                  guid.begin() + 2)) {
    return 0;
  }
  const std::uint16_t tag = ReadLe16(guid, 0);
  return tag == kTagPcm || tag == kTagFloat ? tag : 0;
}

}  // namespace

std::optional<WavSound> FindWavSound(std::span<const std::uint8_t> image) {
  if (image.size() < 4 || !HasId(image, 0, "RIFF")) return std::nullopt;

  std::size_t offset = kFirstChunkOffset;
  const auto fmt = FindChunk(image, offset, "fmt ");
  if (!fmt) return std::nullopt;
  const std::size_t format_size = std::min<std::size_t>(
      fmt->claimed_size, image.size() - fmt->body_offset);
  const auto format = image.subspan(fmt->body_offset, format_size);
  if (format.size() < kBasicFormatSize) return std::nullopt;

  std::uint16_t tag = ReadLe16(format, kFormatTagOffset);
  if (tag == kTagExtensible) tag = ExtensibleTag(format);
  const std::uint16_t bits = ReadLe16(format, kBitsOffset);
  const auto encoding = EncodingOf(tag, bits);
  if (!encoding) return std::nullopt;

  WavSound sound;
  sound.encoding = *encoding;
  sound.channels = ReadLe16(format, kChannelsOffset);
  sound.rate = ReadLe32(format, kRateOffset);
  sound.bytes_per_frame = ReadLe16(format, kBlockAlignOffset);
  if (sound.channels == 0 || sound.rate == 0 ||
      sound.bytes_per_frame != sound.channels * (bits / 8u)) {
    return std::nullopt;
  }

  const auto data = FindChunk(image, offset, "data");
  if (!data) return std::nullopt;
  std::size_t data_size = std::min<std::size_t>(
      data->claimed_size, image.size() - data->body_offset);
  data_size -= data_size % sound.bytes_per_frame;
  if (data_size == 0) return std::nullopt;
  sound.frames = image.subspan(data->body_offset, data_size);
  return sound;
}

}  // namespace chime
