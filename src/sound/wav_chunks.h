// The RIFF/WAVE chunk walk: finds the format and the sample data of a WAV
// image without reading past its end, and names the sample encoding in
// terms that do not depend on any audio backend.
#ifndef CHIME_SOUND_WAV_CHUNKS_H_
#define CHIME_SOUND_WAV_CHUNKS_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace chime {

// The "fmt " chunk's format tags that chime reads.
inline constexpr std::uint16_t kWavTagPcm = 1;
inline constexpr std::uint16_t kWavTagFloat = 3;
inline constexpr std::uint16_t kWavTagALaw = 6;
inline constexpr std::uint16_t kWavTagMuLaw = 7;
inline constexpr std::uint16_t kWavTagExtensible = 0xFFFE;

enum class SampleEncoding {
  kUnsigned8,
  kSigned16,
  kSigned24Packed,  // three bytes per sample
  kSigned32,
  kFloat32,
  kFloat64,
  kALaw,
  kMuLaw,
};

// The byte that, repeated, is silence in the encoding: the middle of the
// unsigned range, zero for signed and float samples, and the codes of zero
// that ALSA fills with for A-law (0x55) and mu-law (0x7F).
std::uint8_t SilenceByte(SampleEncoding encoding);

struct WavSound {
  std::uint32_t channels = 0;
  std::uint32_t rate = 0;
  SampleEncoding encoding = SampleEncoding::kSigned16;
  std::size_t bytes_per_frame = 0;
  // The "fmt " fields as written, for a backend that takes the format
  // itself rather than an encoding: the tag (0xFFFE for the extensible
  // form), bits per sample, average bytes per second and, of the
  // extensible form only, the valid bits, channel mask and subformat GUID.
  std::uint16_t format_tag = 0;
  std::uint16_t bits_per_sample = 0;
  std::uint32_t bytes_per_second = 0;
  std::uint16_t valid_bits = 0;
  std::uint32_t channel_mask = 0;
  std::array<std::uint8_t, 16> subformat{};
  // The bytes of whole frames only, inside the bytes that were walked.
  std::span<const std::uint8_t> frame_bytes;
};

// The first "fmt " chunk from byte 12 on and the first "data" chunk after
// it. A data length beyond the end is cut to what exists, then to whole
// frames. Nothing when the image is not RIFF, a chunk is missing, the
// format is not one of the encodings above or is inconsistent, or no whole
// frame remains.
std::optional<WavSound> FindWavSound(std::span<const std::uint8_t> image);

struct WavScan {
  std::optional<WavSound> sound;
  // Without a sound: the walk needs the bytes up to here to go on, or 0
  // when the image holds no sound however much of it is known.
  std::size_t bytes_needed = 0;
};

// The same walk over an image of extent bytes of which only the first
// known.size() are known yet. It reads only known bytes: the chunk headers
// and the format in front of the data. The sound's frames are cut to the
// extent and may run on past the known bytes, in the same buffer.
WavScan ScanWav(std::span<const std::uint8_t> known, std::size_t extent);

}  // namespace chime

#endif  // CHIME_SOUND_WAV_CHUNKS_H_
