#include "sound/g711.h"

#include <array>

namespace chime {
namespace {

// After its transmission inversion (the even bits of an A-law code, every
// bit of a mu-law code), a code is a sign bit, a 3-bit segment and a 4-bit
// step within it.
constexpr std::uint8_t kALawInversion = 0x55;
constexpr std::uint8_t kMuLawInversion = 0xFF;
constexpr unsigned kSignBit = 0x80;
constexpr unsigned kSegmentShift = 4;
constexpr unsigned kSegmentMask = 0x7;
constexpr unsigned kStepMask = 0xF;

// A-law: segments 0 and 1 have steps of 16 (in 16-bit scaling), each later
// one twice the steps of the one before; a value lies in the middle of its
// step, and segment s > 0 starts at 128 << s.
constexpr std::int16_t DecodeALaw(std::uint8_t code) {
  const unsigned bits = code ^ kALawInversion;
  const unsigned segment = (bits >> kSegmentShift) & kSegmentMask;
  const unsigned step = bits & kStepMask;
  const unsigned magnitude =
      segment == 0 ? (step << 4) + 8 : ((step << 4) + 0x108) << (segment - 1);
  return static_cast<std::int16_t>((bits & kSignBit) != 0
                                       ? static_cast<int>(magnitude)
                                       : -static_cast<int>(magnitude));
}

// mu-law: segment s has steps of 8 << s (in 16-bit scaling) and starts at
// (132 << s) - 132, so that every segment's edges, biased by 132, are
// powers of two; a set sign bit is negative.
constexpr std::int16_t DecodeMuLaw(std::uint8_t code) {
  constexpr unsigned kBias = 0x84;
  const unsigned bits = code ^ kMuLawInversion;
  const unsigned segment = (bits >> kSegmentShift) & kSegmentMask;
  const unsigned step = bits & kStepMask;
  const unsigned magnitude = (((step << 3) + kBias) << segment) - kBias;
  return static_cast<std::int16_t>((bits & kSignBit) != 0
                                       ? -static_cast<int>(magnitude)
                                       : static_cast<int>(magnitude));
}

template <std::int16_t (*decode)(std::uint8_t)>
constexpr std::array<std::int16_t, 256> TableOf() {
  std::array<std::int16_t, 256> table{};
  for (unsigned code = 0; code < table.size(); ++code) {
    table[code] = decode(static_cast<std::uint8_t>(code));
  }
  return table;
}

constexpr std::array<std::int16_t, 256> kALawTable = TableOf<DecodeALaw>();
constexpr std::array<std::int16_t, 256> kMuLawTable = TableOf<DecodeMuLaw>();

}  // namespace

std::int16_t ALawToLinear(std::uint8_t code) { return kALawTable[code]; }

std::int16_t MuLawToLinear(std::uint8_t code) { return kMuLawTable[code]; }

}  // namespace chime
