// Upper-casing where texts are bytes: whatever is not valid UTF-8 passes
// through untouched, and every code point maps, beyond the BMP too.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "platform/text.h"
#include "support/case_name.h"

namespace chime {
namespace {

struct UpperCaseCase {
  std::string text;
  std::string upper;
};

void PrintTo(const UpperCaseCase& c, std::ostream* out) {
  *out << testing::PrintToString(c.text) << " -> "
       << testing::PrintToString(c.upper);
}

class PosixUpperCaseTest : public testing::TestWithParam<UpperCaseCase> {};

TEST_P(PosixUpperCaseTest, MapsOneToOne) {
  EXPECT_EQ(UpperCase(GetParam().text), GetParam().upper);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, PosixUpperCaseTest,
    testing::Values(
        UpperCaseCase{"\xF0\x90\x90\xA8", "\xF0\x90\x90\x80"},  // Deseret
        // Invalid UTF-8 passes through byte for byte.
        UpperCaseCase{"a\xFF"
                      "b",
                      "A\xFF"
                      "B"},
        UpperCaseCase{"\xC3", "\xC3"},                    // truncated
        UpperCaseCase{"\xC3(a", "\xC3(A"},                // bad continuation
        UpperCaseCase{"\xC1\xA1", "\xC1\xA1"},            // overlong 'a'
        UpperCaseCase{"\xED\xA0\x80z", "\xED\xA0\x80Z"},  // surrogate
        UpperCaseCase{"\xF4\x90\x80\x80", "\xF4\x90\x80\x80"}),  // > U+10FFFF
    testing_support::NameFrom(&UpperCaseCase::text));

}  // namespace
}  // namespace chime
