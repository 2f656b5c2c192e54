// How one sound lies in a static buffer that holds all of its frames and
// the silence after them, as a DirectSound buffer does: the format the
// buffer is made with (A-law and mu-law widened to 16-bit PCM, since such a
// buffer takes only PCM and float), its size and the bytes that fill it.
#ifndef CHIME_SOUND_DIRECTSOUND_DIRECTSOUND_BUFFER_LAYOUT_H_
#define CHIME_SOUND_DIRECTSOUND_DIRECTSOUND_BUFFER_LAYOUT_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "sound/wav_chunks.h"

namespace chime::directsound {

// DirectSound's largest buffer (DSBSIZE_MAX).
inline constexpr std::size_t kMaxBufferBytes = 0x0FFFFFFF;

struct BufferLayout {
  // Of the sound's own bytes, and of the buffer's.
  SampleEncoding sound_encoding = SampleEncoding::kSigned16;
  SampleEncoding buffer_encoding = SampleEncoding::kSigned16;
  // The buffer's "fmt " fields: those of the file, or for a widened sound
  // PCM's with 16 bits a sample. The extensible form's fields, which are
  // never widened, are the file's.
  std::uint16_t format_tag = 0;
  std::uint16_t bits_per_sample = 0;
  std::uint32_t bytes_per_second = 0;
  std::uint32_t bytes_per_frame = 0;
  // Of whole frames of silence after the sound.
  std::size_t tail_bytes = 0;
};

// Nothing for a format the buffer cannot hold.
std::optional<BufferLayout> LayoutOf(const WavSound& sound);

// The bytes that sound_bytes of the sound's own take in the buffer.
std::size_t BufferBytesOfSound(const BufferLayout& layout,
                               std::size_t sound_bytes);
// Whether sound_bytes of the sound and the silence after them fit in one
// buffer.
bool FitsInBuffer(const BufferLayout& layout, std::size_t sound_bytes);

// The whole buffer: the sound's bytes as the buffer holds them, then
// silence to its end. buffer holds at least BufferBytesOfSound(sound.size()).
void WriteBuffer(const BufferLayout& layout,
                 std::span<const std::uint8_t> sound,
                 std::span<std::uint8_t> buffer);

}  // namespace chime::directsound

#endif  // CHIME_SOUND_DIRECTSOUND_DIRECTSOUND_BUFFER_LAYOUT_H_
