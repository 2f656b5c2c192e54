#include "sound/sample_conversion.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace chime {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes Convert(SampleEncoding encoding, const Bytes& from) {
  Bytes out(from.size() * 4 + 8, 0xEE);
  out.resize(ConvertSamples(encoding, from, out.data()));
  return out;
}

struct ConversionCase {
  const char* name;
  SampleEncoding encoding;
  Bytes from;
  Bytes expected;
};

void PrintTo(const ConversionCase& c, std::ostream* os) { *os << c.name; }

class ConversionTest : public testing::TestWithParam<ConversionCase> {};

TEST_P(ConversionTest, GivesTheCarriedSamplesLittleEndian) {
  EXPECT_EQ(Convert(GetParam().encoding, GetParam().from), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Encodings, ConversionTest,
    testing::Values(
        // 8-bit: the middle is 0, each step 256, the lowest full scale.
        ConversionCase{"Unsigned8",
                       SampleEncoding::kUnsigned8,
                       {0x00, 0x01, 0x80, 0xFF},
                       {0x00, 0x80, 0x00, 0x81, 0x00, 0x00, 0x00, 0x7F}},
        // ALSA's A-law silence code is -8, its largest codes +-32256.
        ConversionCase{"ALaw",
                       SampleEncoding::kALaw,
                       {0x55, 0xD5, 0xAA, 0x2A},
                       {0xF8, 0xFF, 0x08, 0x00, 0x00, 0x7E, 0x00, 0x82}},
        // mu-law: 0xFF and 0x7F are 0, 0x80 and 0x00 +-32124.
        ConversionCase{"MuLaw",
                       SampleEncoding::kMuLaw,
                       {0xFF, 0x7F, 0x80, 0x00},
                       {0x00, 0x00, 0x00, 0x00, 0x7C, 0x7D, 0x84, 0x82}},
        // 1.0 and -0.5 exactly; a partial last sample is left out.
        ConversionCase{"Float64",
                       SampleEncoding::kFloat64,
                       {0, 0, 0, 0, 0, 0, 0xF0, 0x3F, 0, 0, 0, 0, 0, 0, 0xE0,
                        0xBF, 1, 2, 3},
                       {0x00, 0x00, 0x80, 0x3F, 0x00, 0x00, 0x00, 0xBF}},
        // Carried as they are, whole samples only.
        ConversionCase{"Signed24",
                       SampleEncoding::kSigned24Packed,
                       {1, 2, 3, 4, 5},
                       {1, 2, 3}},
        ConversionCase{
            "Float32", SampleEncoding::kFloat32, {1, 2, 3, 4}, {1, 2, 3, 4}}),
    [](const testing::TestParamInfo<ConversionCase>& info) {
      return std::string(info.param.name);
    });

TEST(ConversionTest, EveryEightBitAndCompandedCodeWidensWithoutLoss) {
  for (const SampleEncoding encoding :
       {SampleEncoding::kUnsigned8, SampleEncoding::kALaw,
        SampleEncoding::kMuLaw}) {
    EXPECT_EQ(CarriedEncoding(encoding), SampleEncoding::kSigned16);
    Bytes all(256);
    for (int code = 0; code < 256; ++code)
      all[code] = static_cast<std::uint8_t>(code);
    const Bytes wide = Convert(encoding, all);
    ASSERT_EQ(wide.size(), 512u);
    // No two codes meet, but mu-law's two zeros.
    std::vector<std::int16_t> seen;
    for (std::size_t i = 0; i < wide.size(); i += 2) {
      seen.push_back(static_cast<std::int16_t>(wide[i] | wide[i + 1] << 8));
    }
    std::sort(seen.begin(), seen.end());
    const auto distinct = std::unique(seen.begin(), seen.end()) - seen.begin();
    EXPECT_EQ(distinct, encoding == SampleEncoding::kMuLaw ? 255 : 256);
  }
}

TEST(ConversionTest, SixtyFourBitFloatRoundsToTheNearestFloat) {
  EXPECT_EQ(CarriedEncoding(SampleEncoding::kFloat64),
            SampleEncoding::kFloat32);
  const double values[] = {1.0 / 3, -0.1, 1e-50, 1e300,
                           std::numeric_limits<double>::quiet_NaN()};
  Bytes from;
  for (const double value : values) {
    const auto bits = std::bit_cast<std::uint64_t>(value);
    for (int i = 0; i < 8; ++i)
      from.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
  }
  const Bytes out = Convert(SampleEncoding::kFloat64, from);
  ASSERT_EQ(out.size(), 4 * std::size(values));
  for (std::size_t n = 0; n < std::size(values); ++n) {
    std::uint32_t bits = 0;
    for (int i = 3; i >= 0; --i) bits = bits << 8 | out[4 * n + i];
    const float got = std::bit_cast<float>(bits);
    const float want = static_cast<float>(values[n]);
    if (std::isnan(want)) {
      EXPECT_TRUE(std::isnan(got));
    } else {
      EXPECT_EQ(got, want) << values[n];
    }
  }
}

TEST(ConversionTest, OtherEncodingsAreCarriedAsTheyAre) {
  for (const SampleEncoding encoding :
       {SampleEncoding::kSigned16, SampleEncoding::kSigned24Packed,
        SampleEncoding::kSigned32, SampleEncoding::kFloat32}) {
    EXPECT_EQ(CarriedEncoding(encoding), encoding);
  }
}

}  // namespace
}  // namespace chime
