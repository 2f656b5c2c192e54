// The tone command end to end: the program's capture must hold exactly the
// samples the synthesizer writes for the same frequency and duration.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <ostream>
#include <string>
#include <variant>
#include <vector>

#include "e2e/tone_bytes.h"
#include "platform/memory.h"
#include "support/case_name.h"
#include "support/harness.h"
#include "tone/synthesizer.h"
#include "tone/wav_image.h"

namespace chime::testing_support {
namespace {

RunResult Play(const CaptureHome& home, const std::vector<std::string>& args) {
  RunOptions options;
  options.env = home.Env();
  return RunProgram(args, options);
}

std::int16_t SampleAt(const std::vector<std::uint8_t>& bytes, size_t i) {
  return static_cast<std::int16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
}

TEST(ToneCommandTest, PlaysTheSynthesizedSamples) {
  CaptureHome home;
  ExpectQuietSuccess(Play(home, {"play", "tone", "440,200"}));
  const std::vector<std::uint8_t> captured = home.Captured();
  const std::vector<std::uint8_t> tone = ToneCommandBytes(440.0f, 0.2f);
  ASSERT_EQ(tone.size(), 17640u);
  ASSERT_TRUE(IsDataThenSilence(captured, tone));
  const std::vector<std::int16_t> first{0, 513, 1024, 1532, 2033};
  for (size_t i = 0; i < first.size(); ++i) {
    EXPECT_EQ(SampleAt(captured, i), first[i]);
  }
  EXPECT_EQ(SampleAt(captured, 8819), -517);
}

struct ToneRun {
  std::vector<std::string> args;
  float frequency;
  float duration;
  size_t bytes;
};

void PrintTo(const ToneRun& run, std::ostream* out) {
  *out << testing::PrintToString(run.args) << " -> " << run.frequency
       << " Hz, " << run.duration << " s, " << run.bytes << " bytes";
}

class ToneRunTest : public testing::TestWithParam<ToneRun> {};

TEST_P(ToneRunTest, CaptureMatches) {
  CaptureHome home;
  ExpectQuietSuccess(Play(home, GetParam().args));
  const std::vector<std::uint8_t> tone =
      ToneCommandBytes(GetParam().frequency, GetParam().duration);
  EXPECT_EQ(tone.size(), GetParam().bytes);
  EXPECT_TRUE(IsDataThenSilence(home.Captured(), tone));
}

INSTANTIATE_TEST_SUITE_P(
    CommandLines, ToneRunTest,
    testing::Values(
        ToneRun{{"PLAY", "TONE", "1e3,5e2"}, 1000.0f, 0.5f, 44100},
        // The limits turn nothing into 20 Hz for 0.1 s.
        ToneRun{{"play", "tone"}, 0.0f, 0.0f, 8820},
        ToneRun{{"Play", "Tone", "440", ",", "200"}, 440.0f, 0.2f, 17640},
        ToneRun{{"play", "tone", "\"440 , 100 , 200\""}, 440.0f, 0.2f, 17640},
        // The recorded length claims 2 bytes past the image: only the
        // whole frames that exist are played.
        ToneRun{{"play", "tone", "1000,125"}, 1000.0f, 0.125f, 11024}),
    PrintedName<ToneRun>);

TEST(ToneCommandTest, TooLongADurationPlaysNothingAndEndsAtOnce) {
  CaptureHome home;
  for (const char* text : {"440,1e30", "440,+INFINITY", "440,1e10"}) {
    const RunResult run = Play(home, {"play", "tone", text});
    ExpectQuietSuccess(run);
    EXPECT_LT(run.seconds, 2.0) << text;
  }
  EXPECT_TRUE(home.Captured().empty());
}

}  // namespace
}  // namespace chime::testing_support
