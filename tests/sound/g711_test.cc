// Every code of both laws against the decoder output values of ITU-T G.711
// (its tables 1a and 2a), in 16-bit scaling: the standard's A-law values
// times 8, its mu-law values times 4, which is how ALSA's plug layer
// decodes them.
#include "sound/g711.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>

namespace chime {
namespace {

// Per segment, the first decoder output value and the distance between
// values, as the standard lists them.
struct Segment {
  int first;
  int step;
};

// A-law's values reach 4032; its first two segments share a step.
constexpr std::array<Segment, 8> kALawSegments = {{{1, 2},
                                                   {33, 2},
                                                   {66, 4},
                                                   {132, 8},
                                                   {264, 16},
                                                   {528, 32},
                                                   {1056, 64},
                                                   {2112, 128}}};
// mu-law's reach 8031, starting at 0.
constexpr std::array<Segment, 8> kMuLawSegments = {{{0, 2},
                                                    {33, 4},
                                                    {99, 8},
                                                    {231, 16},
                                                    {495, 32},
                                                    {1023, 64},
                                                    {2079, 128},
                                                    {4191, 256}}};

// An A-law code is sent with its even bits inverted: then its top bit is
// set for a positive value, three bits name the segment and four the value
// within it.
int ExpectedALaw(unsigned code) {
  const unsigned bits = code ^ 0x55;
  const Segment& segment = kALawSegments[(bits >> 4) & 7];
  const int value = 8 * (segment.first + segment.step * int(bits & 15));
  return (bits & 0x80) != 0 ? value : -value;
}

// A mu-law code is sent with every bit inverted: a set top bit (as sent) is
// positive, and the segment and the value within it count down.
int ExpectedMuLaw(unsigned code) {
  const Segment& segment = kMuLawSegments[7 - ((code >> 4) & 7)];
  const int value = 4 * (segment.first + segment.step * int(15 - (code & 15)));
  return (code & 0x80) != 0 ? value : -value;
}

TEST(G711Test, EveryALawCodeIsTheStandardsValue) {
  for (unsigned code = 0; code < 256; ++code) {
    EXPECT_EQ(ALawToLinear(static_cast<std::uint8_t>(code)), ExpectedALaw(code))
        << "code 0x" << std::hex << code;
  }
}

TEST(G711Test, EveryMuLawCodeIsTheStandardsValue) {
  for (unsigned code = 0; code < 256; ++code) {
    EXPECT_EQ(MuLawToLinear(static_cast<std::uint8_t>(code)),
              ExpectedMuLaw(code))
        << "code 0x" << std::hex << code;
  }
}

// The ends of each law, its smallest values and the codes ALSA fills
// silence with.
TEST(G711Test, KnownCodes) {
  const struct {
    std::int16_t (*decode)(std::uint8_t);
    std::uint8_t code;
    int value;
  } cases[] = {
      {ALawToLinear, 0xAA, 32256},  {ALawToLinear, 0x2A, -32256},
      {ALawToLinear, 0xD5, 8},      {ALawToLinear, 0x55, -8},
      {ALawToLinear, 0xD4, 24},     {ALawToLinear, 0xC5, 264},
      {MuLawToLinear, 0x80, 32124}, {MuLawToLinear, 0x00, -32124},
      {MuLawToLinear, 0xFF, 0},     {MuLawToLinear, 0x7F, 0},
      {MuLawToLinear, 0xFE, 8},     {MuLawToLinear, 0xEF, 132},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.decode(c.code), c.value)
        << "code 0x" << std::hex << int(c.code);
  }
}

}  // namespace
}  // namespace chime
