/*
 * Pins the synthesizer's output to exact sample values, through the header and data of the one
 * image that the wav image module keeps. Tests call SynthesizeTone, mostly by way of Tone, then
 * copy the samples out of the current image and compare them with literal numbers, with another
 * tone or with an oscillator computed here. A call of the cached duration writes into the existing
 * image, whatever the format setting says by then, so tests in another format build the image
 * themselves before the tone. The fixture puts format and image back after each test.
 */
#include "tone/synthesizer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <limits>
#include <ostream>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "platform/memory.h"
#include "support/case_name.h"
#include "tone/wav_image.h"

namespace chime {
namespace {

using testing::PrintToString;
using testing_support::PrintedName;

// The waveform's number is the index, so the names must stand in the order of those numbers. The
// range check comes first because ExtremeCase and WaveCase hold plain integers.
const char* WaveformName(std::int32_t waveform) {
  const char* const kNames[] = {"Sine",     "Sawtooth",    "CurvedSawtooth",
                                "Square",   "Triangle",    "SineProduct",
                                "OctaveSum", "Noise",      "NoisySine"};
  return waveform >= 0 && waveform < 9 ? kNames[waveform] : "Unknown";
}

// NaN passes no ordered comparison, so it shows which way each limit is written.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInfinity = std::numeric_limits<float>::infinity();
// The single-precision value nearest to 2 pi, slightly above it. The reference oscillator needs
// this value and not the double, or its phases would drift away from the synthesizer's.
constexpr float kTwoPi = 6.2831854820251465f;

// The query builds nothing. std::get throws if the answer is not an image, and the pointer is null
// until a first build, so the helpers that read through it need an earlier tone or
// PrepareWavImage.
WavImage CurrentImage() {
  return std::get<WavImage>(PrepareWavImage(kImageQuery));
}

// The length the header claims, which need not match the block: after a tone of 0.125 s it is
// 11026, while 11024 bytes follow the header.
std::uint32_t RecordedDataLength() {
  return ReadLe32(CurrentImage() + kDataSizeOffset);
}

// Every 16-bit value behind the header of the current image.
std::vector<std::int16_t> Samples() {
  // The end comes from the block's size and not from the recorded length, so the loop stays inside
  // the allocation even where the header claims more.
  const WavImage image = CurrentImage();
  const std::int64_t size = BlockSize(image);
  std::vector<std::int16_t> samples;
  for (std::int64_t at = kWavHeaderSize; at + 2 <= size; at += 2) {
    samples.push_back(static_cast<std::int16_t>(ReadLe16(image + at)));
  }
  return samples;
}

// Meant for one-byte formats, where Samples would join two neighbours into one value. For data of
// odd length the pad byte is included.
std::vector<std::uint8_t> DataBytes() {
  const WavImage image = CurrentImage();
  return {image + kWavHeaderSize, image + BlockSize(image)};
}

// Returns a copy, so two tones can be compared although the second overwrites the first in a
// shared image. The samples are read as 16-bit values, so the image must have two bytes per
// sample. An end frequency of 0 means no sweep, and both fades are off.
std::vector<std::int16_t> Tone(float frequency, float duration,
                               std::int32_t waveform = Sine,
                               std::int32_t volume = 25,
                               float end_frequency = 0) {
  SynthesizeTone(kNewSoundId, frequency, duration, volume, end_frequency,
                 waveform, 0, 0);
  return Samples();
}

// The count must not exceed the number of samples, since the iterators are not checked. Tail has
// the same precondition.
std::vector<std::int16_t> Head(const std::vector<std::int16_t>& samples,
                               std::size_t count) {
  return {samples.begin(), samples.begin() + count};
}

std::vector<std::int16_t> Tail(const std::vector<std::int16_t>& samples,
                               std::size_t count) {
  return {samples.end() - count, samples.end()};
}

// An independent single-precision oscillator at 44100 Hz: the increment
// added after frame i comes from increment_after(i).
std::vector<std::int16_t> ReferenceSine(
    int frames, float amplitude,
    const std::function<float(int)>& increment_after) {
  // The phase is accumulated in single precision on purpose: its rounding errors add up over
  // thousands of frames, and an exact phase would give other samples near the end. Only the sine
  // itself is taken in double.
  std::vector<std::int16_t> samples;
  float phase = 0;
  for (int i = 0; i < frames; ++i) {
    // nearbyint follows the current rounding mode, by default to nearest with ties to even.
    samples.push_back(static_cast<std::int16_t>(
        std::nearbyint(std::sin(double{phase}) * amplitude)));
    phase = phase + increment_after(i);
    // The comparison is strict, so a phase of exactly 2 pi is kept for one frame, as the square
    // wave test also expects.
    if (phase > kTwoPi) phase = phase - kTwoPi;
  }
  return samples;
}

// The amplitude is volume 25 of 100: 32767 * 0.25 = 8191.75. Each frame's frequency is computed
// afresh from its index instead of being summed, then narrowed to float before it becomes an
// increment, since the order of roundings affects the samples.
std::vector<std::int16_t> ReferenceSweep(int frames, float start, float step) {
  return ReferenceSine(frames, 8191.75f, [=](int i) {
    const auto current = static_cast<float>(i * double{step} + start);
    return static_cast<float>(double{current} / 44100 * kTwoPi);
  });
}

// Marks a header field that only a build writes, so a rebuild shows.
void MarkImage() { WriteLe32(CurrentImage() + kRiffSizeOffset, 0xDEADBEEF); }
// False as soon as a build has written the real size over the mark.
bool StillMarked() {
  return ReadLe32(CurrentImage() + kRiffSizeOffset) == 0xDEADBEEF;
}

// Module state outlives each test: the format is put back, and an image is
// rebuilt in it, since a later call of the same duration would reuse an
// image of another format.
class SynthesizerTest : public testing::Test {
 protected:
  // The format must be set first, because the build takes whatever format is set at that moment.
  // Calling PrepareWavImage with a duration rebuilds even if that duration is already cached.
  void TearDown() override {
    WavFormat(44100, 2, 1);
    PrepareWavImage(kShortestDuration);
  }
};

// 0.2 s at 44100 Hz is 8820 frames, or 17640 bytes. 440 Hz makes exactly 88 cycles in that time,
// so nothing is snapped and the increment is 440 / 44100 * 2 pi = 0.0626894. Frame 1 is then
// sin(0.0626894) * 8191.75 = 513.2, stored as 513.
TEST_F(SynthesizerTest, ToneCommandCall) {
  const std::vector<std::int16_t> samples = Tone(440, 0.2f);
  EXPECT_EQ(RecordedDataLength(), 17640u);
  ASSERT_EQ(samples.size(), 8820u);
  EXPECT_EQ(Head(samples, 5),
            (std::vector<std::int16_t>{0, 513, 1024, 1532, 2033}));
  // The last frame lies one increment before a full cycle, ideally at -513. The accumulated
  // rounding of the phase moves it to -517.
  EXPECT_EQ(Tail(samples, 3), (std::vector<std::int16_t>{-1535, -1028, -517}));
  EXPECT_EQ(samples, ReferenceSine(8820, 8191.75f,
                                   [](int) { return 0.06268937885761261f; }));
}

// same_as is the frequency left after limiting and after rounding to whole cycles over the
// duration.
struct SnapCase {
  float frequency;
  float duration;
  float same_as;
};

void PrintTo(const SnapCase& c, std::ostream* out) {
  *out << c.frequency << " Hz for " << c.duration << " s plays as "
       << c.same_as << " Hz";
}

class SynthesizerSnapTest : public SynthesizerTest,
                            public testing::WithParamInterface<SnapCase> {};

// A tone is given a whole number of cycles. 440.2 Hz for 0.2 s would be 88.04 cycles, which
// becomes 88, or 440 Hz; 1000.5 Hz for 1 s becomes 1001 cycles. The comparison covers whole tones,
// so even a small difference in the increment would show up.
TEST_P(SynthesizerSnapTest, PlaysLikeTheSnappedFrequency) {
  const SnapCase& c = GetParam();
  const std::vector<std::int16_t> expected = Tone(c.same_as, c.duration);
  EXPECT_EQ(Tone(c.frequency, c.duration), expected);
}

// Halves of a cycle round away from zero; the limits are 20 Hz and one
// below half the rate, and NaN and infinities fall to one of them.
INSTANTIATE_TEST_SUITE_P(
    Frequencies, SynthesizerSnapTest,
    testing::Values(SnapCase{1000.5f, 1.0f, 1001},
                    SnapCase{1000.4f, 1.0f, 1000}, SnapCase{440.2f, 0.2f, 440},
                    SnapCase{5, 0.1f, 20}, SnapCase{0, 0.1f, 20},
                    SnapCase{-7, 0.1f, 20}, SnapCase{-kInfinity, 0.1f, 20},
                    SnapCase{30000, 1.0f, 22049}, SnapCase{kNaN, 1.0f, 22049},
                    SnapCase{kInfinity, 1.0f, 22049}),
    PrintedName<SnapCase>);

TEST_F(SynthesizerTest, NearHalfTheRate) {
  // 2204.9 cycles round to 2205, and 22049.5 to 22050: exactly half the
  // rate, every sine at 0.
  for (const float frequency : {30000.0f, kNaN}) {
    for (const std::int16_t sample : Tone(frequency, 0.1f)) {
      ASSERT_EQ(sample, 0);
    }
  }
  for (const std::int16_t sample : Tone(22049.5f, 1.0f)) ASSERT_EQ(sample, 0);
  // Over a full second the limit of 22049 Hz is already a whole number of cycles. Each increment
  // falls 2 pi / 44100 short of pi, so frame i is about 1.167 * i with alternating sign: 1.17,
  // -2.33 and 3.50 are stored as 1, -2 and 4.
  EXPECT_EQ(Head(Tone(30000, 1.0f), 7),
            (std::vector<std::int16_t>{0, 1, -2, 4, -5, 6, -7}));
}

class SynthesizerShortDurationTest : public SynthesizerTest,
                                     public testing::WithParamInterface<float> {
};

// Durations below the shortest, and NaN, are raised to 0.1 s: 4410 frames of two bytes make 8820,
// and the header's 44 bytes bring the block to 8864.
TEST_P(SynthesizerShortDurationTest, LastsOneTenthSecond) {
  const std::vector<std::int16_t> expected = Tone(1000, 0.1f);
  EXPECT_EQ(Tone(1000, GetParam()), expected);
  EXPECT_EQ(RecordedDataLength(), 8820u);
  EXPECT_EQ(BlockSize(CurrentImage()), 8864);
}

INSTANTIATE_TEST_SUITE_P(Durations, SynthesizerShortDurationTest,
                         testing::Values(0.0f, -0.0f, -1.0f, 0.05f, kNaN,
                                         -kInfinity),
                         PrintedName<float>);

TEST_F(SynthesizerTest, VolumeIsLimited) {
  // Volume 150 is cut to 100. A square shows this directly, since its samples sit at plus or minus
  // the full amplitude; at 1000 Hz no frame here lands exactly on pi, where the square would be 0.
  for (const std::int16_t sample : Tone(1000, 0.1f, Square, 150)) {
    ASSERT_EQ(std::abs(sample), 32767);
  }
  for (const std::int16_t sample : Tone(1000, 0.2f, Sine, -5)) {
    ASSERT_EQ(sample, 0);
  }
  // One-byte samples are unsigned with their middle at 128, so silence is 128 here and not 0.
  WavFormat(44100, 1, 1);
  PrepareWavImage(0.3f);
  SynthesizeTone(kNewSoundId, 1000, 0.3f, -5, 0, Sine, 0, 0);
  for (const std::uint8_t byte : DataBytes()) ASSERT_EQ(byte, 128);
}

TEST_F(SynthesizerTest, SquareIsZeroAtExactlyPiAndTwoPiDoesNotWrap) {
  // A quarter-cycle increment lands on pi and on 2 pi exactly; a phase of
  // 2 pi stays, so that frame is still in the lower half.
  EXPECT_EQ(Head(Tone(11025, 1.0f, Square), 5),
            (std::vector<std::int16_t>{8192, 8192, 0, -8192, -8192}));
  // Half a cycle at 1000 Hz lasts about 22 frames, so the first four all lie in the upper half.
  // Their value is 8191.75 rounded up.
  EXPECT_EQ(Head(Tone(1000, 0.1f, Square), 4),
            (std::vector<std::int16_t>{8192, 8192, 8192, 8192}));
}

// The length of first decides how many samples are compared.
struct WaveCase {
  std::int32_t waveform;
  std::vector<std::int16_t> first;
};

void PrintTo(const WaveCase& c, std::ostream* out) {
  *out << WaveformName(c.waveform) << " starts " << PrintToString(c.first);
}

class SynthesizerWaveformTest : public SynthesizerTest,
                                public testing::WithParamInterface<WaveCase> {};

TEST_P(SynthesizerWaveformTest, FirstSamplesAt1000Hz) {
  const WaveCase& c = GetParam();
  EXPECT_EQ(Head(Tone(1000, 0.1f, c.waveform), c.first.size()), c.first);
}

INSTANTIATE_TEST_SUITE_P(
    Waveforms, SynthesizerWaveformTest,
    testing::Values(WaveCase{Sine, {0, 1163, 2303, 3396, 4420, 5354}},
                    WaveCase{Sawtooth, {0, 372, 743, 1115}},
                    WaveCase{CurvedSawtooth, {0, 0, 4, 16, 38, 77}},
                    WaveCase{Triangle, {0, 743, 1486, 2229}},
                    WaveCase{SineProduct, {0, -2961, -5510, -7306}},
                    WaveCase{OctaveSum, {0, 3505, 6296, 7862}}),
    [](const testing::TestParamInfo<WaveCase>& info) {
      // GoogleTest accepts only letters, digits and underscores in these names and needs them
      // distinct, so each waveform may appear once in the list.
      return std::string(WaveformName(info.param.waveform));
    });

// A quarter cycle per frame meets the corners of the wave: zero, crest, zero, trough, and zero
// again at 2 pi.
TEST_F(SynthesizerTest, TriangleStartsAtTheQuarterPhase) {
  EXPECT_EQ(Head(Tone(11025, 1.0f, Triangle), 5),
            (std::vector<std::int16_t>{0, 8192, 0, -8192, 0}));
}

TEST_F(SynthesizerTest, NoiseStaysWithinTheAmplitudeAndVaries) {
  const std::vector<std::int16_t> first = Tone(1000, 0.5f, Noise);
  // Half a second has 22050 samples, so about 5512 are expected on each side. The standard
  // deviation is near 64, which puts the limit of 4000 far out of reach of chance.
  int positive = 0;
  int negative = 0;
  for (const std::int16_t sample : first) {
    ASSERT_LE(std::abs(sample), 8192);
    positive += sample > 4096;
    negative += sample < -4096;
  }
  // Uniform noise puts about a quarter of its samples beyond each half.
  EXPECT_GT(positive, 4000);
  EXPECT_GT(negative, 4000);
  // The second call reuses the image, but the random source has moved on, so the samples differ.
  EXPECT_NE(Tone(1000, 0.5f, Noise), first);
}

TEST_F(SynthesizerTest, NoisySineAtFullVolumeWrapsHighValuesToTheLowest) {
  // At 20 Hz the phase of frame i is close to 2 pi * 20 * i / 44100. Where
  // the sine exceeds 0.9 the state cannot fall below -2, so -32768 there
  // can only come from a value above 32767.
  const std::vector<std::int16_t> samples = Tone(20, 1.0f, NoisySine, 100);
  // How many samples wrap depends on the random draws, so the test asks for one at least and not
  // for a fixed count.
  int lowest_at_crest = 0;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const double phase = 2 * 3.141592653589793 * 20 * i / 44100;
    if (std::sin(phase) > 0.9 && samples[i] == -32768) ++lowest_at_crest;
  }
  EXPECT_GT(lowest_at_crest, 0);
}

TEST_F(SynthesizerTest, NoisySineAtTwoThirdsVolumeStaysInRange) {
  // The state stays below 3, so the peak is below 3 * 32767 * 0.66 / 2.
  for (const std::int16_t sample : Tone(20, 2.0f, NoisySine, 66)) {
    // The bound works out at 32439.3, below 32767, so no sample can wrap at this volume.
    ASSERT_LT(std::abs(sample), 32440);
  }
}

// The mean of 1500 Hz makes 1500 whole cycles in a second, so the end stays at 2000. The frequency
// then grows by 1000 / 44100 = 0.0226757 Hz a frame, and the sixth sample is already 5355 where
// the steady tone has 5354.
TEST_F(SynthesizerTest, SweepFrom1000To2000Hz) {
  const std::vector<std::int16_t> samples = Tone(1000, 1.0f, Sine, 25, 2000);
  EXPECT_EQ(Head(samples, 6),
            (std::vector<std::int16_t>{0, 1163, 2303, 3396, 4420, 5355}));
  EXPECT_EQ(samples, ReferenceSweep(44100, 1000, 0.022675737738609314f));
}

TEST_F(SynthesizerTest, SweepEndIsDerivedFromTheSnappedMean) {
  // 149.95 cycles at the mean round to 150: the end becomes 2000.
  const std::vector<std::int16_t> to_2000 = Tone(1000, 0.1f, Sine, 25, 2000);
  // The mean of 1499.5 Hz is snapped to 1500 and the start is kept, so the end becomes 2 * 1500 -
  // 1000 = 2000.
  EXPECT_EQ(Tone(1000, 0.1f, Sine, 25, 1999), to_2000);
  EXPECT_EQ(to_2000, ReferenceSweep(4410, 1000, 1000.0f / 4410));
  // An end of 5 Hz is limited to 20; the mean 510 is whole.
  EXPECT_EQ(Tone(1000, 0.1f, Sine, 25, 5),
            ReferenceSweep(4410, 1000, -0.2222222238779068f));
}

// These two ends count as no sweep, unlike an end of 5 Hz, which is raised to 20 and does sweep.
TEST_F(SynthesizerTest, NaNOrNegativeZeroEndGivesASteadyTone) {
  const std::vector<std::int16_t> steady = Tone(1000, 0.1f);
  EXPECT_EQ(Tone(1000, 0.1f, Sine, 25, kNaN), steady);
  EXPECT_EQ(Tone(1000, 0.1f, Sine, 25, -0.0f), steady);
}

// The fades are integers and not booleans, so that the cases can pass values such as -3 and 7.
struct FadeCase {
  std::int32_t fade_in;
  std::int32_t fade_out;
  std::vector<std::int16_t> first;
  std::vector<std::int16_t> last;
};

void PrintTo(const FadeCase& c, std::ostream* out) {
  *out << "fade in " << c.fade_in << ", fade out " << c.fade_out;
}

class SynthesizerFadeTest : public SynthesizerTest,
                            public testing::WithParamInterface<FadeCase> {};

// A square has constant magnitude, so its samples show the fade's factor directly. Over 4410
// frames a single fade changes by 8191.75 / 4410 = 1.86 a frame: 0, 1.86 and 3.72 are stored as 0,
// 2 and 4. With both fades the start is four times as steep, 7.43 a frame, which fits a factor of
// 4 * x * (1 - x).
TEST_P(SynthesizerFadeTest, ShapesASquareAt1000Hz) {
  const FadeCase& c = GetParam();
  SynthesizeTone(kNewSoundId, 1000, 0.1f, 25, 0, Square, c.fade_in, c.fade_out);
  const std::vector<std::int16_t> samples = Samples();
  ASSERT_EQ(samples.size(), 4410u);
  EXPECT_EQ(Head(samples, c.first.size()), c.first);
  EXPECT_EQ(Tail(samples, c.last.size()), c.last);
}

// Any nonzero flag switches its fade on.
INSTANTIATE_TEST_SUITE_P(
    Fades, SynthesizerFadeTest,
    testing::Values(FadeCase{1, 0, {0, 2, 4, 6, 7, 9}, {-8186, -8188, -8190}},
                    FadeCase{
                        0, -3, {8192, 8190, 8188, 8186, 8185}, {-6, -4, -2}},
                    FadeCase{7, 1, {0, 7, 15, 22, 30, 37}, {-22, -15, -7}}),
    PrintedName<FadeCase>);

TEST_F(SynthesizerTest, BothFadesPeakAtTheMiddleFrame) {
  SynthesizeTone(kNewSoundId, 1000, 0.1f, 25, 0, Square, 1, 1);
  const std::vector<std::int16_t> samples = Samples();
  // Frame 2205 comes after 50 whole cycles, where the rounding of the phase decides the sign, so
  // only the magnitude is compared.
  EXPECT_EQ(std::abs(samples[2205]), 8192);
  for (const std::int16_t sample : samples) ASSERT_LE(std::abs(sample), 8192);
}

TEST_F(SynthesizerTest, OneBytePerSample) {
  WavFormat(44100, 1, 1);
  // Needed because TearDown leaves a two-byte image of 0.1 s behind. The synthesizer would find
  // that duration cached and keep the old format.
  PrepareWavImage(0.1f);
  SynthesizeTone(kNewSoundId, 1000, 0.1f, 25, 0, Sine, 0, 0);
  EXPECT_EQ(RecordedDataLength(), 4410u);
  const std::vector<std::uint8_t> bytes = DataBytes();
  // The amplitude is 127 * 0.25 = 31.75 around 128. Frame 1 is 0.142 * 31.75 = 4.51 above the
  // middle, stored as 133.
  EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 5),
            (std::vector<std::uint8_t>{128, 133, 137, 141, 145}));
  for (const std::uint8_t byte : bytes) {
    ASSERT_GE(byte, 128 - 32);
    ASSERT_LE(byte, 128 + 32);
  }
}

TEST_F(SynthesizerTest, TwoChannelsRepeatEachSample) {
  const std::vector<std::int16_t> mono = Tone(1000, 0.1f);
  WavFormat(44100, 2, 2);
  // The mono tone left an image of this same duration, so without a build the stereo setting would
  // have no effect.
  PrepareWavImage(0.1f);
  const std::vector<std::int16_t> stereo = Tone(1000, 0.1f);
  EXPECT_EQ(RecordedDataLength(), 17640u);
  ASSERT_EQ(stereo.size(), 2 * mono.size());
  for (std::size_t i = 0; i < mono.size(); ++i) {
    ASSERT_EQ(stereo[2 * i], mono[i]) << "frame " << i;
    ASSERT_EQ(stereo[2 * i + 1], mono[i]) << "frame " << i;
  }

  WavFormat(44100, 1, 2);
  PrepareWavImage(0.1f);
  SynthesizeTone(kNewSoundId, 1000, 0.1f, 25, 0, Sine, 0, 0);
  const std::vector<std::uint8_t> bytes = DataBytes();
  ASSERT_EQ(bytes.size(), 8820u);
  // Index 2 is the first channel of frame 1, the same 133 as in the mono test.
  EXPECT_EQ(bytes[2], 133);
  for (std::size_t i = 0; i < bytes.size(); i += 2) {
    ASSERT_EQ(bytes[i], bytes[i + 1]) << "frame " << i / 2;
  }
}

// The tone asks for the cached duration, so it is written at 44100 Hz with two bytes per sample
// although the setting has changed: 4410 frames take 8820 bytes, and the second sample is the
// usual 1163.
TEST_F(SynthesizerTest, FormatComesFromTheImageNotTheSetting) {
  PrepareWavImage(0.1f);
  WavFormat(11025, 1, 1);
  const std::vector<std::int16_t> samples = Tone(1000, 0.1f);
  EXPECT_EQ(RecordedDataLength(), 8820u);
  EXPECT_EQ(Head(samples, 3), (std::vector<std::int16_t>{0, 1163, 2303}));
}

TEST_F(SynthesizerTest, UnknownWaveformRecordsLengthButWritesNoSample) {
  for (const std::int32_t waveform :
       {9, -1, std::numeric_limits<std::int32_t>::min()}) {
    // The build records 11024 bytes; the synthesizer's own count is 11026.
    PrepareWavImage(0.125f);
    // The build in each round restores a silent image, so a nonzero sample could only come from
    // this call. The return value of 0 is also what a tone of too great a length gives.
    EXPECT_EQ(SynthesizeTone(kNewSoundId, 440, 0.125f, 25, 0, waveform, 0, 0),
              0);
    EXPECT_EQ(RecordedDataLength(), 11026u);
    for (const std::int16_t sample : Samples()) ASSERT_EQ(sample, 0);
  }
}

TEST_F(SynthesizerTest, EighthSecondClaimsTwoBytesMoreThanTheBlockHolds) {
  const std::vector<std::int16_t> samples = Tone(440, 0.125f);
  EXPECT_EQ(RecordedDataLength(), 11026u);
  EXPECT_EQ(BlockSize(CurrentImage()), 11068);
  ASSERT_EQ(samples.size(), 5512u);
  // The build fills the image with zeros, so a nonzero last sample shows that the tone reaches the
  // end of the block.
  EXPECT_NE(samples.back(), 0);
}

TEST_F(SynthesizerTest, SameDurationReusesTheImage) {
  Tone(440, 0.3f);
  MarkImage();
  const std::vector<std::int16_t> second = Tone(1000, 0.3f, Square);
  EXPECT_TRUE(StillMarked());
  // The mark is intact but the first sample is the square's and not the sine's 0: the header was
  // kept while the samples were replaced.
  EXPECT_EQ(second[0], 8192);
  Tone(440, 0.31f);
  EXPECT_FALSE(StillMarked());
}

// Asking for 10 s matches the cached duration, so a test of the duration alone would conclude that
// an image exists. The synthesizer has to notice the missing image too. 10 s of 16-bit mono are
// 882000 bytes.
TEST(SynthesizerDeathTest, FirstCallOfTenSecondsBuildsAnImage) {
  // The cached duration starts at 10 with no image; only a fresh process
  // shows that.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child reports through its exit code. The null check must come first, since
  // RecordedDataLength reads through the pointer.
  EXPECT_EXIT(
      {
        SynthesizeTone(kNewSoundId, 440, 10.0f, 25, 0, Sine, 0, 0);
        std::exit(CurrentImage() != nullptr && RecordedDataLength() == 882000
                      ? 0
                      : 1);
      },
      testing::ExitedWithCode(0), "");
}

class SynthesizerTooLongTest : public SynthesizerTest,
                               public testing::WithParamInterface<float> {};

// Each check catches a different side effect: the mark a rebuild at the same address, the block
// count an allocation left behind, and the samples a tone written into the old image. 30000 s
// would need about 2.6e9 bytes, more than 2^31 - 1.
TEST_P(SynthesizerTooLongTest, MakesNoSoundAndBuildsNothing) {
  const std::vector<std::int16_t> before = Tone(440, 0.2f);
  MarkImage();
  const WavImage image = CurrentImage();
  const std::size_t blocks = BlockCount();
  EXPECT_EQ(SynthesizeTone(kNewSoundId, 440, GetParam(), 25, 0, Sine, 0, 0), 0);
  EXPECT_EQ(CurrentImage(), image);
  EXPECT_EQ(BlockCount(), blocks);
  EXPECT_TRUE(StillMarked());
  EXPECT_EQ(RecordedDataLength(), 17640u);
  EXPECT_EQ(Samples(), before);
}

INSTANTIATE_TEST_SUITE_P(Durations, SynthesizerTooLongTest,
                         testing::Values(kInfinity, 1.0e9f, 30000.0f,
                                         std::numeric_limits<float>::max()),
                         PrintedName<float>);

// The single fade value is passed for both fades.
struct ExtremeCase {
  float frequency;
  std::int32_t volume;
  float end_frequency;
  std::int32_t waveform;
  std::int32_t fade;
};

void PrintTo(const ExtremeCase& c, std::ostream* out) {
  *out << WaveformName(c.waveform) << " from " << c.frequency << " Hz to "
       << c.end_frequency << " Hz, volume " << c.volume << ", fades "
       << c.fade;
}

class SynthesizerExtremeTest : public SynthesizerTest,
                               public testing::WithParamInterface<ExtremeCase> {
};

// Run under the sanitizers, these show that no real meets an unchecked
// integer conversion.
TEST_P(SynthesizerExtremeTest, StaysWithinRange) {
  const ExtremeCase& c = GetParam();
  SynthesizeTone(kNewSoundId, c.frequency, 0.1f, c.volume, c.end_frequency,
                 c.waveform, c.fade, c.fade);
  // The length depends on the duration alone, so no frequency, volume or fade may change it.
  EXPECT_EQ(RecordedDataLength(), 8820u);
  for (const std::int16_t sample : Samples()) {
    // NoisySine may wrap to -32768. std::abs works on int here, so its magnitude of 32768 is
    // representable.
    ASSERT_LE(std::abs(sample), c.waveform == NoisySine ? 32768 : 32767);
  }
}

constexpr std::int32_t kMaxInt = std::numeric_limits<std::int32_t>::max();
constexpr std::int32_t kMinInt = std::numeric_limits<std::int32_t>::min();

// The cases pair each waveform with inputs at the edges of their types. 1e-40 is a subnormal
// number, tiny but not zero, and 22049 to 20 Hz runs down nearly the whole permitted range.
INSTANTIATE_TEST_SUITE_P(
    Inputs, SynthesizerExtremeTest,
    testing::Values(ExtremeCase{kNaN, kMaxInt, kNaN, Sine, 1},
                    ExtremeCase{kInfinity, kMinInt, kInfinity, Sawtooth,
                                kMinInt},
                    ExtremeCase{-kInfinity, 50, -kInfinity, CurvedSawtooth, 1},
                    ExtremeCase{1e30f, 100, -1e30f, Triangle, kMaxInt},
                    ExtremeCase{kNaN, 100, 1e-40f, SineProduct, 1},
                    ExtremeCase{22049, 100, 20, OctaveSum, 0},
                    ExtremeCase{20, kMaxInt, kInfinity, Noise, 1},
                    ExtremeCase{kInfinity, kMaxInt, kNaN, NoisySine, 1}),
    PrintedName<ExtremeCase>);

}  // namespace
}  // namespace chime
