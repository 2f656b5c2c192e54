// bench/storm's judge: writes the storm's WAV files, and says of a monitor
// recording what became of each sound, with the tests' locator
// (tests/support/storm_locator.h).
//
//   storm_judge write DIR COUNT FRAMES   DIR/STORM-i.WAV for i < COUNT
//   storm_judge judge FILE COUNT FRAMES  one line a sound:
//       INDEX whole|cut|lost|other HEARD_FRAMES LAST_FRAME
//     LAST_FRAME is the recording's frame just past where the sound's last
//     frame lies (heard or not), -1 when it was not heard; then a line
//     "residual FRAMES".
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/storm_locator.h"

namespace {

using chime::testing_support::StormNoise;

void Le(std::string& to, std::uint32_t value, int size) {
  for (int i = 0; i < size; ++i) to.push_back(static_cast<char>(value >> (8 * i)));
}

int Write(const std::string& dir, int count, std::size_t frames) {
  for (int i = 0; i < count; ++i) {
    std::string wav = "RIFF";
    Le(wav, static_cast<std::uint32_t>(36 + 2 * frames), 4);
    wav += "WAVEfmt ";
    Le(wav, 16, 4);
    Le(wav, 1, 2);
    Le(wav, 1, 2);
    Le(wav, 44100, 4);
    Le(wav, 88200, 4);
    Le(wav, 2, 2);
    Le(wav, 16, 2);
    wav += "data";
    Le(wav, static_cast<std::uint32_t>(2 * frames), 4);
    for (const std::int16_t s : StormNoise(i, frames)) {
      Le(wav, static_cast<std::uint16_t>(s), 2);
    }
    std::ofstream out(dir + "/STORM-" + std::to_string(i) + ".WAV",
                      std::ios::binary);
    out << wav;
    if (!out) return 1;
  }
  return 0;
}

int Judge(const std::string& file, int count, std::size_t frames) {
  std::ifstream in(file, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)),
                          std::istreambuf_iterator<char>());
  std::vector<std::int16_t> recording(bytes.size() / 2);
  for (std::size_t i = 0; i < recording.size(); ++i) {
    recording[i] = static_cast<std::int16_t>(
        static_cast<std::uint8_t>(bytes[2 * i]) |
        static_cast<std::uint8_t>(bytes[2 * i + 1]) << 8);
  }
  std::vector<std::vector<std::int16_t>> sounds;
  for (int i = 0; i < count; ++i) sounds.push_back(StormNoise(i, frames));
  const auto verdict = chime::testing_support::LocateSounds(recording, sounds);
  for (int i = 0; i < count; ++i) {
    const auto& v = verdict.sounds[i];
    std::size_t heard = 0;
    for (const auto& p : v.parts) heard += p.last - p.first;
    const char* what = v.Whole()             ? "whole"
                       : v.parts.empty()     ? "lost"
                       : v.parts.size() == 1 && v.parts[0].first == 0 &&
                               v.departs == chime::testing_support::kNoFrame
                           ? "cut"
                           : "other";
    const long long last =
        v.parts.empty() ? -1
                        : static_cast<long long>(v.parts.back().offset + frames);
    std::printf("%d %s %zu %lld\n", i, what, heard, last);
  }
  std::printf("residual %zu\n", verdict.residual_frames);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: storm_judge write DIR COUNT FRAMES | judge FILE COUNT FRAMES\n");
    return 2;
  }
  const std::string command = argv[1];
  const int count = std::atoi(argv[3]);
  const auto frames = static_cast<std::size_t>(std::atol(argv[4]));
  if (command == "write") return Write(argv[2], count, frames);
  if (command == "judge") return Judge(argv[2], count, frames);
  return 2;
}
