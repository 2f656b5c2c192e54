// Drives the RIFF walk with arbitrary bytes: it must never read outside
// them, and whatever it finds must be whole frames inside the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "sound/wav_chunks.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  const std::span<const std::uint8_t> image(data, size);
  const auto sound = chime::FindWavSound(image);
  if (!sound) return 0;
  const std::uint8_t* begin = sound->frames.data();
  const std::uint8_t* end = begin + sound->frames.size();
  if (begin < data || end > data + size || sound->bytes_per_frame == 0 ||
      sound->frames.size() % sound->bytes_per_frame != 0 ||
      sound->channels == 0 || sound->rate == 0) {
    std::abort();
  }
  return 0;
}
