// Upper-casing where a character is one UTF-16 unit: surrogates, paired or
// not, stay as they are, and bytes that are not WTF-8 become U+FFFD.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "platform/text.h"
#include "support/case_name.h"

namespace chime {
namespace {

struct UpperCaseCase {
  std::u16string text;
  std::u16string upper;
};

void PrintTo(const UpperCaseCase& c, std::ostream* out) {
  *out << testing::PrintToString(c.text) << " -> "
       << testing::PrintToString(c.upper);
}

class WindowsUpperCaseTest : public testing::TestWithParam<UpperCaseCase> {};

TEST_P(WindowsUpperCaseTest, MapsEachUnitAlone) {
  EXPECT_EQ(Utf16FromWtf8(UpperCase(Wtf8FromUtf16(GetParam().text))),
            GetParam().upper);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, WindowsUpperCaseTest,
    testing::Values(UpperCaseCase{u"beep.wav", u"BEEP.WAV"},
                    // A pair is left whole even where its code point has an
                    // upper case (Deseret): one unit at a time has none.
                    UpperCaseCase{u"\U00010428x", u"\U00010428X"},
                    UpperCaseCase{u"\U0001F3B5a", u"\U0001F3B5A"},
                    // Unpaired halves, in either order and at either end.
                    UpperCaseCase{u"a\xD800", u"A\xD800"},
                    UpperCaseCase{u"\xDC00z", u"\xDC00Z"},
                    UpperCaseCase{u"\xDC00\xD800\x00E9", u"\xDC00\xD800\x00C9"},
                    UpperCaseCase{std::u16string(u"a\0b", 3),
                                  std::u16string(u"A\0B", 3)}),
    testing_support::NameFrom(&UpperCaseCase::text));

TEST(WindowsUpperCaseTest, BytesThatAreNotWtf8BecomeReplacements) {
  EXPECT_EQ(UpperCase("a\xFF"
                      "b"),
            "A\xEF\xBF\xBD"
            "B");
  EXPECT_EQ(UpperCase("\xC3"), "\xEF\xBF\xBD");
}

}  // namespace
}  // namespace chime
