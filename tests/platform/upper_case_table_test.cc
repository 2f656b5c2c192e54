// Both builds upper-case alike: every BMP code point maps as the shared
// table says, so a file name matches the same file on either platform.
#include "platform/upper_case_table.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "platform/text.h"

namespace chime {
namespace {

using testing_support::UpperCaseTable;
using testing_support::Utf8Of;

TEST(UpperCaseTableTest, EveryBmpCodePointMapsAsTheTableSays) {
  int differences = 0;
  for (std::uint32_t c = 0; c <= 0xFFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    const auto unit = static_cast<char16_t>(c);
    const auto found = UpperCaseTable().find(unit);
    const char16_t upper =
        found == UpperCaseTable().end() ? unit : found->second;
    if (UpperCase(Utf8Of(unit)) != Utf8Of(upper)) {
      ADD_FAILURE() << "U+" << std::hex << c << " should map to U+"
                    << static_cast<std::uint32_t>(upper);
      if (++differences == 20) return;
    }
  }
}

}  // namespace
}  // namespace chime
