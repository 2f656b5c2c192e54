// Prints a checksum of the samples the synthesizer writes for each tone of
// a sweep over formats, waveforms, frequencies, durations, volumes, sweeps
// and fades, and of the number services it computes them with over a
// stride of their whole domain, one line per case:
//   chime_tone_sweep [PART PARTS]
// With PART and PARTS, only every PARTS-th case from the PART-th on (from
// 0), and every PARTS-th value of the number services, so that the parts
// can run at once. Two builds make the same samples exactly when they
// print the same lines for the same part;
// scripts/testing/compare-tones.sh compares the ARM builds' with this
// machine's. Noise and NoisySine draw from a random source seeded afresh
// in every run, so they are left out.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <variant>

#include "platform/memory.h"
#include "platform/number.h"
#include "sound/sound.h"
#include "tone/synthesizer.h"
#include "tone/wav_image.h"

namespace {

using chime::Waveform;

// FNV-1a, 64 bits: no cryptography needed, only the same input giving the
// same sum everywhere and a changed bit changing it.
struct Checksum {
  std::uint64_t value = 0xcbf29ce484222325;
  void Add(const void* data, std::size_t size) {
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    for (std::size_t i = 0; i < size; ++i) {
      value = (value ^ bytes[i]) * 0x100000001b3;
    }
  }
};

long tones = 0;
long long sample_bytes = 0;
long values = 0;
// This run's share of the cases: every parts-th one from the part-th on.
long part = 0;
long parts = 1;
long next_case = 0;

bool Mine() { return next_case++ % parts == part; }

// One tone: the data length it records and every byte of the block behind
// the header.
void Tone(const char* group, float frequency, float duration,
          std::int32_t volume, float end, Waveform waveform,
          std::int32_t fades) {
  if (!Mine()) return;
  // The image is built here in the current format; the synthesizer then
  // finds one of its duration and keeps it.
  chime::PrepareWavImage(duration);
  chime::SynthesizeTone(chime::kNewSoundId, frequency, duration, volume, end,
                        waveform, fades & 1, fades & 2);
  const chime::WavImage image =
      std::get<chime::WavImage>(chime::PrepareWavImage(chime::kImageQuery));
  Checksum sum;
  if (image != nullptr) {
    const std::uint32_t length = chime::ReadLe32(image + chime::kDataSizeOffset);
    sum.Add(&length, sizeof length);
    const std::int64_t size = chime::BlockSize(image) - chime::kWavHeaderSize;
    sum.Add(image + chime::kWavHeaderSize, static_cast<std::size_t>(size));
    sample_bytes += size;
  }
  std::printf("%s %d/%d/%d %a %a %d %a %d %d %016llx\n", group,
              chime::WavFormat(chime::kSampleRateQuery, 0, 0),
              chime::WavFormat(chime::kBytesPerSampleQuery, 0, 0),
              chime::WavFormat(chime::kChannelsQuery, 0, 0), double{frequency},
              double{duration}, volume, double{end},
              static_cast<int>(waveform), fades,
              static_cast<unsigned long long>(sum.value));
  ++tones;
}

float FloatOfBits(std::uint32_t bits) {
  float value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

std::uint32_t BitsOfFloat(float value) {
  std::uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

// Every stride-th single-precision value from 0 to top, this part's share.
template <typename Result>
void NumberService(const char* name, float top, std::uint32_t stride,
                   Result (*of)(float)) {
  Checksum sum;
  long count = 0;
  const std::uint64_t step = std::uint64_t{stride} * parts;
  for (std::uint64_t bits = std::uint64_t{stride} * part;
       bits <= BitsOfFloat(top); bits += step) {
    const Result result = of(FloatOfBits(static_cast<std::uint32_t>(bits)));
    sum.Add(&result, sizeof result);
    ++count;
  }
  std::printf("%s %a %u %ld %016llx\n", name, double{top}, stride, count,
              static_cast<unsigned long long>(sum.value));
  values += count;
}

constexpr float kPi = 3.1415927410125732f;
constexpr float kEightPi = 25.132741928100586f;

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3) {
    part = std::strtol(argv[1], nullptr, 10);
    parts = std::strtol(argv[2], nullptr, 10);
  }
  if (argc != 1 && (argc != 3 || parts < 1 || part < 0 || part >= parts)) {
    std::fprintf(stderr, "usage: chime_tone_sweep [PART PARTS]\n");
    return 2;
  }
  // The synthesizer's phases reach 2 pi, doubled and quadrupled; the curved
  // sawtooth raises magnitudes from 0 to 1 to the power pi.
  NumberService<double>("sine", kEightPi, 61,
                        [](float phase) { return chime::SineOf(phase); });
  NumberService<float>("power", 1.0f, 251, [](float magnitude) {
    return chime::RaiseToPower(magnitude, kPi);
  });
  NumberService<float>("arc-cosine", 1.0f, 1 << 20,
                       [](float x) { return chime::ArcCosine(x); });

  // The tone command's own tones: 16-bit mono at 44100 Hz, a sine at volume
  // 25, as the end-to-end tests play them.
  chime::WavFormat(44100, 2, 1);
  for (const float seconds : {0.1f, 0.125f, 0.2f, 0.3f, 0.4f, 0.5f, 1.0f,
                              2.0f, 4.0f, 8.0f}) {
    for (const float frequency : {440.0f, 1000.0f}) {
      Tone("command", frequency, seconds, 25, 0, chime::Sine, 0);
    }
  }
  // Inputs the synthesizer limits.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float infinity = std::numeric_limits<float>::infinity();
  for (const float frequency : {0.0f, -5.0f, 19.9f, 22050.0f, nan, infinity,
                                -infinity}) {
    for (const float end : {0.0f, nan, -infinity, 30000.0f}) {
      Tone("limits", frequency, 0.1f, 25, end, chime::Sine, 0);
    }
  }

  const Waveform waveforms[] = {chime::Sine,       chime::Sawtooth,
                                chime::CurvedSawtooth, chime::Square,
                                chime::Triangle,   chime::SineProduct,
                                chime::OctaveSum};
  struct Format {
    std::int32_t rate;
    std::int32_t bytes_per_sample;
    std::int32_t channels;
  };
  for (const Format format : {Format{44100, 2, 1}, Format{22050, 1, 2}}) {
    chime::WavFormat(format.rate, format.bytes_per_sample, format.channels);
    for (const Waveform waveform : waveforms) {
      for (const float frequency :
           {20.0f, 261.63f, 440.0f, 1000.0f, 3520.0f, 12345.0f, 22049.0f}) {
        for (const float seconds : {0.1f, 0.35f}) {
          for (const std::int32_t volume : {25, 60, 100}) {
            for (const float end : {0.0f, 2000.0f, 15000.0f}) {
              for (std::int32_t fades = 0; fades < 4; ++fades) {
                Tone("sweep", frequency, seconds, volume, end, waveform, fades);
              }
            }
          }
        }
      }
    }
  }
  std::printf("%ld tones (%lld bytes of samples), %ld values of the number "
              "services\n",
              tones, sample_bytes, values);
  chime::ReleaseAllBlocks();
  return 0;
}
