/*
 * Pins down the numeric helpers with exact expected values: rounding, power, arc cosine, sine,
 * sign and bounded random integers. Tables of cases feed the parameterized tests, while plain
 * tests take the inputs that need a special check, such as NaN, signed zeros, long sweeps and
 * random draws. Results are compared for equality, without a tolerance, except in the sweep
 * against the library's sine and in the range checks. The random tests rely on counts over many
 * draws, since no single draw can be predicted.
 */
#include "platform/number.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <ios>
#include <limits>
#include <optional>
#include <ostream>
#include <set>

#include "support/case_name.h"

namespace chime {
namespace {

using testing::PrintToString;
using testing_support::PrintedName;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInfinity = std::numeric_limits<float>::infinity();
// The float nearest to pi, slightly above it, which is why the sine table below expects a small
// negative value at 0x1.921fb6p+1.
constexpr float kPi = 3.1415927410125732f;

struct HalfAwayCase {
  float x;
  float rounded;
};

// gtest finds this overload through the argument's namespace, so it must stay beside the struct;
// otherwise a failure shows the case as raw bytes.
void PrintTo(const HalfAwayCase& c, std::ostream* out) {
  *out << PrintToString(c.x) << " -> " << PrintToString(c.rounded);
}

class RoundHalfAwayTest : public testing::TestWithParam<HalfAwayCase> {};

TEST_P(RoundHalfAwayTest, RoundsHalvesAwayFromZero) {
  const HalfAwayCase& c = GetParam();
  // Equality treats 0 and -0 as the same, so the row for -0.49999997 accepts a zero of either
  // sign.
  EXPECT_EQ(RoundHalfAway(c.x), c.rounded) << "x = " << c.x;
}

// 0.49999997 + 0.5 is 1 in single precision but not in double, so the sum
// must be formed in double precision. Above 2^23 every float is whole.
INSTANTIATE_TEST_SUITE_P(
    Values, RoundHalfAwayTest,
    testing::Values(HalfAwayCase{0.5f, 1}, HalfAwayCase{1.5f, 2},
                    HalfAwayCase{2.5f, 3}, HalfAwayCase{1000.5f, 1001},
                    HalfAwayCase{1000.4f, 1000}, HalfAwayCase{2204.9f, 2205},
                    HalfAwayCase{0.49999997f, 0}, HalfAwayCase{-0.5f, -1},
                    HalfAwayCase{-2.5f, -3}, HalfAwayCase{-0.49999997f, 0},
                    HalfAwayCase{0, 0}, HalfAwayCase{8388609, 8388609},
                    HalfAwayCase{kInfinity, kInfinity},
                    HalfAwayCase{-kInfinity, -kInfinity}),
    PrintedName<HalfAwayCase>);

// NaN is unequal even to itself, so a table row compared with EXPECT_EQ could not pass.
TEST(RoundHalfAwayTest, NaNStaysNaN) {
  EXPECT_TRUE(std::isnan(RoundHalfAway(kNaN)));
}

TEST(RaiseToPowerTest, ComputesInDoublePrecision) {
  EXPECT_EQ(RaiseToPower(2, 16), 65536.0f);
  EXPECT_EQ(RaiseToPower(2, 8), 256.0f);
  EXPECT_EQ(RaiseToPower(0, kPi), 0.0f);
  // The expected value takes the power in double and rounds to float once; widening kPi changes
  // nothing, as every float is exact in double.
  EXPECT_EQ(RaiseToPower(0.5f, kPi),
            static_cast<float>(std::pow(0.5, double{kPi})));
}

TEST(ArcCosineTest, OfTheReciprocalRootOfThree) {
  EXPECT_EQ(ArcCosine(static_cast<float>(1 / std::sqrt(3.0))),
            0.9553166031837463f);
  EXPECT_EQ(ArcCosine(1), 0.0f);
  EXPECT_EQ(ArcCosine(-1), kPi);
}

struct SineCase {
  double x;
  double sine;
};

// Hexadecimal shows every bit of the argument, where default decimal output would make
// neighbouring phases look alike.
void PrintTo(const SineCase& c, std::ostream* out) {
  *out << std::hexfloat << c.x;
}

class SineOfTest : public testing::TestWithParam<SineCase> {};

TEST_P(SineOfTest, GivesTheCorrectlyRoundedBitsOnEveryTarget) {
  EXPECT_EQ(SineOf(GetParam().x), GetParam().sine)
      << std::hexfloat << SineOf(GetParam().x);
}

// Sines worked out to 70 digits, then rounded to double. The first rows are
// single-precision phases next to multiples of pi/2, where the reduction
// must keep its bits; at the others glibc's sin gives different last bits
// with and without FMA (x86-64 picks one at run time, arm64 has FMA, armhf
// has none), and each of those is wrong at some of them.
INSTANTIATE_TEST_SUITE_P(
    Values, SineOfTest,
    testing::Values(SineCase{0x1.921fb6p+0, 0x1.ffffffffffff7p-1},
                    SineCase{0x1.921fb6p+1, -0x1.777a5cf72cec6p-24},
                    SineCase{0x1.921fb6p+2, 0x1.777a5cf72ceadp-23},
                    SineCase{0x1.2d97c8p+2, -0x1.fffffffffffffp-1},
                    SineCase{0x1.921fb6p+4, 0x1.777a5cf72ccb4p-21},
                    SineCase{0x1p+0, 0x1.aed548f090ceep-1},
                    SineCase{0x1.52c5d6p-1, 0x1.3a96cef0da3ddp-1},
                    SineCase{0x1.6dadb6p+1, 0x1.1fa38a3380afdp-2},
                    SineCase{0x1.810f58p+1, 0x1.1036fc9efde89p-3},
                    SineCase{0x1.cc93ccp+1, -0x1.c38af5a281319p-2},
                    SineCase{0x1.7ee77ep+2, -0x1.2ee983e142ab2p-2},
                    SineCase{0x1.894f5ap+2, -0x1.192763c9556d5p-3},
                    SineCase{0x1.36ebbep+3, -0x1.26492976feba7p-2},
                    SineCase{0x1.0ef9ep+4, -0x1.e237d96f3a227p-1},
                    SineCase{-0x1.5b7794p+4, -0x1.1586d01fa9333p-2}));

TEST(SineOfTest, StaysWithinOneUnitOfTheLibrarysSine) {
  // Every 4099th single-precision phase up to 8 pi, the synthesizer's range.
  int compared = 0;
  // Positive floats sort in the same order as their bit patterns, so stepping the integer climbs
  // from 0 through the subnormals to 0x41C90FDB, the float nearest 8 pi.
  for (std::uint32_t bits = 0; bits <= 0x41C90FDB; bits += 4099) {
    float phase;
    std::memcpy(&phase, &bits, sizeof phase);
    const double library = std::sin(double{phase});
    const double own = SineOf(phase);
    // A sine lies within -1 to 1, so 2.0 and -2.0 are targets that always lead one step up and one
    // step down.
    ASSERT_TRUE(own == library || own == std::nextafter(library, 2.0) ||
                own == std::nextafter(library, -2.0))
        << std::hexfloat << phase << ": " << own << " against " << library;
    ++compared;
  }
  // The loop makes 269260 comparisons; the floor catches a changed bound or step that would leave
  // the sweep nearly empty.
  EXPECT_GT(compared, 250000);
}

TEST(SineOfTest, EdgesOfItsDomain) {
  // Only the sign bit tells -0.0 from 0.0, as the two compare equal.
  EXPECT_TRUE(std::signbit(SineOf(-0.0)));
  EXPECT_EQ(SineOf(0.0), 0.0);
  EXPECT_FALSE(std::signbit(SineOf(0.0)));
  // The sine falls short of x by about x cubed over 6, here near 2^-93, far less than half a unit
  // in the last place of 2^-30, so x itself is the rounded result.
  EXPECT_EQ(SineOf(0x1p-30), 0x1p-30);
  EXPECT_EQ(SineOf(-0x1.6dadb6p+1), -SineOf(0x1.6dadb6p+1));
  for (const double x : {double{kNaN}, double{kInfinity}, -double{kInfinity}}) {
    EXPECT_TRUE(std::isnan(SineOf(x))) << x;
  }
  // Far beyond what the synthesizer passes: no accurate sine, but a value
  // of a sine's range.
  for (const double x : {0x1p+20, 1e20, -3e300}) {
    EXPECT_LE(std::fabs(SineOf(x)), 1.0) << x;
  }
}

TEST(SignValueTest, FloatAndDouble) {
  struct Case {
    double x;
    int sign;
  };
  // 1e-310 would become 0 if the double were narrowed to float on the way, so this row keeps the
  // double path honest. NaN counts as having no sign and gives 0.
  for (const Case& c : {Case{2.5, 1}, Case{-2.5, -1}, Case{0.0, 0},
                        Case{-0.0, 0}, Case{1e-310, 1}, Case{-1e-40, -1},
                        Case{std::numeric_limits<double>::infinity(), 1},
                        Case{std::nan(""), 0}}) {
    EXPECT_EQ(SignValue(c.x), c.sign) << "double " << c.x;
  }
  for (const float x : {1e-45f, 3.0f, kInfinity}) {
    EXPECT_EQ(SignValue(x), 1) << x;
    EXPECT_EQ(SignValue(-x), -1) << -x;
  }
  EXPECT_EQ(SignValue(-0.0f), 0);
  EXPECT_EQ(SignValue(kNaN), 0);
}

struct RoundCase {
  double x;
  std::optional<std::int32_t> rounded;
};

void PrintTo(const RoundCase& c, std::ostream* out) {
  *out << PrintToString(c.x) << " -> " << PrintToString(c.rounded);
}

class RoundToInt32Test : public testing::TestWithParam<RoundCase> {};

TEST_P(RoundToInt32Test, TiesToEvenWithinRange) {
  const RoundCase& c = GetParam();
  EXPECT_EQ(RoundToInt32(c.x), c.rounded) << "x = " << c.x;
}

// Ties decide the limits: 2147483647.5 goes to the even 2147483648, which does not fit, while
// -2147483648.5 goes to the even -2147483648, which does. That lowest value is written as a
// subtraction because 2147483648 is too large for a 32-bit int literal.
INSTANTIATE_TEST_SUITE_P(
    Values, RoundToInt32Test,
    testing::Values(
        RoundCase{0.5, 0}, RoundCase{1.5, 2}, RoundCase{2.5, 2},
        RoundCase{-0.5, 0}, RoundCase{-1.5, -2}, RoundCase{5512.5, 5512},
        RoundCase{16537.5, 16538}, RoundCase{4410.0000657, 4410},
        RoundCase{8191.75, 8192}, RoundCase{2147483647.0, 2147483647},
        RoundCase{2147483647.4, 2147483647},
        RoundCase{2147483647.5, std::nullopt},
        RoundCase{-2147483648.5, -2147483647 - 1},
        RoundCase{-2147483649.0, std::nullopt}, RoundCase{1e300, std::nullopt},
        RoundCase{std::numeric_limits<double>::infinity(), std::nullopt},
        RoundCase{-std::numeric_limits<double>::infinity(), std::nullopt},
        RoundCase{std::nan(""), std::nullopt}),
    PrintedName<RoundCase>);

// The maximum is inclusive, so 3 allows four values. With even draws, the chance of missing one in
// 1000 tries is about 10^-124.
TEST(RandomIntegerTest, CoversEverySmallValueAndNoOther) {
  std::set<std::int32_t> seen;
  for (int i = 0; i < 1000; ++i) {
    const std::int32_t value = RandomInteger(3);
    ASSERT_GE(value, 0);
    ASSERT_LE(value, 3);
    seen.insert(value);
  }
  EXPECT_EQ(seen.size(), 4u);
}

TEST(RandomIntegerTest, SpreadsOverTheWholeRange) {
  constexpr std::int32_t kMaximum = 2147483645;
  int low = 0;
  int high = 0;
  for (int i = 0; i < 1000; ++i) {
    const std::int32_t value = RandomInteger(kMaximum);
    ASSERT_GE(value, 0);
    ASSERT_LE(value, kMaximum);
    low += value < kMaximum / 8;
    // Dividing before multiplying keeps the product within 32 bits: 268435455 * 7 is 1879048185.
    high += value > kMaximum / 8 * 7;
  }
  // An eighth of 1000 draws each, far from 0 unless the range is cut.
  EXPECT_GT(low, 50);
  // About 125 draws are expected in each outer eighth, with a standard deviation near 10, so even
  // draws practically never fall to 50.
  EXPECT_GT(high, 50);
}

TEST(RandomIntegerTest, NoRangeGivesZero) {
  EXPECT_EQ(RandomInteger(0), 0);
  EXPECT_EQ(RandomInteger(-7), 0);
}

}  // namespace
}  // namespace chime
