// The bytes of WAV files the tests make: little-endian fields, chunk tags,
// a WAVE_FORMAT_EXTENSIBLE file, a melody whose every frame differs, so
// that a dropped, repeated, shifted, crossed or silenced frame shows, and
// noise.
#ifndef CHIME_TESTS_SUPPORT_WAV_BYTES_H_
#define CHIME_TESTS_SUPPORT_WAV_BYTES_H_

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <random>
#include <string_view>
#include <vector>

namespace chime::testing_support {

using WavBytes = std::vector<std::uint8_t>;

// The low size bytes of value, least significant first.
inline void AppendLe(WavBytes& to, std::uint64_t value, int size) {
  for (int i = 0; i < size; ++i) {
    to.push_back(static_cast<std::uint8_t>(value >> (8 * i) & 0xFF));
  }
}

// value written over the size bytes at at, the block grown to hold them.
inline void SetLe(WavBytes& bytes, std::size_t at, std::uint64_t value,
                  int size) {
  if (bytes.size() < at + size) bytes.resize(at + size);
  for (int i = 0; i < size; ++i) {
    bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * i) & 0xFF);
  }
}

inline void AppendTag(WavBytes& to, std::string_view tag) {
  to.insert(to.end(), tag.begin(), tag.end());
}

// A RIFF/WAVE file whose format chunk is WAVE_FORMAT_EXTENSIBLE, with the
// standard subformat GUID of tag (1 for PCM, 3 for float...) and the
// speakers of one or two channels (FC, or FL and FR).
inline WavBytes MakeExtensibleWav(std::uint16_t channels, std::uint16_t bits,
                                  std::uint16_t tag, std::uint32_t rate,
                                  const WavBytes& data) {
  // Bytes 2 to 15 of the standard subformat GUIDs, after the plain tag.
  static constexpr std::uint8_t kGuidSuffix[] = {0x00, 0x00, 0x00, 0x00, 0x10,
                                                 0x00, 0x80, 0x00, 0x00, 0xAA,
                                                 0x00, 0x38, 0x9B, 0x71};
  // The extension: valid bits, the speaker mask and the GUID.
  constexpr std::uint16_t kExtensionBytes = 22;
  const std::uint32_t block = channels * bits / 8u;
  WavBytes fmt;
  AppendLe(fmt, 0xFFFE, 2);
  AppendLe(fmt, channels, 2);
  AppendLe(fmt, rate, 4);
  AppendLe(fmt, rate * block, 4);
  AppendLe(fmt, block, 2);
  AppendLe(fmt, bits, 2);
  AppendLe(fmt, kExtensionBytes, 2);
  AppendLe(fmt, bits, 2);
  AppendLe(fmt, channels == 2 ? 3 : 4, 4);
  AppendLe(fmt, tag, 2);
  fmt.insert(fmt.end(), std::begin(kGuidSuffix), std::end(kGuidSuffix));
  WavBytes wav;
  AppendTag(wav, "RIFF");
  // The form type, and the two chunks with their headers.
  AppendLe(wav, 4 + 8 + fmt.size() + 8 + data.size(), 4);
  AppendTag(wav, "WAVE");
  AppendTag(wav, "fmt ");
  AppendLe(wav, fmt.size(), 4);
  wav.insert(wav.end(), fmt.begin(), fmt.end());
  AppendTag(wav, "data");
  AppendLe(wav, data.size(), 4);
  wav.insert(wav.end(), data.begin(), data.end());
  return wav;
}

// One 16-bit sample of the melody, never 0. Its peak stays under 2^14,
// where every server's conversion of a wider sample back to 16 bits is
// exact.
inline std::int16_t MelodySample(std::size_t frame, int channel) {
  const auto sample = static_cast<std::int16_t>(
      9000 * std::sin(static_cast<double>(frame) * (0.031 + 0.01 * channel)) +
      3000 * std::sin(static_cast<double>(frame) * 0.17) +
      static_cast<double>(frame % 7));
  return sample == 0 ? std::int16_t{1} : sample;
}

// frames of the melody as 16-bit little-endian samples, channels to a
// frame.
inline WavBytes MelodyBytes(std::size_t frames, int channels) {
  WavBytes data;
  for (std::size_t frame = 0; frame < frames; ++frame) {
    for (int channel = 0; channel < channels; ++channel) {
      AppendLe(data, static_cast<std::uint16_t>(MelodySample(frame, channel)),
               2);
    }
  }
  return data;
}

// size bytes of noise, the same for the same seed.
inline WavBytes Noise(std::size_t size, unsigned seed) {
  std::mt19937 generator(seed);
  std::uniform_int_distribution<int> byte(0, 255);
  WavBytes data(size);
  for (std::uint8_t& b : data) b = static_cast<std::uint8_t>(byte(generator));
  return data;
}

}  // namespace chime::testing_support

#endif  // CHIME_TESTS_SUPPORT_WAV_BYTES_H_
