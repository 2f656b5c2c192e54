#include "tone/synthesizer.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <variant>

#include "platform/memory.h"
#include "platform/number.h"
#include "sound/sound.h"
#include "tone/wav_image.h"

namespace chime {
namespace {

// Single-precision values of pi and its multiples; the curved sawtooth's
// sign alone is taken against pi in double precision.
constexpr float kPi = 3.1415927410125732f;
constexpr float kHalfPi = 1.5707963705062866f;
constexpr float kTwoPi = 6.2831854820251465f;
constexpr double kDoublePi = 3.141592653589793;

constexpr float kLowestFrequency = 20.0f;
constexpr double kNoiseScale = 1073741824.0;  // 2^30
constexpr std::int32_t kNoiseMaximum = 2147483645;

// Samples beyond the 16-bit range at either end become the lowest value.
constexpr std::int16_t kOutOfRangeSample =
    std::numeric_limits<std::int16_t>::min();

// The condition reads "unless half the rate exceeds it" so that NaN takes
// the upper limit.
float LimitFrequency(float frequency, double half_rate) {
  if (!(half_rate > frequency)) return static_cast<float>(half_rate - 1);
  if (frequency < kLowestFrequency) return kLowestFrequency;
  return frequency;
}

// A whole number of cycles over the duration.
float WholeCycles(float frequency, float duration) {
  const float cycles =
      RoundHalfAway(static_cast<float>(double{frequency} * duration));
  return static_cast<float>(double{cycles} / duration);
}

std::int16_t ToSample(double value) {
  const std::optional<std::int32_t> rounded = RoundToInt32(value);
  if (!rounded || *rounded < std::numeric_limits<std::int16_t>::min() ||
      *rounded > std::numeric_limits<std::int16_t>::max()) {
    return kOutOfRangeSample;
  }
  return static_cast<std::int16_t>(*rounded);
}

// Where a waveform starts: its amplitude and its first phase.
struct WaveStart {
  float amplitude;
  float phase;
};

WaveStart StartOf(std::int32_t waveform, float amp) {
  switch (waveform) {
    case Sawtooth:
    case CurvedSawtooth:
      return {amp, kPi};
    case Triangle:
      return {amp, kHalfPi};
    case SineProduct: {
      // Scales the peak of sin x * sin 2x, reached at x = a, to amp.
      const float a = ArcCosine(static_cast<float>(1.0 / std::sqrt(3.0)));
      const double peak = SineOf(double{a}) * SineOf(double{a} * 2);
      return {static_cast<float>(amp * (1.0 / peak)), kHalfPi};
    }
    case OctaveSum:
      return {static_cast<float>(amp / 2.25), 0.0f};
    case NoisySine:
      return {static_cast<float>(amp / 2.0), 0.0f};
    default:  // Sine, Square, Noise, and numbers outside the table
      return {amp, 0.0f};
  }
}

// For FadeIn, FadeOut and FadeInOut.
std::int16_t ApplyEnvelope(std::int32_t fade_mode, std::int16_t sample,
                           std::int32_t index, std::int32_t frame_count) {
  const double x = static_cast<double>(index) / frame_count;
  switch (fade_mode) {
    case FadeIn:
      return ToSample(sample * x);
    case FadeOut:
      return ToSample(sample * (1 - x));
    default:
      return ToSample(4 * sample * (1 - x) * x);
  }
}

// Everything the frame loop needs besides the waveform.
struct FrameLoop {
  WavImage image;
  std::int64_t block_size;
  std::int32_t frame_size;
  std::int16_t channels;
  std::int16_t bytes_per_sample;
  std::int32_t frame_count;
  std::int32_t fade_mode;
  std::int32_t sample_rate;
  bool sweeping;
  float start_frequency;
  float sweep_step;
  float phase_increment;
  float phase;
};

// One loop per waveform, so that choosing the waveform costs nothing per
// frame. value_at maps the phase to the waveform's value before rounding.
template <typename ValueAt>
void WriteFrames(FrameLoop f, ValueAt value_at) {
  std::int64_t position = kWavHeaderSize;
  for (std::int32_t index = 0;
       index < f.frame_count && position + f.frame_size <= f.block_size;
       ++index) {
    std::int16_t sample = ToSample(value_at(f.phase));
    if (f.fade_mode != NoFade) {
      sample = ApplyEnvelope(f.fade_mode, sample, index, f.frame_count);
    }
    std::uint8_t* const frame = f.image + position;
    if (f.bytes_per_sample == 1) {
      const auto byte = static_cast<std::uint8_t>(sample + 128);
      frame[0] = byte;
      if (f.channels == 2) frame[1] = byte;
    } else {
      WriteLe16(frame, static_cast<std::uint16_t>(sample));
      if (f.channels == 2) {
        WriteLe16(frame + 2, static_cast<std::uint16_t>(sample));
      }
    }
    if (f.sweeping) {
      const auto current =
          static_cast<float>(index * double{f.sweep_step} + f.start_frequency);
      f.phase_increment =
          static_cast<float>(double{current} / f.sample_rate * kTwoPi);
    }
    f.phase = static_cast<float>(double{f.phase} + f.phase_increment);
    if (f.phase > kTwoPi)
      f.phase = static_cast<float>(double{f.phase} - kTwoPi);
    position += f.frame_size;
  }
}

// False, writing nothing, for a waveform outside the table.
bool WriteWaveform(std::int32_t waveform, float amplitude, const FrameLoop& f) {
  const double a = amplitude;
  switch (waveform) {
    case Sine:
      WriteFrames(f, [a](double p) { return SineOf(p) * a; });
      return true;
    case Sawtooth:
      WriteFrames(f, [a](double p) { return (p - kPi) / kPi * a; });
      return true;
    case CurvedSawtooth:
      WriteFrames(f, [a](double p) {
        const auto magnitude = static_cast<float>(std::fabs((p - kPi) / kPi));
        return double{RaiseToPower(magnitude, kPi)} * SignValue(p - kDoublePi) *
               a;
      });
      return true;
    case Square:
      WriteFrames(f, [a](double p) {
        return SignValue(static_cast<float>(kPi - p)) * a;
      });
      return true;
    case Triangle:
      WriteFrames(f, [a](double p) {
        return (SignValue(static_cast<float>(kPi - p)) * ((p - kPi) / kHalfPi) +
                1) *
               a;
      });
      return true;
    case SineProduct:
      WriteFrames(f,
                  [a](double p) { return SineOf(p) * SineOf(p * 2) * a; });
      return true;
    case OctaveSum:
      WriteFrames(f, [a](double p) {
        return (SineOf(p) + SineOf(p * 2) + SineOf(p * 4)) * a;
      });
      return true;
    case Noise:
      WriteFrames(f, [a](double) {
        const std::int32_t draw = RandomInteger(kNoiseMaximum);
        return ((draw + 1) / kNoiseScale - 1) * a;
      });
      return true;
    case NoisySine: {
      // Each state is half-way from the last one to the sine, plus uniform
      // noise in [-1, 1); it starts at 0 in every call.
      float noise_state = 0;
      WriteFrames(f, [a, &noise_state](double p) {
        const auto half_difference =
            static_cast<float>((SineOf(p) - noise_state) * 0.5);
        const std::int32_t draw = RandomInteger(kNoiseMaximum);
        noise_state = static_cast<float>(
            (noise_state + (draw / kNoiseScale - 1)) + half_difference);
        return double{noise_state} * a;
      });
      return true;
    }
    default:
      return false;
  }
}

}  // namespace

SoundId SynthesizeTone(SoundId request, float frequency, float duration,
                       std::int32_t volume, float end_frequency,
                       std::int32_t waveform, std::int32_t fade_in,
                       std::int32_t fade_out) {
  if (!(duration >= kShortestDuration)) duration = kShortestDuration;

  const float cached = std::get<float>(PrepareWavImage(kCachedDurationQuery));
  if (cached != duration ||
      std::get<WavImage>(PrepareWavImage(kImageQuery)) == nullptr) {
    // A refused build leaves the previous image current, so its answer,
    // not the later query, says whether there is an image of this length.
    if (std::get<WavImage>(PrepareWavImage(duration)) == nullptr) return 0;
  }
  const WavImage image = std::get<WavImage>(PrepareWavImage(kImageQuery));
  if (image == nullptr) return 0;

  const auto channels =
      static_cast<std::int16_t>(ReadLe16(image + kChannelsOffset));
  const auto sample_rate =
      static_cast<std::int32_t>(ReadLe32(image + kSampleRateOffset));
  const auto bytes_per_sample =
      static_cast<std::int16_t>(ReadLe16(image + kBitsPerSampleOffset) / 8);
  const std::int32_t frame_size = channels * bytes_per_sample;

  // NaN compares unequal to 0 but asks for no sweep.
  const bool sweeping = end_frequency != 0 && !std::isnan(end_frequency);

  const double half_rate = sample_rate / 2.0;
  const float start_frequency =
      WholeCycles(LimitFrequency(frequency, half_rate), duration);

  if (volume > 100) volume = 100;
  if (volume < 0) volume = 0;

  const std::int32_t fade_mode =
      (fade_in != 0 ? FadeIn : NoFade) + (fade_out != 0 ? FadeOut : NoFade);

  const std::int64_t block_size = BlockSize(image);

  float frequency_span = 0;
  if (sweeping) {
    const float limited_end = LimitFrequency(end_frequency, half_rate);
    const auto mean = WholeCycles(
        static_cast<float>((double{start_frequency} + limited_end) / 2),
        duration);
    const auto end = static_cast<float>(2.0 * mean - start_frequency);
    frequency_span = static_cast<float>(double{end} - start_frequency);
  }

  const std::optional<std::int32_t> rounded_length = RoundToInt32(
      double{duration} * sample_rate * bytes_per_sample * channels);
  // The largest length is odd, and making it even would overflow.
  if (!rounded_length ||
      *rounded_length == std::numeric_limits<std::int32_t>::max()) {
    return 0;
  }
  const std::int32_t data_length = *rounded_length + *rounded_length % 2;
  WriteLe32(image + kDataSizeOffset, static_cast<std::uint32_t>(data_length));

  const auto phase_increment =
      static_cast<float>(double{start_frequency} / sample_rate * kTwoPi);
  const std::int32_t frame_count = data_length / frame_size;
  const auto sweep_step =
      static_cast<float>(double{frequency_span} / frame_count);

  const auto amp = static_cast<float>(
      (RaiseToPower(2, static_cast<float>(8 * bytes_per_sample)) / 2.0 - 1) *
      (volume / 100.0));

  const WaveStart start = StartOf(waveform, amp);
  const FrameLoop frames{.image = image,
                      .block_size = block_size,
                      .frame_size = frame_size,
                      .channels = channels,
                      .bytes_per_sample = bytes_per_sample,
                      .frame_count = frame_count,
                      .fade_mode = fade_mode,
                      .sample_rate = sample_rate,
                      .sweeping = sweeping,
                      .start_frequency = start_frequency,
                      .sweep_step = sweep_step,
                      .phase_increment = phase_increment,
                      .phase = start.phase};
  if (!WriteWaveform(waveform, start.amplitude, frames)) return 0;

  return SoundFromImage(request,
                        std::span<const std::uint8_t>(
                            image, static_cast<std::size_t>(block_size)));
}

}  // namespace chime
