// Where each sound of a storm (many players started at once, each with a
// noise of its own) lies in a sink's monitor recording, and whether each was
// heard whole: the servers mix these quiet noises by exact sums, so the
// recording minus every sound at its place is silence when all went well.
#ifndef CHIME_TESTS_SUPPORT_STORM_LOCATOR_H_
#define CHIME_TESTS_SUPPORT_STORM_LOCATOR_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace chime::testing_support {

// The loudest sample of a storm's noise: 64 of them summed stay under 2^14,
// where every server's mix and conversion back to 16 bits is exact.
inline constexpr int kStormAmplitude = 150;

// frames samples of the noise of sound index, the same for every call:
// uniform over -kStormAmplitude..-1 and 1..kStormAmplitude, never 0, so
// that a sound cut by even its last frame differs from a whole one.
std::vector<std::int16_t> StormNoise(int index, std::size_t frames);

// A run of a sound's frames heard in the recording: frames [first, last),
// frame n at the recording's frame offset + n.
struct HeardPart {
  std::size_t offset = 0;
  std::size_t first = 0;
  std::size_t last = 0;
};

inline constexpr std::size_t kNoFrame = static_cast<std::size_t>(-1);

struct SoundVerdict {
  std::size_t frames = 0;        // the sound's length
  std::vector<HeardPart> parts;  // by where they lie; empty: not heard
  // The first of its frames where the recording departs from it and the
  // difference is the sound's own (it correlates with the sound), or
  // where its parts stop following each other; kNoFrame when none.
  std::size_t departs = kNoFrame;
  // Whether a part reaches the recording's end short of the sound's.
  bool at_recording_end = false;

  bool Whole() const {
    return parts.size() == 1 && parts[0].first == 0 &&
           parts[0].last == frames && departs == kNoFrame;
  }
  // Every part the whole sound, and no departure.
  bool OnlyWholeCopies() const;
};

struct StormVerdict {
  std::vector<SoundVerdict> sounds;  // in the order given
  std::size_t recording_frames = 0;
  // Frames of the recording not equal to the sum of every copy found, and
  // the first of them (kNoFrame when none).
  std::size_t residual_frames = 0;
  std::size_t first_residual = kNoFrame;

  // Every sound heard whole, once, then silence.
  bool Clean() const;
};

// Finds each of sounds in recording (mono 16-bit frames) by
// cross-correlation, fits which of each copy's frames were heard (the run
// that most lowers what is left unexplained), searches what is left again
// for cut-off parts and further copies, and says what remains. About a second for 64 sounds of 300 ms
// over 10 s of recording.
StormVerdict LocateSounds(const std::vector<std::int16_t>& recording,
                          const std::vector<std::vector<std::int16_t>>& sounds);

// "heard whole from frame F", "cut at frame k of K (from frame F)",
// "heard 2 times, from frames F and G", "departs at frame j of K: ..."
// with the parts heard, or "not heard".
std::string Describe(const SoundVerdict& verdict);

// What is left of the recording once every copy found is taken away.
std::string DescribeResidual(const StormVerdict& verdict);

}  // namespace chime::testing_support

#endif  // CHIME_TESTS_SUPPORT_STORM_LOCATOR_H_
