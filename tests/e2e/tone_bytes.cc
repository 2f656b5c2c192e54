#include "e2e/tone_bytes.h"

#include <algorithm>
#include <variant>

#include "platform/memory.h"
#include "tone/synthesizer.h"
#include "tone/wav_image.h"

namespace chime::testing_support {

std::vector<std::uint8_t> ToneCommandBytes(float frequency, float duration) {
  SynthesizeTone(kNewSoundId, frequency, duration, 25, 0.0f, Sine, 0, 0);
  const WavImage image = std::get<WavImage>(PrepareWavImage(kImageQuery));
  if (image == nullptr) return {};
  // The recorded length may claim more than the block holds.
  const std::int64_t exists = BlockSize(image) - kWavHeaderSize;
  const std::int64_t length =
      std::min<std::int64_t>(ReadLe32(image + kDataSizeOffset), exists) / 2 * 2;
  return {image + kWavHeaderSize, image + kWavHeaderSize + length};
}

}  // namespace chime::testing_support
