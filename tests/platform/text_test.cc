/*
 * Fixes the behaviour of the text helpers by input and exact output: cutting a command line into
 * items, upper-casing, removing, counting and picking out pieces, reading a float, and converting
 * between UTF-16 and WTF-8. Larger sets of cases are tables run through parameterized tests, and
 * the short ones are plain lists of expectations. The conversions are checked in three stages:
 * chosen texts in both directions, then a round trip of every code unit and code point, then
 * malformed bytes in the decoding direction alone.
 */
#include "platform/text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "support/case_name.h"

namespace chime {
namespace {

using testing::PrintToString;
using testing_support::NameFrom;

struct SplitCase {
  const char* line;
  std::vector<std::string> items;  // program name first
};

void PrintTo(const SplitCase& c, std::ostream* out) {
  *out << PrintToString(c.line) << " -> " << PrintToString(c.items);
}

class SplitCommandLineTest : public testing::TestWithParam<SplitCase> {};

TEST_P(SplitCommandLineTest, CutsItems) {
  EXPECT_EQ(SplitCommandLine(GetParam().line), GetParam().items);
}

// A quote acts differently by position. At the start of an item its partner ends the item, so "a
// b"c gives two items; in the middle it only switches grouping, so a"b c"d stays one item, ab cd.
// A missing closing quote lets the item run to the end of the line. A blank line yields no items,
// yet an empty pair of quotes yields an empty one.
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
        SplitCase{"chime C:\\dir\\ x", {"chime", "C:\\dir\\", "x"}}),
    NameFrom(&SplitCase::line));

struct UpperCaseCase {
  // Held as std::string rather than const char* so that a row can carry a zero byte; such a row
  // must pass its length, or the text would end at the zero.
  std::string text;
  std::string upper;
};

void PrintTo(const UpperCaseCase& c, std::ostream* out) {
  *out << PrintToString(c.text) << " -> " << PrintToString(c.upper);
}

class UpperCaseTest : public testing::TestWithParam<UpperCaseCase> {};

TEST_P(UpperCaseTest, MapsOneToOne) {
  EXPECT_EQ(UpperCase(GetParam().text), GetParam().upper);
}

// Valid texts inside the Basic Multilingual Plane, where both platforms'
// mappings agree.
INSTANTIATE_TEST_SUITE_P(
    Texts, UpperCaseTest,
    testing::Values(
        UpperCaseCase{"", ""}, UpperCaseCase{"play", "PLAY"},
        UpperCaseCase{"Beep-1_x.wav", "BEEP-1_X.WAV"},
        UpperCaseCase{"\xC3\xA9t\xC3\xA9", "\xC3\x89T\xC3\x89"},  // été
        UpperCaseCase{"\xC3\xBF", "\xC5\xB8"},                    // ÿ -> Ÿ
        UpperCaseCase{"\xCE\xB1\xCF\x89", "\xCE\x91\xCE\xA9"},    // αω
        UpperCaseCase{"\xD0\xB6", "\xD0\x96"},                    // ж
        UpperCaseCase{"\xC2\xB5", "\xCE\x9C"},                    // µ -> Μ
        UpperCaseCase{"\xC4\xB1", "I"},                           // ı -> I
        UpperCaseCase{"\xCF\x82", "\xCE\xA3"},                    // ς -> Σ
        // No one-to-one upper case: unchanged.
        UpperCaseCase{"\xC3\x9F", "\xC3\x9F"},                      // ß
        UpperCaseCase{"\xE2\x82\xAC", "\xE2\x82\xAC"},              // €
        UpperCaseCase{"\xF0\x9F\x8E\xB5", "\xF0\x9F\x8E\xB5"},      // 🎵
        UpperCaseCase{std::string("a\0b", 3), std::string("A\0B", 3)}),
    NameFrom(&UpperCaseCase::text));

TEST(RemoveOccurrencesTest, Cases) {
  EXPECT_EQ(RemoveOccurrences(" 440 , 200 ", " "), "440,200");
  EXPECT_EQ(RemoveOccurrences("", " "), "");
  // An empty pattern removes nothing.
  EXPECT_EQ(RemoveOccurrences("abc", ""), "abc");
  // The match at the start uses up two letters, and the one left over is no match.
  EXPECT_EQ(RemoveOccurrences("aaa", "aa"), "a");
  // Case matters: "Ab" stays and only the final "ab" goes.
  EXPECT_EQ(RemoveOccurrences("xAbab", "ab"), "xAb");
}

// Fields count from 1, and a number below 1 or past the last field gives an empty text. A field
// that is present but empty gives the same, so the result alone cannot tell the two apart.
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
  // Matches do not overlap: "aaaa" holds "aa" at 0 and 2, and the one at 1 is not counted.
  EXPECT_EQ(CountOccurrences("aaaa", "aa"), 2);
  EXPECT_EQ(CountOccurrences("aaa", "aa"), 1);
}

struct RealCase {
  const char* text;
  float value;
};

void PrintTo(const RealCase& c, std::ostream* out) {
  *out << PrintToString(c.text) << " -> " << c.value;
}

class ParseRealTest : public testing::TestWithParam<RealCase> {};

TEST_P(ParseRealTest, ReadsTheGrammarOnly) {
  const float got = ParseReal(GetParam().text);
  const float want = GetParam().value;
  // NaN fails every equality, so it needs its own branch. The sign bit is compared as well because
  // -0 equals 0, and the table expects "-0" and "-1E-50" to keep their sign while a bare "-" gives
  // plain 0.
  if (std::isnan(want)) {
    EXPECT_TRUE(std::isnan(got)) << got;
  } else {
    EXPECT_EQ(got, want);
    EXPECT_EQ(std::signbit(got), std::signbit(want));
  }
}

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// 16777217 lies halfway between the floats 16777216 and 16777218 and goes to the even one. The
// long 1.0000000596... lies just above the midpoint between 1 and the next float, so it must go
// up; rounded to double first, it would land on the midpoint and then fall to 1. Infinity is read
// only with a sign, so "INFINITY" gives 0 while "+INFINITY" counts. "0x10" gives 0 because reading
// stops at the x.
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
        RealCase{"1.4E-45", 1.4e-45f}, RealCase{"3.4028235E38", 3.4028235e38f}),
    NameFrom(&RealCase::text));

struct Wtf8Case {
  std::u16string utf16;
  std::string wtf8;
};

void PrintTo(const Wtf8Case& c, std::ostream* out) {
  *out << PrintToString(c.utf16) << " <-> " << PrintToString(c.wtf8);
}

class Wtf8Test : public testing::TestWithParam<Wtf8Case> {};

// Rows must be well formed, since both directions are compared; bytes that decode to replacements
// would not convert back.
TEST_P(Wtf8Test, ConvertsBothWays) {
  EXPECT_EQ(Wtf8FromUtf16(GetParam().utf16), GetParam().wtf8);
  EXPECT_EQ(Utf16FromWtf8(GetParam().wtf8), GetParam().utf16);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, Wtf8Test,
    testing::Values(
        Wtf8Case{u"", ""}, Wtf8Case{u"BEEP.WAV", "BEEP.WAV"},
        Wtf8Case{std::u16string(u"a\0b", 3), std::string("a\0b", 3)},
        Wtf8Case{u"\u00E9\u07FF\u0800", "\xC3\xA9\xDF\xBF\xE0\xA0\x80"},
        Wtf8Case{u"\uFFFF", "\xEF\xBF\xBF"},
        // A pair is one code point of four bytes.
        Wtf8Case{u"\U0001F3B5", "\xF0\x9F\x8E\xB5"},
        Wtf8Case{u"\U0010FFFF", "\xF4\x8F\xBF\xBF"},
        // Unpaired surrogates keep their own three bytes.
        Wtf8Case{u"a\xD800", "a\xED\xA0\x80"},
        Wtf8Case{u"\xDFFFz", "\xED\xBF\xBFz"},
        Wtf8Case{u"\xDC00\xD800", "\xED\xB0\x80\xED\xA0\x80"},
        Wtf8Case{u"\xD800\xD800\xDC00", "\xED\xA0\x80\xF0\x90\x80\x80"}),
    NameFrom(&Wtf8Case::wtf8));

TEST(Wtf8Test, EveryCodeUnitAndCodePointComesBack) {
  // Surrogates are included on purpose: each is alone in its text here, so it must survive as an
  // unpaired unit.
  for (char32_t c = 0; c <= 0xFFFF; ++c) {
    const std::u16string unit(1, static_cast<char16_t>(c));
    ASSERT_EQ(Utf16FromWtf8(Wtf8FromUtf16(unit)), unit)
        << static_cast<std::uint32_t>(c);
  }
  for (char32_t c = 0x10000; c <= 0x10FFFF; ++c) {
    // Taking away 0x10000 leaves 20 bits, the upper ten for the first unit and the lower ten for
    // the second. U+1F3B5 leaves 0xF3B5, which gives 0x3C and 0x3B5, hence D83C DFB5.
    const std::u16string pair{static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)),
                              static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF))};
    const std::string bytes = Wtf8FromUtf16(pair);
    // Two surrogates encoded separately would take six bytes, a mistake the round trip alone might
    // not show.
    ASSERT_EQ(bytes.size(), 4u);
    ASSERT_EQ(Utf16FromWtf8(bytes), pair) << static_cast<std::uint32_t>(c);
  }
}

struct MalformedCase {
  std::string bytes;
  std::u16string utf16;
};

void PrintTo(const MalformedCase& c, std::ostream* out) {
  *out << PrintToString(c.bytes) << " -> " << PrintToString(c.utf16);
}

class MalformedWtf8Test : public testing::TestWithParam<MalformedCase> {};

// After a bad byte, decoding resumes at the very next byte, so the damage does not spread: in C3 (
// a only C3 is replaced, while E2 82, cut short, gives two replacements.
TEST_P(MalformedWtf8Test, EachBadByteIsOneReplacement) {
  EXPECT_EQ(Utf16FromWtf8(GetParam().bytes), GetParam().utf16);
}

// The literal "\xFF" is kept apart from "b" because b is a hexadecimal digit and would be read as
// part of the escape.
INSTANTIATE_TEST_SUITE_P(
    Bytes, MalformedWtf8Test,
    testing::Values(
        MalformedCase{"a\xFF" "b", u"a\uFFFDb"},
        MalformedCase{"\x80", u"\uFFFD"},                         // stray
        MalformedCase{"\xC3", u"\uFFFD"},                         // cut short
        MalformedCase{"\xE2\x82", u"\uFFFD\uFFFD"},
        MalformedCase{"\xC3(a", u"\uFFFD(a"},                     // bad follower
        MalformedCase{"\xC1\xA1", u"\uFFFD\uFFFD"},               // overlong
        MalformedCase{"\xE0\x80\xAF", u"\uFFFD\uFFFD\uFFFD"},
        MalformedCase{"\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},  // > U+10FFFF
        MalformedCase{"\xF8\x88\x80\x80\x80", std::u16string(5, u'\uFFFD')}),
    NameFrom(&MalformedCase::bytes));

}  // namespace
}  // namespace chime
