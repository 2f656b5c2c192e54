// Writes the sample bytes the tone command leaves in its WAV image, cut to
// the whole frames the image holds, so that a capture can be compared with
// what this platform's synthesizer makes:
//   dump_tone FREQUENCY MILLISECONDS OUTPUT_FILE
// The numbers are read as the tone command reads them.
#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <string>
#include <variant>

#include "command/argument_table.h"
#include "command/commands.h"
#include "platform/memory.h"
#include "tone/synthesizer.h"
#include "tone/wav_image.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: dump_tone FREQUENCY MILLISECONDS OUTPUT_FILE\n";
    return 2;
  }
  chime::ArgumentTable table;
  table[3] = std::string(argv[1]) + "," + argv[2];
  const chime::ToneSettings tone = chime::ToneSettingsFromTable(table);
  // The tone command's volume; the playback service is not open, so
  // nothing plays and the image stays behind.
  chime::SynthesizeTone(chime::kNewSoundId, tone.frequency, tone.duration, 25,
                        0.0f, chime::Sine, 0, 0);
  const chime::WavImage image =
      std::get<chime::WavImage>(chime::PrepareWavImage(chime::kImageQuery));
  std::ofstream out(argv[3], std::ios::binary);
  if (image != nullptr) {
    const std::int64_t exists = chime::BlockSize(image) - chime::kWavHeaderSize;
    const std::int64_t length =
        std::min<std::int64_t>(chime::ReadLe32(image + chime::kDataSizeOffset),
                               exists) /
        2 * 2;
    out.write(reinterpret_cast<const char*>(image + chime::kWavHeaderSize),
              length);
  }
  return out ? 0 : 1;
}
