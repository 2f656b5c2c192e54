#include "sound/buffer_layout.h"

#include <chrono>
#include <cstring>

namespace chime {
namespace {

using namespace std::chrono_literals;

constexpr std::uint16_t kTagPcm = 1;
constexpr std::uint16_t kTagFloat = 3;
constexpr std::uint16_t kTagExtensible = 0xFFFE;

// DirectSound reports a sound stopped once its mixer has taken the last
// byte, not once the device has played it. In Wine's DirectSound the play
// cursor is the mixer's position: the mixer keeps its own 80 ms stream
// buffer in mmdevapi full, and the audio driver holds another period or
// two behind that (winealsa's hidden frames, then ALSA and the sound
// server), so "stopped" came 73 to 107 ms before the last frame was heard
// on paced JACK sinks. Windows' own DirectSound mixes ahead the same way,
// by less. So every buffer carries this much silence after the sound: by
// the time the mixer has taken the silence, the device has played every
// frame of the sound itself, and what it then plays of the silence is not
// heard as a sound. No cursor DirectSound offers tells more than this;
// the figure covers the largest lead measured, with a little to spare.
constexpr auto kDeviceLead = 125ms;

}  // namespace

// Nothing for any other tag (A-law, mu-law), which DirectSound does not
// mix.
std::optional<BufferLayout> LayoutOf(const WavSound& sound) {
  if (sound.format_tag != kTagPcm && sound.format_tag != kTagFloat &&
      sound.format_tag != kTagExtensible) {
    return std::nullopt;
  }
  BufferLayout layout;
  layout.encoding = sound.encoding;
  layout.format_tag = sound.format_tag;
  layout.bits_per_sample = sound.bits_per_sample;
  layout.bytes_per_second = sound.bytes_per_second;
  layout.bytes_per_frame = static_cast<std::uint32_t>(sound.bytes_per_frame);
  const auto tail_frames = static_cast<std::size_t>(
      sound.rate * std::chrono::duration<double>(kDeviceLead).count() + 0.5);
  layout.tail_bytes = tail_frames * layout.bytes_per_frame;
  return layout;
}

bool FitsInBuffer(const BufferLayout& layout, std::size_t sound_bytes) {
  return layout.tail_bytes <= kMaxBufferBytes &&
         sound_bytes <= kMaxBufferBytes - layout.tail_bytes;
}

void WriteBuffer(const BufferLayout& layout,
                 std::span<const std::uint8_t> sound,
                 std::span<std::uint8_t> buffer) {
  std::memcpy(buffer.data(), sound.data(), sound.size());
  std::memset(buffer.data() + sound.size(), SilenceByte(layout.encoding),
              buffer.size() - sound.size());
}

}  // namespace chime
