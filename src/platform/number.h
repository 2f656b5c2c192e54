// Number services: the rounding, power, arc cosine and sign helpers the
// synthesizer's arithmetic is written with, range-checked conversions from
// reals to integers, and the process's one random source.
#ifndef CHIME_PLATFORM_NUMBER_H_
#define CHIME_PLATFORM_NUMBER_H_

#include <cmath>
#include <cstdint>
#include <optional>

namespace chime {

// Nearest integer, halves away from zero: floor(x + 0.5) above 0, else
// ceil(x - 0.5), formed in double precision.
float RoundHalfAway(float x);

// Computed in double precision and rounded to single precision.
float RaiseToPower(float base, float exponent);
float ArcCosine(float x);

// The sine of x, the same bits on every target: the C library's is not
// (glibc picks an FMA variant at run time on x86-64, and 32-bit ARM has no
// fused multiply-add), so this one is formed from additions and
// multiplications alone, in a fixed order. Within one unit in the last
// place for |x| below 2^20, and correctly rounded for nearly all of them;
// NaN for NaN and infinities.
double SineOf(double x);

// 1 above zero, -1 below, 0 for zero (and for NaN, which is neither).
int SignValue(float x);
int SignValue(double x);

// Nearest integer, ties to even; nothing for NaN, infinities and values
// whose rounding lies outside the 32-bit signed range. Inline because the
// synthesizer rounds every sample through it.
inline std::optional<std::int32_t> RoundToInt32(double x) {
  // The default floating-point environment rounds to nearest, ties to even.
  const double rounded = std::nearbyint(x);
  if (!(rounded >= -2147483648.0 && rounded <= 2147483647.0)) {
    return std::nullopt;
  }
  return static_cast<std::int32_t>(rounded);
}

// Uniform over 0 to maximum inclusive (0 when maximum is not positive).
// The source seeds itself from the system's entropy on first use.
std::int32_t RandomInteger(std::int32_t maximum);

}  // namespace chime

#endif  // CHIME_PLATFORM_NUMBER_H_
