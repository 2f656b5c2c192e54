// Writes the samples SynthesizeTone really leaves in the WAV image for each
// waveform, a sweep and the three fades, so that they can be drawn:
//   dump_waveforms OUTPUT_DIR
// Each case becomes OUTPUT_DIR/<name>.txt with one sample per line, and
// OUTPUT_DIR/index.tsv lists the cases (name, group, title, sample rate,
// frames) in drawing order.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <system_error>
#include <variant>

#include "platform/memory.h"
#include "sound/sound.h"
#include "tone/synthesizer.h"
#include "tone/wav_image.h"

namespace {

// Half scale: NoisySine can leave the 16-bit range above 66 %, and its
// wrapped samples would draw as spikes that are not part of the shape.
constexpr std::int32_t kVolume = 50;
constexpr float kDuration = 0.1f;
constexpr std::int64_t kSampleBytes = 2;

struct Case {
  const char* name;
  const char* group;
  const char* title;
  float frequency;
  float end_frequency;
  chime::Waveform waveform;
  std::int32_t fade_in;
  std::int32_t fade_out;
};

constexpr Case kCases[] = {
    {"sine", "waveform", "Sine, 440 Hz", 440, 0, chime::Sine, 0, 0},
    {"sawtooth", "waveform", "Sawtooth, 440 Hz", 440, 0, chime::Sawtooth, 0, 0},
    {"curved_sawtooth", "waveform", "CurvedSawtooth, 440 Hz", 440, 0,
     chime::CurvedSawtooth, 0, 0},
    {"square", "waveform", "Square, 440 Hz", 440, 0, chime::Square, 0, 0},
    {"triangle", "waveform", "Triangle, 440 Hz", 440, 0, chime::Triangle, 0, 0},
    {"sine_product", "waveform", "SineProduct, 440 Hz", 440, 0,
     chime::SineProduct, 0, 0},
    {"octave_sum", "waveform", "OctaveSum, 440 Hz", 440, 0, chime::OctaveSum, 0,
     0},
    {"noise", "waveform", "Noise", 440, 0, chime::Noise, 0, 0},
    {"noisy_sine", "waveform", "NoisySine, 440 Hz", 440, 0, chime::NoisySine, 0,
     0},
    {"sweep", "sweep", "Sine swept from 200 Hz to 2000 Hz", 200, 2000,
     chime::Sine, 0, 0},
    {"fade_in", "fade", "Fade-in, Sine 100 Hz", 100, 0, chime::Sine, 1, 0},
    {"fade_out", "fade", "Fade-out, Sine 100 Hz", 100, 0, chime::Sine, 0, 1},
    {"fade_in_out", "fade", "Fade-in and fade-out, Sine 100 Hz", 100, 0,
     chime::Sine, 1, 1},
};

bool DumpCase(const Case& tone, const std::filesystem::path& directory,
              std::ostream& index) {
  // No sound service is open, so the call returns 0 after writing the image.
  chime::SynthesizeTone(chime::kNewSoundId, tone.frequency, kDuration, kVolume,
                        tone.end_frequency, tone.waveform, tone.fade_in,
                        tone.fade_out);
  const chime::WavImageAnswer answer =
      chime::PrepareWavImage(chime::kImageQuery);
  const chime::WavImage* image = std::get_if<chime::WavImage>(&answer);
  if (image == nullptr || *image == nullptr) {
    std::cerr << "dump_waveforms: no image for " << tone.name << '\n';
    return false;
  }
  const std::uint8_t* const start = *image;
  if (chime::ReadLe16(start + chime::kChannelsOffset) != 1 ||
      chime::ReadLe16(start + chime::kBitsPerSampleOffset) != 16) {
    std::cerr << "dump_waveforms: the image is not 16-bit mono\n";
    return false;
  }
  // The recorded data length can claim 2 bytes more than the block holds.
  const std::int64_t recorded = chime::ReadLe32(start + chime::kDataSizeOffset);
  const std::int64_t held = chime::BlockSize(start) - chime::kWavHeaderSize;
  const std::int64_t frames = std::min(recorded, held) / kSampleBytes;

  const std::filesystem::path file =
      directory / (std::string(tone.name) + ".txt");
  std::ofstream samples(file);
  const std::uint8_t* const data = start + chime::kWavHeaderSize;
  for (std::int64_t i = 0; i < frames; ++i) {
    samples << static_cast<std::int16_t>(
                   chime::ReadLe16(data + kSampleBytes * i))
            << '\n';
  }
  if (!samples.flush()) {
    std::cerr << "dump_waveforms: cannot write " << file << '\n';
    return false;
  }
  index << tone.name << '\t' << tone.group << '\t' << tone.title << '\t'
        << chime::ReadLe32(start + chime::kSampleRateOffset) << '\t' << frames
        << '\n';
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: dump_waveforms OUTPUT_DIR\n";
    return 2;
  }
  const std::filesystem::path directory = argv[1];
  std::error_code error;
  std::filesystem::create_directories(directory, error);
  if (error) {
    std::cerr << "dump_waveforms: cannot create " << directory << ": "
              << error.message() << '\n';
    return 1;
  }
  std::ofstream index(directory / "index.tsv");
  bool written = true;
  for (const Case& tone : kCases) {
    written = written && DumpCase(tone, directory, index);
  }
  written = written && index.flush();
  chime::ReleaseAllBlocks();
  return written ? 0 : 1;
}
