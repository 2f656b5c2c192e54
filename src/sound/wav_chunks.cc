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
constexpr std::size_t kByteRateOffset = 8;
constexpr std::size_t kBlockAlignOffset = 12;
constexpr std::size_t kBitsOffset = 14;
constexpr std::size_t kBasicFormatSize = 16;
constexpr std::size_t kExtensionSizeOffset = 16;
constexpr std::size_t kValidBitsOffset = 18;
constexpr std::size_t kChannelMaskOffset = 20;
constexpr std::size_t kSubFormatOffset = 24;
// The extensible format adds 22 bytes behind a 2-byte extension size.
constexpr std::size_t kExtensibleExtensionSize = 22;
constexpr std::size_t kExtensibleFormatSize = 40;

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

// Where a walk over part of an image stands: the bytes it has, and the
// extent of the whole image.
struct Walk {
  std::span<const std::uint8_t> known;
  std::size_t extent;
  std::size_t offset = kFirstChunkOffset;
  std::size_t bytes_needed = 0;  // set when the walk stopped for lack of bytes

  // True when bytes [at, at + length) are known; otherwise notes that the
  // walk needs them, if the image has them at all.
  bool Has(std::size_t at, std::size_t length) {
    if (at + length <= known.size()) return true;
    bytes_needed = at + length <= extent ? at + length : 0;
    return false;
  }
};

// The first chunk named id at or after the walk's offset, with the offset
// behind it.
std::optional<Chunk> FindChunk(Walk& walk, std::string_view id) {
  while (walk.extent >= kChunkHeaderSize &&
         walk.offset <= walk.extent - kChunkHeaderSize) {
    if (!walk.Has(walk.offset, kChunkHeaderSize)) return std::nullopt;
    const Chunk chunk{walk.offset + kChunkHeaderSize,
                      ReadLe32(walk.known, walk.offset + 4)};
    const bool found = HasId(walk.known, walk.offset, id);
    // Odd-sized bodies are followed by a pad byte. The sum is at most the
    // extent plus about 4 GiB, formed in 64 bits: in a 32-bit size it
    // would wrap around to a chunk already walked, and walk it for ever.
    const std::uint64_t next = std::uint64_t{chunk.body_offset} +
                               chunk.claimed_size + (chunk.claimed_size & 1);
    walk.offset =
        static_cast<std::size_t>(std::min<std::uint64_t>(next, walk.extent));
    if (found) return chunk;
  }
  return std::nullopt;
}

std::optional<SampleEncoding> EncodingOf(std::uint16_t tag,
                                         std::uint16_t bits) {
  switch (tag) {
    case kWavTagPcm:
      switch (bits) {
        case 8: return SampleEncoding::kUnsigned8;
        case 16: return SampleEncoding::kSigned16;
        case 24: return SampleEncoding::kSigned24Packed;
        case 32: return SampleEncoding::kSigned32;
      }
      break;
    case kWavTagFloat:
      switch (bits) {
        case 32: return SampleEncoding::kFloat32;
        case 64: return SampleEncoding::kFloat64;
      }
      break;
    case kWavTagALaw:
      if (bits == 8) return SampleEncoding::kALaw;
      break;
    case kWavTagMuLaw:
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
  return tag == kWavTagPcm || tag == kWavTagFloat ? tag : 0;
}

// The sound a "fmt " body describes, its frames still to be found; nothing
// for an encoding chime does not play or fields that contradict each other.
std::optional<WavSound> SoundOfFormat(std::span<const std::uint8_t> format) {
  const std::uint16_t written_tag = ReadLe16(format, kFormatTagOffset);
  const std::uint16_t tag =
      written_tag == kWavTagExtensible ? ExtensibleTag(format) : written_tag;
  const std::uint16_t bits = ReadLe16(format, kBitsOffset);
  const auto encoding = EncodingOf(tag, bits);
  if (!encoding) return std::nullopt;

  WavSound sound;
  sound.encoding = *encoding;
  sound.format_tag = written_tag;
  sound.bits_per_sample = bits;
  sound.bytes_per_second = ReadLe32(format, kByteRateOffset);
  if (written_tag == kWavTagExtensible) {
    // ExtensibleTag has checked that the whole extension is there.
    sound.valid_bits = ReadLe16(format, kValidBitsOffset);
    sound.channel_mask = ReadLe32(format, kChannelMaskOffset);
    std::copy_n(format.begin() + kSubFormatOffset, sound.subformat.size(),
                sound.subformat.begin());
  }
  sound.channels = ReadLe16(format, kChannelsOffset);
  sound.rate = ReadLe32(format, kRateOffset);
  sound.bytes_per_frame = ReadLe16(format, kBlockAlignOffset);
  if (sound.channels == 0 || sound.rate == 0 ||
      sound.bytes_per_frame != sound.channels * (bits / 8u)) {
    return std::nullopt;
  }
  return sound;
}

}  // namespace

WavScan ScanWav(std::span<const std::uint8_t> known, std::size_t extent) {
  extent = std::max(extent, known.size());
  Walk walk{known, extent};
  WavScan scan;
  const auto needs = [&] {
    scan.bytes_needed = walk.bytes_needed;
    return scan;
  };
  if (!walk.Has(0, 4)) return needs();
  if (!HasId(known, 0, "RIFF")) return scan;

  const auto fmt = FindChunk(walk, "fmt ");
  if (!fmt) return needs();
  const std::size_t format_size =
      std::min<std::size_t>(fmt->claimed_size, extent - fmt->body_offset);
  if (format_size < kBasicFormatSize) return scan;
  // Nothing past the extensible format's fields is read.
  if (!walk.Has(fmt->body_offset,
                std::min(format_size, kExtensibleFormatSize))) {
    return needs();
  }
  const auto format = known.subspan(
      fmt->body_offset, std::min(format_size, known.size() - fmt->body_offset));

  const std::optional<WavSound> read = SoundOfFormat(format);
  if (!read) return scan;
  WavSound sound = *read;

  const auto data = FindChunk(walk, "data");
  if (!data) return needs();
  std::size_t data_size =
      std::min<std::size_t>(data->claimed_size, extent - data->body_offset);
  data_size -= data_size % sound.bytes_per_frame;
  if (data_size == 0) return scan;
  sound.frame_bytes = {known.data() + data->body_offset, data_size};
  scan.sound = sound;
  return scan;
}

std::optional<WavSound> FindWavSound(std::span<const std::uint8_t> image) {
  return ScanWav(image, image.size()).sound;
}

std::uint8_t SilenceByte(SampleEncoding encoding) {
  switch (encoding) {
    case SampleEncoding::kUnsigned8: return 0x80;
    case SampleEncoding::kALaw: return 0x55;
    case SampleEncoding::kMuLaw: return 0x7F;
    case SampleEncoding::kSigned16:
    case SampleEncoding::kSigned24Packed:
    case SampleEncoding::kSigned32:
    case SampleEncoding::kFloat32:
    case SampleEncoding::kFloat64:
      return 0x00;
  }
  return 0x00;
}

}  // namespace chime
