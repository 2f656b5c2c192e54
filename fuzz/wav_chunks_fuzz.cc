// Drives the RIFF walk with arbitrary bytes: it must never read outside
// them, and whatever it finds must be whole frames inside the input. The
// same walk over a part of the input, as while a file is still being read,
// must read only that part and then either ask for bytes it was not given
// or find what the walk over the whole input finds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>

#include "sound/wav_chunks.h"

namespace {

void CheckWhole(const std::uint8_t* data, std::size_t size,
                const chime::WavSound& sound) {
  const std::uint8_t* begin = sound.frame_bytes.data();
  const std::uint8_t* end = begin + sound.frame_bytes.size();
  if (begin < data || end > data + size || sound.bytes_per_frame == 0 ||
      sound.frame_bytes.size() % sound.bytes_per_frame != 0 ||
      sound.channels == 0 || sound.rate == 0) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  const auto whole = chime::FindWavSound({data, size});
  if (whole) CheckWhole(data, size, *whole);

  // The first two bytes choose how much of the rest is known.
  if (size < 2) return 0;
  const std::uint8_t* image = data + 2;
  const std::size_t extent = size - 2;
  const std::size_t known = (data[0] | data[1] << 8) % (extent + 1);
  // A buffer of exactly the known bytes, so that the sanitizer catches a
  // read of any other.
  const auto copy = std::make_unique<std::uint8_t[]>(known + 1);
  std::memcpy(copy.get(), image, known);
  const chime::WavScan scan = chime::ScanWav({copy.get(), known}, extent);
  const auto full = chime::FindWavSound({image, extent});
  if (scan.sound) {
    if (!full || scan.sound->frame_bytes.data() - copy.get() !=
                     full->frame_bytes.data() - image ||
        scan.sound->frame_bytes.size() != full->frame_bytes.size()) {
      std::abort();
    }
  } else if (scan.bytes_needed != 0) {
    if (scan.bytes_needed <= known || scan.bytes_needed > extent) std::abort();
  } else if (full) {
    std::abort();
  }
  return 0;
}
