#include "sound/directsound/directsound_buffer_layout.h"

#include <chrono>
#include <cstring>

#include "platform/bounds.h"
#include "sound/sample_conversion.h"

namespace chime::directsound {
namespace {

constexpr std::uint16_t kWidenedBits = 16;
constexpr std::size_t kWidenedSampleBytes = kWidenedBits / 8;

bool Widened(const BufferLayout& layout) {
  return layout.sound_encoding != layout.buffer_encoding;
}

}  // namespace

std::optional<BufferLayout> LayoutOf(const WavSound& sound) {
  BufferLayout layout;
  layout.sound_encoding = sound.encoding;
  layout.buffer_encoding = sound.encoding;
  layout.format_tag = sound.format_tag;
  layout.bits_per_sample = sound.bits_per_sample;
  layout.bytes_per_second = sound.bytes_per_second;
  layout.bytes_per_frame = static_cast<std::uint32_t>(sound.bytes_per_frame);
  if (sound.encoding == SampleEncoding::kALaw ||
      sound.encoding == SampleEncoding::kMuLaw) {
    layout.buffer_encoding = SampleEncoding::kSigned16;
    layout.format_tag = kWavTagPcm;
    layout.bits_per_sample = kWidenedBits;
    // The widened frame and byte rate must still fit their fields.
    const std::uint64_t frame_bytes = sound.channels * kWidenedSampleBytes;
    const std::uint64_t bytes_per_second = sound.rate * frame_bytes;
    if (frame_bytes > UINT16_MAX || bytes_per_second > UINT32_MAX) {
      return std::nullopt;
    }
    layout.bytes_per_frame = static_cast<std::uint32_t>(frame_bytes);
    layout.bytes_per_second = static_cast<std::uint32_t>(bytes_per_second);
  } else if (sound.format_tag != kWavTagPcm && sound.format_tag != kWavTagFloat &&
             sound.format_tag != kWavTagExtensible) {
    return std::nullopt;
  }
  // DirectSound's play cursor is where its mixer has got to, not what the
  // device has played. The silence after the sound covers the longest lead
  // the end may wait for (directsound_end.cc); what the device
  // plays of it is not heard as a sound.
  const double tail_seconds =
      std::chrono::duration<double>(kLargestSoundTail).count();
  const auto tail_frames =
      static_cast<std::size_t>(sound.rate * tail_seconds + 0.5);
  layout.tail_bytes = tail_frames * layout.bytes_per_frame;
  return layout;
}

std::size_t BufferBytesOfSound(const BufferLayout& layout,
                               std::size_t sound_bytes) {
  return Widened(layout) ? sound_bytes * kWidenedSampleBytes : sound_bytes;
}

bool FitsInBuffer(const BufferLayout& layout, std::size_t sound_bytes) {
  if (layout.tail_bytes > kMaxBufferBytes) return false;
  const std::size_t room = kMaxBufferBytes - layout.tail_bytes;
  return sound_bytes <= (Widened(layout) ? room / kWidenedSampleBytes : room);
}

void WriteBuffer(const BufferLayout& layout,
                 std::span<const std::uint8_t> sound,
                 std::span<std::uint8_t> buffer) {
  const std::size_t written = BufferBytesOfSound(layout, sound.size());
  if (Widened(layout)) {
    ConvertSamples(layout.sound_encoding, sound, buffer.data());
  } else {
    std::memcpy(buffer.data(), sound.data(), written);
  }
  std::memset(buffer.data() + written, SilenceByte(layout.buffer_encoding),
              buffer.size() - written);
}

}  // namespace chime::directsound
