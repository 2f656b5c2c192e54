#include "platform/number.h"

#include <cmath>
#include <random>

namespace chime {
namespace {

// Exact bounds of the 32-bit signed range as doubles.
constexpr double kInt32Min = -2147483648.0;
constexpr double kInt32Max = 2147483647.0;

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

int SignValue(float x) { return SignValue(static_cast<double>(x)); }

int SignValue(double x) { return (x > 0) - (x < 0); }

std::optional<std::int32_t> RoundToInt32(double x) {
  // The default floating-point environment rounds to nearest, ties to even.
  const double rounded = std::nearbyint(x);
  if (!(rounded >= kInt32Min && rounded <= kInt32Max)) return std::nullopt;
  return static_cast<std::int32_t>(rounded);
}

std::int32_t RandomInteger(std::int32_t maximum) {
  if (maximum <= 0) return 0;
  std::uniform_int_distribution<std::int32_t> draw(0, maximum);
  return draw(RandomSource());
}

}  // namespace chime
