// Times SynthesizeTone for a 10 s sine against a bare loop of std::sin over
// the same 441000 frames; the counter "ratio" is synthesizer time over sine
// time, both measured in the same iterations.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>

#include "sound/sound.h"
#include "tone/synthesizer.h"

namespace {

constexpr float kDuration = 10.0f;
constexpr int kFrames = 441000;
constexpr float kFrequency = 440.0f;
constexpr double kTwoPi = 6.283185307179586;

double BareSineLoop() {
  const double increment = kFrequency / 44100.0 * kTwoPi;
  double phase = 0;
  double sum = 0;
  for (int i = 0; i < kFrames; ++i) {
    sum += std::sin(phase);
    phase += increment;
    if (phase > kTwoPi) phase -= kTwoPi;
  }
  return sum;
}

chime::SoundId Synthesize() {
  return chime::SynthesizeTone(chime::kNewSoundId, kFrequency, kDuration, 25, 0,
                               chime::Sine, 0, 0);
}

void BM_BareSine(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(BareSineLoop());
  state.SetItemsProcessed(state.iterations() * kFrames);
}
BENCHMARK(BM_BareSine)->Unit(benchmark::kMillisecond);

void BM_SynthesizeTone(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  // The first call builds the image; the timed ones reuse it, as repeated
  // tones of one length do.
  Synthesize();
  Clock::duration synthesizer{};
  Clock::duration bare{};
  for (auto _ : state) {
    const Clock::time_point start = Clock::now();
    benchmark::DoNotOptimize(Synthesize());
    synthesizer += Clock::now() - start;

    state.PauseTiming();
    const Clock::time_point bare_start = Clock::now();
    benchmark::DoNotOptimize(BareSineLoop());
    bare += Clock::now() - bare_start;
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kFrames);
  state.counters["ratio"] = std::chrono::duration<double>(synthesizer).count() /
                            std::chrono::duration<double>(bare).count();
}
BENCHMARK(BM_SynthesizeTone)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
