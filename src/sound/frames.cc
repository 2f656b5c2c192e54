#include "sound/frames.h"

#include <algorithm>
#include <iterator>

namespace chime {
namespace {

// The rate kLargestServerBlock is counted at.
constexpr unsigned kServerBlockRate = 44100;
constexpr unsigned kServerRates[] = {44100, 48000};
// A server's resampler holds back its last input frames until more follow:
// PipeWire's, at its default quality, 32 when raising a rate and under 1 ms
// of them when lowering one.
constexpr Frames kResamplerFrames = 32;
constexpr unsigned kResamplerFramesPerSecond = 1000;

}  // namespace

SoundClock::duration FramesToDuration(Frames frames, unsigned rate) {
  return std::chrono::duration_cast<SoundClock::duration>(
      std::chrono::duration<double>(static_cast<double>(frames) / rate));
}

Frames LargestServerBlock(unsigned rate) {
  return (kLargestServerBlock * rate + kServerBlockRate - 1) / kServerBlockRate;
}

bool AtServerRate(unsigned rate) {
  return std::ranges::find(kServerRates, rate) !=
         std::ranges::end(kServerRates);
}

Frames ResamplerFrames(unsigned rate) {
  return std::max<Frames>(kResamplerFrames, rate / kResamplerFramesPerSecond);
}

}  // namespace chime
