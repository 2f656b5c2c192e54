// Samples carried in an encoding other than the sound's own: A-law, mu-law
// and 8-bit samples as 16-bit ones, exactly, and 64-bit float as 32-bit
// float, for a stream that lacks or mishandles the sound's own encoding.
#ifndef CHIME_SOUND_SAMPLE_CONVERSION_H_
#define CHIME_SOUND_SAMPLE_CONVERSION_H_

#include <cstddef>
#include <cstdint>
#include <span>

#include "sound/wav_chunks.h"

namespace chime {

std::size_t BytesPerSample(SampleEncoding encoding);

// The encoding a stream that takes 16-bit and 32-bit float samples carries
// a sound of encoding in: 8-bit and companded samples widened to 16 bits,
// which loses nothing, 64-bit float narrowed to 32-bit float, rounded to
// the nearest; every other encoding as it is.
SampleEncoding CarriedEncoding(SampleEncoding encoding);

// Converts every whole sample of from into out, which holds at least
// from.size() / BytesPerSample(encoding) samples of
// CarriedEncoding(encoding), all little-endian; returns the bytes written.
std::size_t ConvertSamples(SampleEncoding encoding,
                           std::span<const std::uint8_t> from,
                           std::uint8_t* out);

}  // namespace chime

#endif  // CHIME_SOUND_SAMPLE_CONVERSION_H_
