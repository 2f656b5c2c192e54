// The tone synthesizer: fills the current WAV image with one of nine
// waveforms, optionally swept and faded, at a frequency snapped to whole
// cycles, and hands the image to the playback service.
#ifndef CHIME_TONE_SYNTHESIZER_H_
#define CHIME_TONE_SYNTHESIZER_H_

#include <cstdint>

#include "sound/sound.h"

namespace chime {

enum Waveform : std::int32_t {
  Sine = 0,
  Sawtooth = 1,
  CurvedSawtooth = 2,
  Square = 3,
  Triangle = 4,
  SineProduct = 5,
  OctaveSum = 6,
  Noise = 7,
  NoisySine = 8,
};

// Fade-in counts 1 and fade-out 2.
enum FadeMode : std::int32_t {
  NoFade = 0,
  FadeIn = 1,
  FadeOut = 2,
  FadeInOut = 3,
};

// Duration in seconds (at least 0.1), frequencies in hertz, volume in
// percent (limited to 0 to 100); an end frequency other than 0 and NaN
// sweeps linearly; nonzero fade flags switch the fades on. Returns the
// playback service's SoundId, or 0 when no sound was made: no image (also
// for durations too long for a 32-bit image), an unknown waveform, or a
// sound the service refused.
SoundId SynthesizeTone(SoundId request, float frequency, float duration,
                       std::int32_t volume, float end_frequency,
                       std::int32_t waveform, std::int32_t fade_in,
                       std::int32_t fade_out);

}  // namespace chime

#endif  // CHIME_TONE_SYNTHESIZER_H_
