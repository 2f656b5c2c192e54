#include "platform/number.h"

#include <cmath>
#include <random>

namespace chime {
namespace {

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

std::int32_t RandomInteger(std::int32_t maximum) {
  if (maximum <= 0) return 0;
  std::uniform_int_distribution<std::int32_t> draw(0, maximum);
  return draw(RandomSource());
}

}  // namespace chime
