#include "platform/text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace chime {
namespace {

struct SplitCase {
  const char* line;
  std::vector<std::string> items;  // program name first
};

class SplitCommandLineTest : public testing::TestWithParam<SplitCase> {};

TEST_P(SplitCommandLineTest, CutsItems) {
  EXPECT_EQ(SplitCommandLine(GetParam().line), GetParam().items);
}

INSTANTIATE_TEST_SUITE_P(
    Rules, SplitCommandLineTest,
    testing::Values(
        SplitCase{"chime play wav a.wav", {"chime", "play", "wav", "a.wav"}},
        SplitCase{"chime   play    wav", {"chime", "play", "wav"}},
        SplitCase{"  chime play  ", {"chime", "play"}},
        SplitCase{"", {}},
        SplitCase{"   ", {}},
        // Only the space separates.
        SplitCase{"chime play\twav", {"chime", "play\twav"}},
        SplitCase{"chime \"my file.wav\"", {"chime", "my file.wav"}},
        // Text right after a closing quote begins the next item.
        SplitCase{"chime \"a b\"c", {"chime", "a b", "c"}},
        SplitCase{"chime \"\" x", {"chime", "", "x"}},
        SplitCase{"chime \"\"", {"chime", ""}},
        SplitCase{"chime \"a b", {"chime", "a b"}},
        // Inside an unquoted item a quote groups and is dropped.
        SplitCase{"chime a\"b c\"d e", {"chime", "ab cd", "e"}},
        SplitCase{"chime a\"b c", {"chime", "ab c"}},
        // No escapes: a backslash is an ordinary character.
        SplitCase{"chime a\\\"b c\\\" d", {"chime", "a\\b c\\", "d"}},
        SplitCase{"chime C:\\dir\\ x", {"chime", "C:\\dir\\", "x"}}));

struct UpperCaseCase {
  std::string text;
  std::string upper;
};

class UpperCaseTest : public testing::TestWithParam<UpperCaseCase> {};

TEST_P(UpperCaseTest, MapsOneToOne) {
  EXPECT_EQ(UpperCase(GetParam().text), GetParam().upper);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, UpperCaseTest,
    testing::Values(
        UpperCaseCase{"", ""}, UpperCaseCase{"play", "PLAY"},
        UpperCaseCase{"Beep-1_x.wav", "BEEP-1_X.WAV"},
        UpperCaseCase{"\xC3\xA9t\xC3\xA9", "\xC3\x89T\xC3\x89"},  // été
        UpperCaseCase{"\xC3\xBF", "\xC5\xB8"},                    // ÿ -> Ÿ
        UpperCaseCase{"\xCE\xB1\xCF\x89", "\xCE\x91\xCE\xA9"},    // αω
        UpperCaseCase{"\xD0\xB6", "\xD0\x96"},                    // ж
        // No one-to-one upper case: unchanged.
        UpperCaseCase{"\xC3\x9F", "\xC3\x9F"},                      // ß
        UpperCaseCase{"\xE2\x82\xAC", "\xE2\x82\xAC"},              // €
        UpperCaseCase{"\xF0\x9F\x8E\xB5", "\xF0\x9F\x8E\xB5"},      // 🎵
        // Invalid UTF-8 passes through byte for byte.
        UpperCaseCase{"a\xFF" "b", "A\xFF" "B"},
        UpperCaseCase{"\xC3", "\xC3"},                      // truncated
        UpperCaseCase{"\xC3(a", "\xC3(A"},                  // bad continuation
        UpperCaseCase{"\xC1\xA1", "\xC1\xA1"},              // overlong 'a'
        UpperCaseCase{"\xED\xA0\x80z", "\xED\xA0\x80Z"},    // surrogate
        UpperCaseCase{"\xF4\x90\x80\x80", "\xF4\x90\x80\x80"},  // > U+10FFFF
        UpperCaseCase{std::string("a\0b", 3), std::string("A\0B", 3)}));

TEST(RemoveOccurrencesTest, Cases) {
  EXPECT_EQ(RemoveOccurrences(" 440 , 200 ", " "), "440,200");
  EXPECT_EQ(RemoveOccurrences("", " "), "");
  EXPECT_EQ(RemoveOccurrences("abc", ""), "abc");
  EXPECT_EQ(RemoveOccurrences("aaa", "aa"), "a");
  EXPECT_EQ(RemoveOccurrences("xAbab", "ab"), "xAb");
}

TEST(TextFieldTest, Cases) {
  EXPECT_EQ(TextField("440,100,200", 1, ','), "440");
  EXPECT_EQ(TextField("440,100,200", 3, ','), "200");
  EXPECT_EQ(TextField("440,100,200", 4, ','), "");
  EXPECT_EQ(TextField("440,100,200", 0, ','), "");
  EXPECT_EQ(TextField("440,100,200", -1, ','), "");
  EXPECT_EQ(TextField(",200", 1, ','), "");
  EXPECT_EQ(TextField("440,200,", 3, ','), "");
  EXPECT_EQ(TextField("", 1, ','), "");
  EXPECT_EQ(TextField("440", 1, ','), "440");
}

TEST(CountOccurrencesTest, Cases) {
  EXPECT_EQ(CountOccurrences("440,100,200", ","), 2);
  EXPECT_EQ(CountOccurrences("", ","), 0);
  EXPECT_EQ(CountOccurrences("abc", ""), 0);
  EXPECT_EQ(CountOccurrences("aaaa", "aa"), 2);
  EXPECT_EQ(CountOccurrences("aaa", "aa"), 1);
}

struct RealCase {
  const char* text;
  float value;
};

class ParseRealTest : public testing::TestWithParam<RealCase> {};

TEST_P(ParseRealTest, ReadsTheGrammarOnly) {
  const float got = ParseReal(GetParam().text);
  const float want = GetParam().value;
  if (std::isnan(want)) {
    EXPECT_TRUE(std::isnan(got)) << got;
  } else {
    EXPECT_EQ(got, want);
    EXPECT_EQ(std::signbit(got), std::signbit(want));
  }
}

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

INSTANTIATE_TEST_SUITE_P(
    Texts, ParseRealTest,
    testing::Values(
        RealCase{"440", 440.0f}, RealCase{"440.5", 440.5f},
        RealCase{"-200", -200.0f}, RealCase{"+7", 7.0f},
        RealCase{".5", 0.5f}, RealCase{"5.", 5.0f},
        RealCase{"1E3", 1000.0f}, RealCase{"1e3", 1000.0f},
        RealCase{"5E-1", 0.5f}, RealCase{"2.5e+2", 250.0f},
        RealCase{" \t 12", 12.0f},
        // Text after the number is ignored, a dangling exponent with it.
        RealCase{"440HZ", 440.0f}, RealCase{"1E", 1.0f},
        RealCase{"1E+", 1.0f}, RealCase{"3.5.1", 3.5f},
        // Rounded once to the nearest float, not via a double.
        RealCase{"0.1", 0.1f}, RealCase{"16777217", 16777216.0f},
        RealCase{"1.00000005960464477539062500000001", 1.00000011920928955f},
        // Nothing readable: 0.
        RealCase{"", 0.0f}, RealCase{"-", 0.0f}, RealCase{".", 0.0f},
        RealCase{"+.", 0.0f}, RealCase{"A440", 0.0f}, RealCase{"E5", 0.0f},
        RealCase{"0x10", 0.0f}, RealCase{"INF", 0.0f},
        RealCase{"INFINITY", 0.0f}, RealCase{"NAN(1)", 0.0f},
        RealCase{"- 1", 0.0f},
        // The words count only as the whole text.
        RealCase{"+INFINITY", kInf}, RealCase{"+Infinity", kInf},
        RealCase{"-infinity", -kInf}, RealCase{"NAN", kNaN},
        RealCase{"nan", kNaN}, RealCase{"+INFINITY,200", 0.0f},
        // Beyond the float range: infinity of the sign; below it: zero.
        RealCase{"1E39", kInf}, RealCase{"-1E39", -kInf},
        RealCase{"1E400", kInf}, RealCase{"99999999999999999999999999999999999999999", kInf},
        RealCase{"1E-50", 0.0f}, RealCase{"-1E-50", -0.0f},
        RealCase{"0.0000000000000000000000000000000000000000000000001", 0.0f},
        RealCase{"1E-99999999999999999999", 0.0f},
        RealCase{"1E99999999999999999999", kInf},
        RealCase{"-0", -0.0f},
        RealCase{"1.4E-45", 1.4e-45f}, RealCase{"3.4028235E38", 3.4028235e38f}));

}  // namespace
}  // namespace chime
