// SynthesizeTone over arbitrary parameters and output formats. Durations
// that would build a long image are folded below 1 s so one input stays
// fast; those too long for any image are kept, since they must be refused.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "tone/synthesizer.h"
#include "tone/wav_image.h"

namespace {

template <typename T>
T Take(const std::uint8_t*& data, std::size_t& size) {
  T value{};
  const std::size_t n = size < sizeof value ? size : sizeof value;
  std::memcpy(&value, data, n);
  data += n;
  size -= n;
  return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  const auto rate = Take<std::int32_t>(data, size);
  const auto bytes_per_sample = Take<std::int8_t>(data, size);
  const auto channels = Take<std::int8_t>(data, size);
  const auto frequency = Take<float>(data, size);
  auto duration = Take<float>(data, size);
  const auto volume = Take<std::int32_t>(data, size);
  const auto end_frequency = Take<float>(data, size);
  const auto waveform = Take<std::int8_t>(data, size);
  const auto fades = Take<std::uint8_t>(data, size);

  if (std::isfinite(duration) && std::fabs(duration) > 1.0f &&
      std::fabs(duration) < 1e6f) {
    duration = std::fmod(duration, 1.0f);
  }
  // Negative rates are queries, which change nothing; fold them into sets.
  chime::WavFormat(rate < 0 ? ~rate : rate, bytes_per_sample, channels);
  chime::SynthesizeTone(chime::kNewSoundId, frequency, duration, volume,
                        end_frequency, waveform % 10, fades & 1, fades & 2);
  return 0;
}
