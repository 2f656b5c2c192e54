#include "platform/number.h"

#include <cmath>
#include <random>

namespace chime {
namespace {

// pi/2 in four parts, the first three of 33 bits, so that k times each
// of those is exact for |k| below 2^20.
constexpr double kHalfPi1 = 0x1.921fb544p+0;
constexpr double kHalfPi2 = 0x1.0b4611a6p-34;
constexpr double kHalfPi3 = 0x1.3198a2ep-69;
constexpr double kHalfPi4 = 0x1.b839a252049c1p-104;
constexpr double kTwoOverPi = 0x1.45f306dc9c883p-1;
// Beyond this the four parts no longer reduce exactly; larger arguments
// are first brought below it by fmod, which is exact.
constexpr double kReducedLimit = 0x1p+20;
// Below this, sin x rounds to x itself.
constexpr double kTinyArgument = 0x1p-26;

// Taylor coefficients, (-1)^n / (2n + 1)! and (-1)^n / (2n)!, rounded to
// double: over |r| <= pi/4 the first term left out is below 2^-59 of the
// result.
constexpr double kSin3 = -0x1.5555555555555p-3;
constexpr double kSin5 = 0x1.1111111111111p-7;
constexpr double kSin7 = -0x1.a01a01a01a01ap-13;
constexpr double kSin9 = 0x1.71de3a556c734p-19;
constexpr double kSin11 = -0x1.ae64567f544e4p-26;
constexpr double kSin13 = 0x1.6124613a86d09p-33;
constexpr double kSin15 = -0x1.ae7f3e733b81fp-41;
constexpr double kSin17 = 0x1.952c77030ad4ap-49;
constexpr double kCos4 = 0x1.5555555555555p-5;
constexpr double kCos6 = -0x1.6c16c16c16c17p-10;
constexpr double kCos8 = 0x1.a01a01a01a01ap-16;
constexpr double kCos10 = -0x1.27e4fb7789f5cp-22;
constexpr double kCos12 = 0x1.1eed8eff8d898p-29;
constexpr double kCos14 = -0x1.93974a8c07c9dp-37;
constexpr double kCos16 = 0x1.ae7f3e733b81fp-45;
constexpr double kCos18 = -0x1.6827863b97d97p-53;

// sin(r + tail) for |r| <= pi/4, tail below an ulp of r: r plus a small
// correction, so that the correction's rounding costs little.
double SineKernel(double r, double tail) {
  const double z = r * r;
  const double poly =
      kSin3 +
      z * (kSin5 +
           z * (kSin7 +
                z * (kSin9 +
                     z * (kSin11 +
                          z * (kSin13 + z * (kSin15 + z * kSin17))))));
  return r + (r * z * poly + tail * (1 - 0.5 * z));
}

// cos(r + tail) for |r| <= pi/4: 1 - r^2/2 with the rounding error of that
// difference recovered exactly, plus the rest.
double CosineKernel(double r, double tail) {
  const double z = r * r;
  const double half_z = 0.5 * z;
  const double head = 1 - half_z;
  const double poly =
      kCos4 +
      z * (kCos6 +
           z * (kCos8 +
                z * (kCos10 +
                     z * (kCos12 +
                          z * (kCos14 + z * (kCos16 + z * kCos18))))));
  return head + (((1 - head) - half_z) + (z * z * poly - r * tail));
}

std::mt19937_64& RandomSource() {
  static std::mt19937_64 engine{std::random_device{}()};
  return engine;
}

}  // namespace

float RoundHalfAway(float x) {
  const double value = x;
  return static_cast<float>(value > 0 ? std::floor(value + 0.5)
                                      : std::ceil(value - 0.5));
}

float RaiseToPower(float base, float exponent) {
  return static_cast<float>(
      std::pow(static_cast<double>(base), static_cast<double>(exponent)));
}

float ArcCosine(float x) {
  return static_cast<float>(std::acos(static_cast<double>(x)));
}

double SineOf(double x) {
  if (!std::isfinite(x)) return x - x;
  if (std::fabs(x) < kTinyArgument) return x;
  if (std::fabs(x) >= kReducedLimit) x = std::fmod(x, 4 * kHalfPi1);
  // x = k pi/2 + r: the first part's product is exact and so is its
  // difference (both are within a factor of two), the second is
  // subtracted with its rounding error kept, the last two are small.
  const double k = std::nearbyint(x * kTwoOverPi);
  const double first = x - k * kHalfPi1;
  const double second = k * kHalfPi2;
  const double head = first - second;
  const double error = (first - head) - second;
  const double tail = error - (k * kHalfPi3 + k * kHalfPi4);
  const double r = head + tail;
  const double r_tail = tail - (r - head);
  switch (static_cast<std::int32_t>(k) & 3) {
    case 0:
      return SineKernel(r, r_tail);
    case 1:
      return CosineKernel(r, r_tail);
    case 2:
      return -SineKernel(r, r_tail);
    default:
      return -CosineKernel(r, r_tail);
  }
}

int SignValue(float x) { return SignValue(static_cast<double>(x)); }

int SignValue(double x) { return (x > 0) - (x < 0); }

std::int32_t RandomInteger(std::int32_t maximum) {
  if (maximum <= 0) return 0;
  std::uniform_int_distribution<std::int32_t> draw(0, maximum);
  return draw(RandomSource());
}

}  // namespace chime
