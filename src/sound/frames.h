// Time and frame facts every route shares: the one clock the service's
// deadlines are kept on, frame counts and their durations, and what a sound
// server does with frames whichever protocol reaches it.
#ifndef CHIME_SOUND_FRAMES_H_
#define CHIME_SOUND_FRAMES_H_

#include <chrono>
#include <cstdint>

namespace chime {

using SoundClock = std::chrono::steady_clock;
using Frames = std::uint64_t;

// How long frames take at rate.
SoundClock::duration FramesToDuration(Frames frames, unsigned rate);

// A sound server takes frames in blocks of its own (PipeWire's quantum, up
// to 2048 frames at 44100 Hz by default), all at once each cycle.
inline constexpr Frames kLargestServerBlock = 2048;

// The largest server block in frames at the sound's rate.
Frames LargestServerBlock(unsigned rate);

// Whether a server runs at rate by default (44100 or 48000 Hz). Its blocks
// are then powers of two of the sound's own frames, which the largest
// block is a multiple of; a sound at another rate is resampled, and its
// blocks have no such multiple.
bool AtServerRate(unsigned rate);

// What a server's resampler holds back of a sound at rate until more
// follows: silence this long after the last frame lets it out.
Frames ResamplerFrames(unsigned rate);

}  // namespace chime

#endif  // CHIME_SOUND_FRAMES_H_
