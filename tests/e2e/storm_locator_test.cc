// The storm test's judge (tests/support/storm_locator.h) on mixes made here,
// summed as a server mixes them: 64 noises started within 70 ms of each
// other, some of them cut, missing, played twice or with a block repeated,
// must each be found where they are and told apart.
#include "support/storm_locator.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <ostream>
#include <string>
#include <vector>

namespace chime::testing_support {
namespace {

constexpr int kSounds = 64;
constexpr std::size_t kFrames = 13230;  // 300 ms at 44100 Hz
constexpr std::size_t kBlock = 256;     // what a server glitches by
// How far the fit of a repeated block's edges may stray: a frame past it
// that happens to lie near the sound's own stays within the fit.
constexpr std::size_t kEdgeSlack = 16;

enum class Fault { kCut, kMissing, kDoubled, kBlockRepeated };

struct SoundFault {
  int sound;
  Fault fault;
  std::size_t at;  // kCut: frames heard; kDoubled: the second copy's delay;
                   // kBlockRepeated: the block's first frame
};

struct Case {
  const char* name;
  std::vector<SoundFault> faults;
  std::size_t seconds = 3;  // of recording
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

std::vector<SoundFault> ManyCutAndMissing() {
  std::vector<SoundFault> faults;
  for (int i = 1; i < kSounds; i += 3) {
    faults.push_back({i, Fault::kCut, 4410 + 13 * static_cast<std::size_t>(i)});
  }
  for (int i = 2; i < kSounds; i += 3) faults.push_back({i, Fault::kMissing, 0});
  return faults;
}

const Case kCases[] = {
    {"Whole", {}},
    {"WholeOverTenSeconds", {}, 10},
    {"OneCut", {{5, Fault::kCut, 4410}}},
    {"OneCutByItsLastFrame", {{11, Fault::kCut, kFrames - 1}}},
    {"OneMissing", {{7, Fault::kMissing, 0}}},
    {"OneDoubled", {{3, Fault::kDoubled, 40000}}},
    {"OneBlockRepeated", {{9, Fault::kBlockRepeated, 6000}}},
    {"ManyCutAndMissing", ManyCutAndMissing()},
};

// Where sound i starts: all within 70 ms, as processes started at once.
std::size_t OffsetOf(int i) {
  return 1000 + static_cast<std::size_t>(i * 997 % 3100);
}

class StormLocatorTest : public testing::TestWithParam<Case> {};

TEST_P(StormLocatorTest, FindsEachSoundAndWhatWasHeardOfIt) {
  const Case& c = GetParam();
  std::map<int, SoundFault> faults;
  for (const SoundFault& f : c.faults) faults[f.sound] = f;
  std::vector<std::vector<std::int16_t>> sounds;
  std::vector<std::int32_t> mix(44100 * c.seconds);
  auto add = [&](const std::vector<std::int16_t>& s, std::size_t from,
                 std::size_t to, std::size_t at) {
    for (std::size_t n = from; n < to; ++n) mix[at + n - from] += s[n];
  };
  for (int i = 0; i < kSounds; ++i) {
    sounds.push_back(StormNoise(i, kFrames));
    const std::vector<std::int16_t>& s = sounds.back();
    const std::size_t o = OffsetOf(i);
    const auto fault = faults.find(i);
    if (fault == faults.end()) {
      add(s, 0, kFrames, o);
      continue;
    }
    const std::size_t at = fault->second.at;
    switch (fault->second.fault) {
      case Fault::kCut:
        add(s, 0, at, o);
        break;
      case Fault::kMissing:
        break;
      case Fault::kDoubled:
        add(s, 0, kFrames, o);
        add(s, 0, kFrames, o + at);
        break;
      case Fault::kBlockRepeated:
        add(s, 0, at + kBlock, o);
        add(s, at, kFrames, o + at + kBlock);
        break;
    }
  }
  std::vector<std::int16_t> recording;
  for (const std::int32_t v : mix) {
    ASSERT_LT(std::abs(v), 1 << 14) << "the mix would not be exact";
    recording.push_back(static_cast<std::int16_t>(v));
  }

  const auto started = std::chrono::steady_clock::now();
  const StormVerdict verdict = LocateSounds(recording, sounds);
  RecordProperty(
      "locate_ms",
      std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::steady_clock::now() - started)
                         .count()));

  ASSERT_EQ(verdict.sounds.size(), sounds.size());
  EXPECT_EQ(verdict.Clean(), c.faults.empty()) << DescribeResidual(verdict);
  bool repeated_block = false;
  for (int i = 0; i < kSounds; ++i) {
    const SoundVerdict& v = verdict.sounds[i];
    const std::size_t o = OffsetOf(i);
    SCOPED_TRACE("sound " + std::to_string(i) + ": " + Describe(v));
    const auto fault = faults.find(i);
    if (fault == faults.end()) {
      EXPECT_TRUE(v.Whole());
      ASSERT_EQ(v.parts.size(), 1u);
      EXPECT_EQ(v.parts[0].offset, o);
      continue;
    }
    const std::size_t at = fault->second.at;
    switch (fault->second.fault) {
      case Fault::kCut:
        ASSERT_EQ(v.parts.size(), 1u);
        EXPECT_EQ(v.parts[0].offset, o);
        EXPECT_EQ(v.parts[0].first, 0u);
        EXPECT_EQ(v.parts[0].last, at);
        EXPECT_EQ(v.departs, kNoFrame);
        EXPECT_EQ(Describe(v), "cut at frame " + std::to_string(at) +
                                   " of 13230 (from frame " +
                                   std::to_string(o) + ")");
        break;
      case Fault::kMissing:
        EXPECT_TRUE(v.parts.empty());
        EXPECT_EQ(Describe(v), "not heard");
        break;
      case Fault::kDoubled:
        EXPECT_FALSE(v.Whole());
        EXPECT_TRUE(v.OnlyWholeCopies());
        ASSERT_EQ(v.parts.size(), 2u);
        EXPECT_EQ(v.parts[0].offset, o);
        EXPECT_EQ(v.parts[1].offset, o + at);
        break;
      case Fault::kBlockRepeated:
        repeated_block = true;
        EXPECT_FALSE(v.Whole());
        ASSERT_EQ(v.parts.size(), 2u);
        EXPECT_NEAR(static_cast<double>(v.departs),
                    static_cast<double>(at + kBlock), kEdgeSlack);
        EXPECT_EQ(v.parts[1].offset, o + kBlock);
        break;
    }
  }
  // A repeated block's edges may be fitted a few frames off, which leaves
  // those frames in the residual; every other mix is explained exactly.
  if (!repeated_block) {
    EXPECT_EQ(verdict.residual_frames, 0u) << DescribeResidual(verdict);
  } else {
    EXPECT_LE(verdict.residual_frames, 2 * kEdgeSlack)
        << DescribeResidual(verdict);
  }
}

INSTANTIATE_TEST_SUITE_P(Mixes, StormLocatorTest, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& info) {
                           return std::string(info.param.name);
                         });

// Something in the recording that is none of the sounds is left in the
// residual and fails the verdict, though every sound is whole.
TEST(StormLocatorTest, ForeignSoundIsLeftInTheResidual) {
  std::vector<std::vector<std::int16_t>> sounds = {StormNoise(0, kFrames),
                                                   StormNoise(1, kFrames)};
  const std::vector<std::int16_t> foreign = StormNoise(99, 500);
  std::vector<std::int16_t> recording(44100);
  for (std::size_t n = 0; n < kFrames; ++n) recording[100 + n] = sounds[0][n];
  for (std::size_t n = 0; n < kFrames; ++n) {
    recording[200 + n] = static_cast<std::int16_t>(recording[200 + n] + sounds[1][n]);
  }
  for (std::size_t n = 0; n < foreign.size(); ++n) {
    recording[30000 + n] = foreign[n];
  }
  const StormVerdict verdict = LocateSounds(recording, sounds);
  EXPECT_TRUE(verdict.sounds[0].Whole()) << Describe(verdict.sounds[0]);
  EXPECT_TRUE(verdict.sounds[1].Whole()) << Describe(verdict.sounds[1]);
  EXPECT_FALSE(verdict.Clean());
  EXPECT_EQ(verdict.residual_frames, foreign.size());
  EXPECT_EQ(verdict.first_residual, 30000u);
}

}  // namespace
}  // namespace chime::testing_support
