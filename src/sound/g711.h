// The G.711 companding laws: each 8-bit A-law or mu-law code as the 16-bit
// linear sample it stands for, scaled as ALSA's plug layer decodes them, so
// that a file plays the same samples on every backend.
#ifndef CHIME_SOUND_G711_H_
#define CHIME_SOUND_G711_H_

#include <cstdint>

namespace chime {

// Even values in [-32256, 32256]; A-law has no code for 0.
std::int16_t ALawToLinear(std::uint8_t code);
// Values in [-32124, 32124]; 0x7F and 0xFF are both 0.
std::int16_t MuLawToLinear(std::uint8_t code);

}  // namespace chime

#endif  // CHIME_SOUND_G711_H_
