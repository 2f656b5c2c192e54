/*
 * Checks how typed words become an upper-cased argument table, and how a command and a tone's
 * frequency and duration are read from it. Each case goes through TableOf, which installs the
 * words as the argument source and collects them again, so no test depends on the words an earlier
 * one left behind.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "command/argument_table.h"
#include "command/commands.h"
#include "platform/arguments.h"
#include "support/case_name.h"

namespace chime {
namespace {

using testing::PrintToString;
using testing_support::PrintedName;

ArgumentTable TableOf(std::vector<std::string> words) {
  // Takes the program name's place, so the first typed word lands at index 1.
  words.insert(words.begin(), "chime");
  // CollectArguments takes no parameter, so the source has to be set before it runs.
  SetArgumentSource(std::move(words));
  return CollectArguments();
}

struct RecognitionCase {
  std::vector<std::string> words;
  Command command;
};

void PrintTo(const RecognitionCase& c, std::ostream* out) {
  // Indexed by the Command value, so the order must match the enum and a new command needs a name
  // here.
  const char* const kNames[] = {"none", "tone", "wav"};
  *out << PrintToString(c.words) << " -> "
       << kNames[static_cast<int>(c.command)];
}

class RecognitionTest : public testing::TestWithParam<RecognitionCase> {};

TEST_P(RecognitionTest, RecognizesExactWordsAfterUpperCasing) {
  EXPECT_EQ(RecognizeCommand(TableOf(GetParam().words)), GetParam().command);
}

// Words are neither trimmed nor split: " WAV" and the single word "PLAY\tWAV" both fail. Quotes
// vanish even inside a word, so W"A"V still counts as WAV.
INSTANTIATE_TEST_SUITE_P(
    CommandLines, RecognitionTest,
    testing::Values(
        RecognitionCase{{}, Command::kNone},
        RecognitionCase{{"play"}, Command::kNone},
        RecognitionCase{{"play", "wav", "beep.wav"}, Command::kWav},
        RecognitionCase{{"Play", "Wav"}, Command::kWav},
        RecognitionCase{{"PLAY", "TONE", "440,200"}, Command::kTone},
        RecognitionCase{{"play", "tone"}, Command::kTone},
        RecognitionCase{{"PLAYWAV"}, Command::kNone},
        RecognitionCase{{"PLAY", "WAVE"}, Command::kNone},
        RecognitionCase{{"PLAY", "WAV2"}, Command::kNone},
        RecognitionCase{{"PLAY", " WAV"}, Command::kNone},
        RecognitionCase{{"PLAY\tWAV", "x"}, Command::kNone},
        RecognitionCase{{"\"PLAY\"", "W\"A\"V"}, Command::kWav},
        RecognitionCase{{"TONE", "PLAY"}, Command::kNone},
        RecognitionCase{{"stop", "wav"}, Command::kNone}),
    PrintedName<RecognitionCase>);

TEST(ArgumentTableTest, UpperCasesAndStripsQuotes) {
  const ArgumentTable table =
      TableOf({"play", "wav", "\"/tmp/my dir/beep.wav\""});
  // Index 0 stays empty although the source begins with "chime".
  EXPECT_EQ(table[0], "");
  EXPECT_EQ(table[3], "/TMP/MY DIR/BEEP.WAV");
  EXPECT_EQ(table[4], "");
}

TEST(ArgumentTableTest, KeepsTenArgumentsAndIgnoresTheRest) {
  std::vector<std::string> words;
  for (int i = 1; i <= 11; ++i) words.push_back(std::string("a") + std::to_string(i));
  const ArgumentTable table = TableOf(words);
  for (int i = 1; i <= 10; ++i) EXPECT_EQ(table[i], std::string("A") + std::to_string(i));
  EXPECT_EQ(RecognizeCommand(table), Command::kNone);

  std::vector<std::string> many{"play", "tone", "440,200"};
  // Keeps the first three words and appends 997 fillers, so the command must survive a line far
  // longer than the table.
  many.resize(1000, "x");
  EXPECT_EQ(RecognizeCommand(TableOf(many)), Command::kTone);
}

struct ToneCase {
  std::vector<std::string> words;  // after PLAY TONE, as typed
  float frequency;
  // Seconds, while the typed number is in milliseconds: 200 gives 0.2.
  float duration;
};

void PrintTo(const ToneCase& c, std::ostream* out) {
  *out << PrintToString(c.words) << " -> " << c.frequency << " Hz, "
       << c.duration << " s";
}

class ToneSettingsTest : public testing::TestWithParam<ToneCase> {};

TEST_P(ToneSettingsTest, ReadsFrequencyAndDuration) {
  std::vector<std::string> words{"play", "tone"};
  words.insert(words.end(), GetParam().words.begin(), GetParam().words.end());
  const ToneSettings got = ToneSettingsFromTable(TableOf(words));
  EXPECT_EQ(got.frequency, GetParam().frequency);
  EXPECT_EQ(got.duration, GetParam().duration);
}

constexpr float kInf = std::numeric_limits<float>::infinity();

// Words are joined without a separator, so "440" "200" reads as 440200 with no duration. With two
// or more commas the duration follows the second: "440,100,200,300" gives 200 ms, and "440,200,"
// gives 0. The single-character case ends at 2 ms because only the first five words after PLAY
// TONE count, leaving "440,2".
INSTANTIATE_TEST_SUITE_P(
    Words, ToneSettingsTest,
    testing::Values(
        ToneCase{{"440,200"}, 440.0f, 0.2f},
        ToneCase{{"440,", "200"}, 440.0f, 0.2f},
        ToneCase{{"440", ",", "200"}, 440.0f, 0.2f},
        ToneCase{{"\"440 , 200\""}, 440.0f, 0.2f},
        ToneCase{{"440,100,200"}, 440.0f, 0.2f},
        ToneCase{{"440,100,200,300"}, 440.0f, 0.2f},
        ToneCase{{"440,200,"}, 440.0f, 0.0f},
        ToneCase{{"440", "200"}, 440200.0f, 0.0f},
        ToneCase{{"440"}, 440.0f, 0.0f},
        ToneCase{{",200"}, 0.0f, 0.2f},
        ToneCase{{}, 0.0f, 0.0f},
        ToneCase{{"1e3,5e2"}, 1000.0f, 0.5f},
        ToneCase{{"440.5,250"}, 440.5f, 0.25f},
        ToneCase{{"4", "4", "0", ",", "2", "0", "0"}, 440.0f, 0.002f},
        ToneCase{{"+Infinity,200"}, kInf, 0.2f},
        ToneCase{{"440,-200"}, 440.0f, -0.2f},
        ToneCase{{"440Hz,200ms"}, 440.0f, 0.2f},
        ToneCase{{"A440,200"}, 0.0f, 0.2f}),
    PrintedName<ToneCase>);

// Kept out of the table because NaN compares unequal to itself, so EXPECT_EQ could not pass.
TEST(ToneSettingsTest, NaNDurationStaysNaN) {
  EXPECT_TRUE(std::isnan(ToneSettingsFromTable(TableOf({"play", "tone",
                                                         "440,nan"}))
                             .duration));
}

}  // namespace
}  // namespace chime
