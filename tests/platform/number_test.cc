#include "platform/number.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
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
constexpr float kPi = 3.1415927410125732f;

struct HalfAwayCase {
  float x;
  float rounded;
};

void PrintTo(const HalfAwayCase& c, std::ostream* out) {
  *out << PrintToString(c.x) << " -> " << PrintToString(c.rounded);
}

class RoundHalfAwayTest : public testing::TestWithParam<HalfAwayCase> {};

TEST_P(RoundHalfAwayTest, RoundsHalvesAwayFromZero) {
  const HalfAwayCase& c = GetParam();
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

TEST(RoundHalfAwayTest, NaNStaysNaN) {
  EXPECT_TRUE(std::isnan(RoundHalfAway(kNaN)));
}

TEST(RaiseToPowerTest, ComputesInDoublePrecision) {
  EXPECT_EQ(RaiseToPower(2, 16), 65536.0f);
  EXPECT_EQ(RaiseToPower(2, 8), 256.0f);
  EXPECT_EQ(RaiseToPower(0, kPi), 0.0f);
  EXPECT_EQ(RaiseToPower(0.5f, kPi),
            static_cast<float>(std::pow(0.5, double{kPi})));
}

TEST(ArcCosineTest, OfTheReciprocalRootOfThree) {
  EXPECT_EQ(ArcCosine(static_cast<float>(1 / std::sqrt(3.0))),
            0.9553166031837463f);
  EXPECT_EQ(ArcCosine(1), 0.0f);
  EXPECT_EQ(ArcCosine(-1), kPi);
}

TEST(SignValueTest, FloatAndDouble) {
  struct Case {
    double x;
    int sign;
  };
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
    high += value > kMaximum / 8 * 7;
  }
  // An eighth of 1000 draws each, far from 0 unless the range is cut.
  EXPECT_GT(low, 50);
  EXPECT_GT(high, 50);
}

TEST(RandomIntegerTest, NoRangeGivesZero) {
  EXPECT_EQ(RandomInteger(0), 0);
  EXPECT_EQ(RandomInteger(-7), 0);
}

}  // namespace
}  // namespace chime
