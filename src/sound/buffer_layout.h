// How one sound lies in a static buffer that holds all of its frames and
// the silence after them, as a DirectSound buffer does: the format the
// buffer is made with, its size and the bytes that fill it.
#ifndef CHIME_SOUND_BUFFER_LAYOUT_H_
#define CHIME_SOUND_BUFFER_LAYOUT_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "sound/wav_chunks.h"

namespace chime {

// DirectSound's largest buffer (DSBSIZE_MAX).
inline constexpr std::size_t kMaxBufferBytes = 0x0FFFFFFF;

struct BufferLayout {
  SampleEncoding encoding = SampleEncoding::kSigned16;
  // The buffer's "fmt " fields, those of the file. The extensible form's
  // fields are the file's too.
  std::uint16_t format_tag = 0;
  std::uint16_t bits_per_sample = 0;
  std::uint32_t bytes_per_second = 0;
  std::uint32_t bytes_per_frame = 0;
  // Of whole frames of silence after the sound.
  std::size_t tail_bytes = 0;
};

// Nothing for a format the buffer cannot hold.
std::optional<BufferLayout> LayoutOf(const WavSound& sound);

// Whether sound_bytes of the sound and the silence after them fit in one
// buffer.
bool FitsInBuffer(const BufferLayout& layout, std::size_t sound_bytes);

// The whole buffer: the sound's bytes, then silence to its end. buffer
// holds at least sound.size() bytes.
void WriteBuffer(const BufferLayout& layout,
                 std::span<const std::uint8_t> sound,
                 std::span<std::uint8_t> buffer);

}  // namespace chime

#endif  // CHIME_SOUND_BUFFER_LAYOUT_H_
